/*
 * Maps the program's numeric error codes to one-line English texts and builds the "text : system
 * text (0x.. / ..)" message that VK_THROW_SYS raises.
 */
#include "platform/syserror.h"

#include <cstdio>

namespace platform {

// Unknown codes fall to the default and give "", so systemErrorText still returns the caller's
// text and the numbers, with nothing between " : " and " (".
std::string systemMessage(uint32_t code) {
    switch (code) {
    case syserr::kOk:
        return "The operation completed successfully.";
    case syserr::kNteBadKeyState:
        return "The private key is encrypted: give its passphrase with /pass.";
    case syserr::kNteNoKey:
        return "No private key for this certificate was found in the store.";
    case syserr::kNteBadKey:
        return "The private key could not be read or the passphrase given with /pass is wrong.";
    case syserr::kNteBadAlgid:
        return "The key or digest algorithm is not supported.";
    case syserr::kNteFail:
        return "The signing operation failed.";
    case syserr::kCryptENotFound:
        return "No certificate in the store matches the thumbprint.";
    case syserr::kCryptENoKeyProperty:
        return "The certificate has no private key in the store.";
    case syserr::kCryptERevoked:
        return "A certificate in the chain has been revoked.";
    case syserr::kCryptENoRevocationCheck:
        return "A certificate in the chain offers no way to check its revocation.";
    case syserr::kCryptERevocationOffline:
        return "The revocation server of a certificate in the chain did not answer.";
    case syserr::kCertEExpired:
        return "A certificate in the chain has expired or is not yet valid.";
    case syserr::kCertEUntrustedRoot:
        return "The chain ends in a root certificate that is not trusted.";
    case 0x80096004:
        return "The signature of a certificate in the chain does not verify.";
    case syserr::kCertEChaining:
        return "The chain could not be built up to a root certificate.";
    case syserr::kErrorFileNotFound:
        return "The system cannot find the file specified.";
    case syserr::kErrorAccessDenied:
        return "Access is denied.";
    case syserr::kErrorInvalidData:
        return "The data is invalid.";
    default:
        return "";
    }
}

std::string systemErrorText(const std::string& text, uint32_t code) {
    char numbers[48];
    // The code is printed twice, as unsigned hex and reinterpreted as signed decimal. For example,
    // 5 gives " (0x5 / 5)" and 0x80090003 gives " (0x80090003 / -2146893821)". The longest result,
    // " (0xffffffff / -2147483648)", is 27 characters and fits the 48-byte buffer.
    std::snprintf(numbers, sizeof numbers, " (0x%x / %d)", code, static_cast<int32_t>(code));
    return text + " : " + systemMessage(code) + numbers;
}

} // namespace platform
