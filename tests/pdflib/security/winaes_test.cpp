/*
 * Checks WinAES, an AES-CBC cipher that adds a padding block and reports every failure as a
 * WinAESException carrying a message and a numeric code. Encryption is checked against NIST
 * vectors, and round trips are checked for every key size. Each method comes in an in-place form,
 * taking a buffer, its capacity, the data size and an output size, and a copying form, taking
 * separate input and output buffers. A key must be set before an IV, and both before Encrypt or
 * Decrypt. The tests set the IV again before decrypting so that the chain restarts from the same
 * value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdflib/security/winaes.h"
#include "support/hexbytes.h"

using namespace pdflib;
using namespace pdflib::aes_error;

namespace {
using vktest::unhex;

// NIST SP 800-38A, F.2.1 (CBC-AES128).
const std::vector<uint8_t> kKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> kIv = unhex("000102030405060708090a0b0c0d0e0f");
// Two 32-byte blocks, so the CBC chaining between blocks is exercised as well as a single block.
const std::vector<uint8_t> kPlain =
    unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const std::vector<uint8_t> kCipher =
    unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

// Returns a cipher with the NIST key and IV already set, so each argument check below is reached
// without tripping the key or IV checks first.
std::unique_ptr<WinAES> ready() {
    auto aes = std::make_unique<WinAES>();
    aes->SetKey(kKey.data(), kKey.size());
    aes->SetIv(kIv.data());
    return aes;
}
} // namespace

TEST(WinAES, EncryptMatchesNistVectorAndAddsAPaddingBlock) {
    WinAES aes;
    aes.SetKey(kKey.data(), kKey.size());
    aes.SetIv(kIv.data());
    // 32 data bytes plus room for the 16-byte padding block; the check "encrypt 16 in 31" shows
    // that less room is refused.
    std::vector<uint8_t> buffer(48);
    std::memcpy(buffer.data(), kPlain.data(), kPlain.size());
    size_t out = 0;
    EXPECT_TRUE(aes.Encrypt(buffer.data(), buffer.size(), kPlain.size(), out));
    ASSERT_EQ(out, 48u);
    // Only the first 32 bytes are compared, because the third block is the padding block, which
    // the NIST vector does not include.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 32), kCipher);

    // And back, through the copying form; the padding block is removed again.
    aes.SetIv(kIv.data());
    std::vector<uint8_t> plain(48);
    size_t plainSize = plain.size();
    // plainSize goes in as the room available and comes back as the plaintext length with the
    // padding removed.
    EXPECT_TRUE(aes.Decrypt(buffer.data(), 48, plain.data(), plainSize));
    ASSERT_EQ(plainSize, kPlain.size());
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 32), kPlain);
}

TEST(WinAES, RoundTripsEveryKeySizeAndLength) {
    // AES-128, AES-192 and AES-256 keys.
    for (size_t keySize : {16u, 24u, 32u}) {
        std::vector<uint8_t> key(keySize);
        for (size_t i = 0; i < keySize; ++i)
            key[i] = uint8_t(i * 13 + 1);
        // The lengths sit around the block boundary. For example, length 15 gives (15/16+1)*16 =
        // 16 bytes, 16 gives 32, and 0 gives 16, a block of padding alone.
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
            std::vector<uint8_t> plain(length);
            for (size_t i = 0; i < length; ++i)
                plain[i] = uint8_t(i);
            WinAES aes;
            aes.SetKey(key.data(), key.size());
            aes.SetIv(kIv.data());
            // length + 16 is the largest output the padding can produce, so the copying form
            // always has enough room.
            std::vector<uint8_t> cipher(length + 16);
            size_t cipherSize = cipher.size();
            aes.Encrypt(plain.data(), plain.size(), cipher.data(), cipherSize);
            EXPECT_EQ(cipherSize, (length / 16 + 1) * 16);
            aes.SetIv(kIv.data());
            std::vector<uint8_t> back(cipherSize);
            size_t backSize = back.size();
            aes.Decrypt(cipher.data(), cipherSize, back.data(), backSize);
            // Decrypt reports the unpadded length in backSize, and the comparison needs exactly
            // those bytes.
            back.resize(backSize);
            EXPECT_EQ(back, plain) << "key " << keySize << " length " << length;
        }
    }
}

// Bad padding raises NTE_BAD_DATA and leaves the deciphered bytes in the buffer, so that a
// caller that tolerates it can keep them.
TEST(WinAES, BadPaddingKeepsDecipheredBytes) {
    auto aes = ready();
    // The first NIST ciphertext block on its own deciphers to the first plaintext block, whose
    // final bytes are then read as padding and rejected.
    std::vector<uint8_t> data(kCipher.begin(), kCipher.begin() + 16);
    // Starts at 99 to show that a failed Decrypt sets the output size to 0.
    size_t out = 99;
    try {
        aes->Decrypt(data.data(), data.size(), data.size(), out);
        FAIL() << "no exception";
    } catch (const WinAESException& e) {
        EXPECT_EQ(e.code(), NTE_BAD_DATA);
        // The message is built from the method name with its form number, the failing call, the
        // error name and the code in hex.
        EXPECT_STREQ(e.what(), "Decrypt(1): CryptDecrypt failed - NTE_BAD_DATA (0x80090005)");
    }
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(data, std::vector<uint8_t>(kPlain.begin(), kPlain.begin() + 16));
}

// Every argument check: its message and its code.
TEST(WinAES, ChecksRaiseTheirMessageAndCode) {
    // A shared zeroed buffer; its bytes serve only as key, IV or data, and their values do not
    // matter.
    uint8_t buf[64] = {};
    size_t out = 0;
    const struct {
        const char* name;
        // A std::function lets each case build its own object, or a fresh one from ready().
        std::function<void()> call;
        const char* message;
        uint32_t code;
    } cases[] = {
        {"key size 20", [&] { WinAES().SetKey(buf, 20); }, "SetKey: Key size is not valid",
         ERROR_INVALID_PARAMETER},
        {"null key", [&] { WinAES().SetKey(nullptr, 16); }, "SetKey: Key buffer is NULL",
         ERROR_INVALID_USER_BUFFER},
        {"IV without key", [&] { WinAES().SetIv(buf); }, "SetIv: key is not valid", NTE_BAD_KEY},
        {"null IV",
         [&] {
             // The key is set first so that the null-IV check is reached instead of the
             // missing-key check.
             WinAES a;
             a.SetKey(buf, 16);
             a.SetIv(nullptr);
         },
         "SetIv: IV buffer is NULL", ERROR_INVALID_USER_BUFFER},
        {"encrypt without key", [&] { WinAES().Encrypt(buf, 32, 16, out); },
         "Encrypt(1): Key is not valid", NTE_BAD_KEY},
        {"encrypt null", [&] { ready()->Encrypt(nullptr, 32, 16, out); },
         "Encrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER},
        {"encrypt 16 in 31", [&] { ready()->Encrypt(buf, 31, 16, out); },
         "Encrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL},
        {"encrypt without IV",
         [&] {
             // With a key but no IV, the failure is reported by Encrypt itself rather than by
             // SetIv.
             WinAES a;
             a.SetKey(buf, 16);
             a.Encrypt(buf, 32, 16, out);
         },
         "Encrypt(1): IV has not been set", NTE_INVALID_PARAMETER},
        {"decrypt without key", [&] { WinAES().Decrypt(buf, 32, 16, out); },
         "Decrypt(1): Key is not valid", NTE_BAD_KEY},
        {"decrypt null", [&] { ready()->Decrypt(nullptr, 32, 16, out); },
         "Decrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER},
        {"decrypt 15", [&] { ready()->Decrypt(buf, 32, 15, out); },
         "Decrypt(1): Data size is not a multple of block size", NTE_BAD_DATA},
        {"decrypt 0", [&] { ready()->Decrypt(buf, 32, 0, out); }, "Decrypt(1): Buffer is too small",
         NTE_BUFFER_TOO_SMALL},
        {"decrypt 48 in 32", [&] { ready()->Decrypt(buf, 32, 48, out); },
         "Decrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL},
        {"decrypt without IV",
         [&] {
             WinAES a;
             a.SetKey(buf, 16);
             a.Decrypt(buf, 32, 16, out);
         },
         "Decrypt(1): IV has not been set", NTE_INVALID_PARAMETER},
        {"encrypt2 null plain",
         [&] {
             size_t size = 32;
             ready()->Encrypt(nullptr, 5, buf, size);
         },
         "Encrypt(2): Plain text buffer is not valid", ERROR_INVALID_USER_BUFFER},
        {"encrypt2 null cipher",
         [&] {
             size_t size = 32;
             ready()->Encrypt(buf, 5, nullptr, size);
         },
         "Encrypt(2): Cipher text buffer is not valid", ERROR_INVALID_USER_BUFFER},
        {"encrypt2 touching buffers",
         [&] {
             size_t size = 32;
             // The two ranges only touch at buf + 16, yet they still count as overlapping.
             ready()->Encrypt(buf, 16, buf + 16, size);
         },
         "Encrypt(2): Buffers overlap", NTE_BUFFERS_OVERLAP},
        {"encrypt2 plain longer than room",
         [&] {
             // The room of 8 bytes is smaller than the 16 plaintext bytes.
             size_t size = 8;
             ready()->Encrypt(buf, 16, buf + 32, size);
         },
         "Encrypt(2): Unable to prepare plaintext buffer", NTE_BUFFER_TOO_SMALL},
        {"decrypt2 null",
         [&] {
             size_t size = 32;
             ready()->Decrypt(nullptr, 16, buf, size);
         },
         "Decrypt(2): Buffer is NULL", ERROR_INVALID_USER_BUFFER},
        {"decrypt2 same memory",
         [&] {
             size_t size = 32;
             // The same address for input and output is refused by the copying form, although the
             // in-place form works on a single buffer.
             ready()->Decrypt(buf, 32, buf, size);
         },
         "Decrypt(2): Buffers overlap", NTE_BUFFERS_OVERLAP},
        {"decrypt2 cipher longer than room",
         [&] {
             // The room of 16 bytes is smaller than the 32 ciphertext bytes.
             size_t size = 16;
             ready()->Decrypt(buf, 32, buf + 40, size);
         },
         "Decrypt(2): Unable to prepare decryption buffer", NTE_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // ADD_FAILURE is used rather than FAIL, so the remaining cases still run after one
            // case fails to throw.
            ADD_FAILURE() << "case " << c.name << ": no exception";
        } catch (const WinAESException& e) {
            EXPECT_STREQ(e.what(), c.message) << "case " << c.name;
            EXPECT_EQ(e.code(), c.code) << "case " << c.name;
        }
    }
}

// errorName maps Windows error and NTE codes to their names. Codes it does not list, including 0
// and the two unlisted codes in the NTE range, give "Unknown".
TEST(WinAES, ErrorNames) {
    EXPECT_STREQ(WinAES::errorName(5), "ERROR_ACCESS_DENIED");
    EXPECT_STREQ(WinAES::errorName(87), "ERROR_INVALID_PARAMETER");
    EXPECT_STREQ(WinAES::errorName(0x80090005), "NTE_BAD_DATA");
    EXPECT_STREQ(WinAES::errorName(0x80090006), "Unknown");
    EXPECT_STREQ(WinAES::errorName(0x80090015), "Unknown");
    EXPECT_STREQ(WinAES::errorName(0x8009002D), "NTE_INTERNAL_ERROR");
    EXPECT_STREQ(WinAES::errorName(0), "Unknown");
    // An exception with an empty message reports a fixed text instead.
    EXPECT_STREQ(WinAESException("", 0).what(), "Unknown exception");
}
