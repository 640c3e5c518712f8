// System errors: our own numeric codes (the usual NTE_/CRYPT_E_/CERT_E_ values where a
// meaning fits) with one-line texts, and the "text : system text (0x%x / %d)" form of Ex
// that reports a failed platform operation.
#pragma once

#include <cstdint>
#include <string>

#include "base/ex.h"

namespace platform {

namespace syserr {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNteBadKeyState = 0x8009000B; // key needs its passphrase
inline constexpr uint32_t kNteNoKey = 0x8009000D;       // no key for the certificate
inline constexpr uint32_t kNteBadKey = 0x80090003;      // key unreadable / wrong passphrase
inline constexpr uint32_t kNteBadAlgid = 0x80090008;    // key or digest type unsupported
inline constexpr uint32_t kNteFail = 0x80090020;        // internal signing failure
inline constexpr uint32_t kCryptENotFound = 0x80092004; // certificate not found
inline constexpr uint32_t kCryptENoKeyProperty = 0x8009200B;
inline constexpr uint32_t kCryptERevoked = 0x80092010;
inline constexpr uint32_t kCryptENoRevocationCheck = 0x80092012;
inline constexpr uint32_t kCryptERevocationOffline = 0x80092013;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidData = 13;
} // namespace syserr

// One-line text for a code ("" for codes we have no text for).
std::string systemMessage(uint32_t code);

// "<text> : <system text> (0x<hex> / <signed decimal>)".
std::string systemErrorText(const std::string& text, uint32_t code);

} // namespace platform

// Raise the system-error form of Ex naming this source file and line.
#define VK_THROW_SYS(text, code)                                                                   \
    throw ::pdflib::Ex(__FILE__, __LINE__, ::platform::systemErrorText((text), (code)))
