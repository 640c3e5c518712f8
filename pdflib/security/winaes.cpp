/*
 * AES-CBC over OpenSSL's EVP interface, with a key and IV held in the object and wiped when
 * replaced or destroyed. Calls must come in order: SetKey, then SetIv (SetKey drops any IV), then
 * Encrypt or Decrypt. The in-place pair treats the buffer as one whole message, adding or checking
 * PKCS#7 padding around runCbc. runCbc starts a new cipher context from the stored IV on every
 * call, so separate calls never chain. The copying pair checks both buffers, copies, and delegates
 * to the in-place pair; every failed check throws WinAESException through fail.
 */
#include "pdflib/security/winaes.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pdflib {

using namespace aes_error;

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using UniqueCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Any size other than 16 or 24 selects AES-256; SetKey only ever stores 16, 24 or 32, so the
// default means 32.
const EVP_CIPHER* cbcCipher(size_t keySize) {
    switch (keySize) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    default:
        return EVP_aes_256_cbc();
    }
}

// Runs whole blocks through AES-CBC without padding; false when OpenSSL fails.
bool runCbc(bool encrypt, const uint8_t* key, size_t keySize, const uint8_t* iv, uint8_t* data,
            size_t length) {
    UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), cbcCipher(keySize), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    // Padding is off because Encrypt adds and Decrypt checks PKCS#7 itself; the data must
    // therefore be whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    size_t done = 0;
    while (done < length) {
        // EVP takes int lengths: work in bounded slices (a multiple of the block size).
        const size_t slice = std::min<size_t>(length - done, size_t(1) << 30);
        int out = 0;
        // Whole blocks with padding off come out one for one, so each update must return exactly
        // its slice.
        if (EVP_CipherUpdate(ctx.get(), data + done, &out, data + done, int(slice)) != 1 ||
            size_t(out) != slice)
            return false;
        done += slice;
    }
    int tail = 0;
    // With padding off and whole blocks, the final step has nothing left to write; any tail bytes
    // count as failure.
    return EVP_CipherFinal_ex(ctx.get(), data + done, &tail) == 1 && tail == 0;
}

// Builds text such as "prefix NTE_FAIL (0x80090020)" from the table in errorName.
std::string withCode(const char* prefix, uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string(prefix) + WinAES::errorName(code) + " (0x" + hex + ")";
}

// Buffers overlap unless one ends strictly before the other begins.
bool overlap(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    const auto aBegin = reinterpret_cast<uintptr_t>(a);
    const auto bBegin = reinterpret_cast<uintptr_t>(b);
    const bool aBeforeB = aBegin + aLength < bBegin;
    const bool bBeforeA = bBegin + bLength < aBegin;
    return !(aBeforeB || bBeforeA);
}

} // namespace

WinAES::~WinAES() {
    clearKey();
}

// Every check in this class ends here; fail is [[noreturn]], so code after a failed check never
// runs.
void WinAES::fail(const std::string& message, uint32_t code) {
    throw WinAESException(message, code);
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store; both
// arrays are wiped whole, whatever size was stored.
void WinAES::clearKey() {
    OPENSSL_cleanse(m_key.data(), m_key.size());
    OPENSSL_cleanse(m_iv.data(), m_iv.size());
    m_keySize = 0;
    m_ivSet = false;
}

void WinAES::SetKey(const uint8_t* key, size_t keySize) {
    // Clearing first means a rejected key leaves the object with no key at all, so later calls
    // fail with NTE_BAD_KEY.
    clearKey();
    if (key == nullptr)
        fail("SetKey: Key buffer is NULL", ERROR_INVALID_USER_BUFFER);
    if (keySize != 16 && keySize != 24 && keySize != 32)
        fail("SetKey: Key size is not valid", ERROR_INVALID_PARAMETER);
    std::memcpy(m_key.data(), key, keySize);
    m_keySize = keySize;
}

void WinAES::SetIv(const uint8_t* iv) {
    // Cleared before the checks, so a failed call leaves no IV in use.
    m_ivSet = false;
    if (m_keySize == 0)
        fail("SetIv: key is not valid", NTE_BAD_KEY);
    if (iv == nullptr)
        fail("SetIv: IV buffer is NULL", ERROR_INVALID_USER_BUFFER);
    std::memcpy(m_iv.data(), iv, kBlockSize);
    m_ivSet = true;
}

bool WinAES::Encrypt(uint8_t* data, size_t bufferSize, size_t dataLength, size_t& outLength) {
    outLength = 0;
    if (m_keySize == 0)
        fail("Encrypt(1): Key is not valid", NTE_BAD_KEY);
    if (data == nullptr)
        fail("Encrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER);
    // There is always at least one byte of padding: 20 bytes round to 32 (12 bytes of value 12),
    // and 32 bytes grow to 48 with a full block of 16s.
    const size_t padded = (dataLength / kBlockSize) * kBlockSize + kBlockSize;
    if (bufferSize < padded)
        fail("Encrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL);
    if (!m_ivSet)
        fail("Encrypt(1): IV has not been set", NTE_INVALID_PARAMETER);
    const auto pad = uint8_t(padded - dataLength);
    // Writes pad copies of the value pad after the data; pad is 1 to 16, so this stays inside the
    // padded length checked above.
    std::memset(data + dataLength, pad, pad);
    if (!runCbc(true, m_key.data(), m_keySize, m_iv.data(), data, padded))
        fail(withCode("Encrypt(1): CryptEncrypt failed - ", NTE_FAIL), NTE_FAIL);
    outLength = padded;
    return true;
}

bool WinAES::Decrypt(uint8_t* data, size_t bufferSize, size_t dataLength, size_t& outLength) {
    outLength = 0;
    if (m_keySize == 0)
        fail("Decrypt(1): Key is not valid", NTE_BAD_KEY);
    if (data == nullptr)
        fail("Decrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER);
    if (dataLength % kBlockSize != 0)
        fail("Decrypt(1): Data size is not a multple of block size", NTE_BAD_DATA);
    // Unsigned on purpose: a length of 0 wraps around and fails here.
    if (dataLength - kBlockSize >= bufferSize)
        fail("Decrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL);
    if (!m_ivSet)
        fail("Decrypt(1): IV has not been set", NTE_INVALID_PARAMETER);
    if (!runCbc(false, m_key.data(), m_keySize, m_iv.data(), data, dataLength))
        fail(withCode("Decrypt(1): CryptDecrypt failed - ", NTE_FAIL), NTE_FAIL);
    // The deciphered bytes stay in the buffer even when the padding turns out to be bad.
    const uint8_t pad = data[dataLength - 1];
    // The last byte gives the pad length, which must be 1 to 16, and each of the last pad bytes
    // must equal it: 32 bytes ending in four 0x04 bytes leave outLength 28.
    bool goodPad = pad >= 1 && pad <= kBlockSize;
    for (size_t i = 0; goodPad && i < pad; ++i)
        goodPad = data[dataLength - 1 - i] == pad;
    if (!goodPad)
        fail(withCode("Decrypt(1): CryptDecrypt failed - ", NTE_BAD_DATA), NTE_BAD_DATA);
    outLength = dataLength - pad;
    return true;
}

bool WinAES::Encrypt(const uint8_t* plainText, size_t plainLength, uint8_t* cipherText,
                     size_t& cipherSize) {
    // A null plain text is accepted only with length zero, which encrypts to one block of padding.
    if (plainText == nullptr && plainLength != 0)
        fail("Encrypt(2): Plain text buffer is not valid", ERROR_INVALID_USER_BUFFER);
    if (cipherText == nullptr)
        fail("Encrypt(2): Cipher text buffer is not valid", ERROR_INVALID_USER_BUFFER);
    if (plainText != nullptr && overlap(plainText, plainLength, cipherText, cipherSize))
        fail("Encrypt(2): Buffers overlap", NTE_BUFFERS_OVERLAP);
    if (plainLength > cipherSize)
        fail("Encrypt(2): Unable to prepare plaintext buffer", NTE_BUFFER_TOO_SMALL);
    if (plainLength > 0)
        std::memcpy(cipherText, plainText, plainLength);
    // room keeps the caller's capacity before cipherSize is zeroed, so an exception from the inner
    // call leaves cipherSize at 0.
    const size_t room = cipherSize;
    cipherSize = 0;
    size_t out = 0;
    // The inner call checks that room holds the padded length, which may be up to 16 bytes more
    // than plainLength.
    Encrypt(cipherText, room, plainLength, out);
    cipherSize = out;
    return true;
}

bool WinAES::Decrypt(const uint8_t* cipherText, size_t cipherLength, uint8_t* plainText,
                     size_t& plainSize) {
    if (cipherText == nullptr || plainText == nullptr)
        fail("Decrypt(2): Buffer is NULL", ERROR_INVALID_USER_BUFFER);
    if (overlap(cipherText, cipherLength, plainText, plainSize))
        fail("Decrypt(2): Buffers overlap", NTE_BUFFERS_OVERLAP);
    if (cipherLength > plainSize)
        fail("Decrypt(2): Unable to prepare decryption buffer", NTE_BUFFER_TOO_SMALL);
    // cipherLength fits because it was checked against plainSize above; the inner Decrypt then
    // unpads in place.
    std::memcpy(plainText, cipherText, cipherLength);
    const size_t room = plainSize;
    plainSize = 0;
    size_t out = 0;
    // plainSize ends as the unpadded length, shorter than cipherLength by the 1 to 16 pad bytes.
    Decrypt(plainText, room, cipherLength, out);
    plainSize = out;
    return true;
}

const char* WinAES::errorName(uint32_t code) {
    struct Entry {
        uint32_t code;
        const char* name;
    };
    static constexpr Entry kNames[] = {
        {5, "ERROR_ACCESS_DENIED"},
        {6, "ERROR_INVALID_HANDLE"},
        {55, "ERROR_DEV_NOT_EXIST"},
        {87, "ERROR_INVALID_PARAMETER"},
        {0x80090001, "NTE_BAD_UID"},
        {0x80090002, "NTE_BAD_HASH"},
        {0x80090003, "NTE_BAD_KEY"},
        {0x80090004, "NTE_BAD_LEN"},
        {0x80090005, "NTE_BAD_DATA"},
        {0x80090007, "NTE_BAD_VER"},
        {0x80090008, "NTE_BAD_ALGID"},
        {0x80090009, "NTE_BAD_FLAGS"},
        {0x8009000A, "NTE_BAD_TYPE"},
        {0x8009000B, "NTE_BAD_KEY_STATE"},
        {0x8009000C, "NTE_BAD_HASH_STATE"},
        {0x8009000D, "NTE_NO_KEY"},
        {0x8009000E, "NTE_NO_MEMORY"},
        {0x8009000F, "NTE_EXISTS"},
        {0x80090010, "NTE_PERM"},
        {0x80090011, "NTE_NOT_FOUND"},
        {0x80090012, "NTE_DOUBLE_ENCRYPT"},
        {0x80090013, "NTE_BAD_PROVIDER"},
        {0x80090014, "NTE_BAD_PROV_TYPE"},
        {0x80090016, "NTE_BAD_KEYSET"},
        {0x80090017, "NTE_PROV_TYPE_NOT_DEF"},
        {0x80090018, "NTE_PROV_TYPE_ENTRY_BAD"},
        {0x80090019, "NTE_KEYSET_NOT_DEF"},
        {0x8009001A, "NTE_KEYSET_ENTRY_BAD"},
        {0x8009001F, "NTE_BAD_KEYSET_PARAM"},
        {0x80090020, "NTE_FAIL"},
        {0x80090021, "NTE_SYS_ERR"},
        {0x80090022, "NTE_SILENT_CONTEXT"},
        {0x80090025, "NTE_FIXEDPARAMETER"},
        {0x80090026, "NTE_INVALID_HANDLE"},
        {0x80090027, "NTE_INVALID_PARAMETER"},
        {0x80090028, "NTE_BUFFER_TOO_SMALL"},
        {0x8009002B, "NTE_BUFFERS_OVERLAP"},
        {0x8009002C, "NTE_DECRYPTION_FAILURE"},
        {0x8009002D, "NTE_INTERNAL_ERROR"},
    };
    // Linear search over the table; codes not in it, such as ERROR_INVALID_USER_BUFFER, give
    // "Unknown".
    for (const Entry& e : kNames)
        if (e.code == code)
            return e.name;
    return "Unknown";
}

} // namespace pdflib
