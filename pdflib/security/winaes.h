// WinAES: AES-CBC with a raw key, the cipher behind the AES crypt filters.
// Every failed check raises WinAESException carrying a message and an error code from the
// table below (the codes keep the values callers already test for, e.g. NTE_BAD_DATA for bad
// padding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace pdflib {

namespace aes_error {
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_DEV_NOT_EXIST = 55;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr uint32_t NTE_BAD_KEY = 0x80090003;
inline constexpr uint32_t NTE_BAD_DATA = 0x80090005;
inline constexpr uint32_t NTE_FAIL = 0x80090020;
inline constexpr uint32_t NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr uint32_t NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr uint32_t NTE_BUFFERS_OVERLAP = 0x8009002B;
} // namespace aes_error

class WinAESException : public std::exception {
public:
    WinAESException(std::string message, uint32_t code)
        : m_message(std::move(message)), m_code(code) {}
    const char* what() const noexcept override {
        return m_message.empty() ? "Unknown exception" : m_message.c_str();
    }
    uint32_t code() const { return m_code; }

private:
    std::string m_message;
    uint32_t m_code;
};

class WinAES {
public:
    static constexpr size_t kBlockSize = 16;

    WinAES() = default;
    WinAES(const WinAES&) = delete;
    WinAES& operator=(const WinAES&) = delete;
    virtual ~WinAES();

    // Key of 16, 24 or 32 bytes; any previous key and IV are dropped first.
    void SetKey(const uint8_t* key, size_t keySize);
    // 16-byte initialisation vector for CBC.
    void SetIv(const uint8_t* iv);

    // Enciphers dataLength bytes in place as the final block, with PKCS#7 padding; the buffer
    // must hold bufferSize bytes. Returns true and sets outLength to the cipher text length.
    bool Encrypt(uint8_t* data, size_t bufferSize, size_t dataLength, size_t& outLength);
    // Deciphers dataLength bytes in place as the final block and strips the padding.
    bool Decrypt(uint8_t* data, size_t bufferSize, size_t dataLength, size_t& outLength);
    // Copy plain text into cipherText (cipherSize bytes of room) and encipher it there;
    // cipherSize receives the cipher text length.
    bool Encrypt(const uint8_t* plainText, size_t plainLength, uint8_t* cipherText,
                 size_t& cipherSize);
    // Copy cipher text into plainText (plainSize bytes of room) and decipher it there;
    // plainSize receives the plain text length.
    bool Decrypt(const uint8_t* cipherText, size_t cipherLength, uint8_t* plainText,
                 size_t& plainSize);

    // Symbolic name of an error code, "Unknown" for codes outside the table.
    static const char* errorName(uint32_t code);

private:
    [[noreturn]] static void fail(const std::string& message, uint32_t code);
    void clearKey();

    std::array<uint8_t, 32> m_key{};
    size_t m_keySize = 0; // 0: no key
    std::array<uint8_t, kBlockSize> m_iv{};
    bool m_ivSet = false;
};

} // namespace pdflib
