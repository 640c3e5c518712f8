/*
 * Provides the AES-256 primitives of the standard security handler on top of OpenSSL's EVP
 * interface. runCbc is the single cipher path: passwordHash uses it for the AES-128 rounds of the
 * revision 6 hash, cbcNoPadding for raw whole-block work, and encrypt after it adds PKCS#7 padding
 * behind a copied IV. Every OpenSSL failure, and any length that is not whole blocks, raises Ex
 * instead of returning a partial result.
 */
#include "pdflib/security/aesv3.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "base/ex.h"

namespace pdflib::aesv3 {

namespace {

// Frees the cipher context when a UniqueCipherCtx leaves scope, including when runCbc throws.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using UniqueCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

constexpr size_t kBlock = 16;
constexpr size_t kMaxPassword = 127;

// One message digest over the concatenation of parts.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md,
                              std::initializer_list<std::span<const uint8_t>> parts) {
    // Raises unless every step succeeds and the digest is exactly N bytes long, so a mismatch
    // between N and md cannot return a half-filled array.
    std::array<uint8_t, N> out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int length = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (const auto& part : parts)
        ok = ok && (part.empty() || EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == N;
    if (!ok)
        VK_THROW("AES-256 password hash failed");
    return out;
}

// AES-CBC without padding over whole blocks, in place.
void runCbc(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
            uint8_t* data, size_t length) {
    // The 1 GiB cap keeps the length within the int that EVP_CipherUpdate takes. A zero length is
    // allowed and only runs init and final.
    if (length % kBlock != 0 || length > (size_t(1) << 30))
        VK_THROW("AES-256 data is not a whole number of blocks");
    static constexpr uint8_t kZeroIv[kBlock] = {};
    UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    int tail = 0;
    // With padding off, EVP_CipherFinal_ex must emit nothing; a nonzero tail fails the whole call.
    const bool ok =
        ctx &&
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv ? iv : kZeroIv, encrypt ? 1 : 0) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        (length == 0 || EVP_CipherUpdate(ctx.get(), data, &out, data, int(length)) == 1) &&
        size_t(out) == length && EVP_CipherFinal_ex(ctx.get(), data + length, &tail) == 1 &&
        tail == 0;
    if (!ok)
        VK_THROW("AES-256 cipher failed");
}

} // namespace

Key passwordHash(int revision, std::string_view password, std::span<const uint8_t> salt,
                 std::span<const uint8_t> userEntry) {
    // Bytes beyond 127 are ignored, so a 200-byte password hashes like its first 127 bytes.
    const std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()),
                                      std::min(password.size(), kMaxPassword));
    Key k = digest<32>(EVP_sha256(), {pw, salt, userEntry});
    if (revision < 6)
        return k;

    // Rounds of: 64 copies of (password, K, /U) enciphered with AES-128-CBC under the first
    // half of K with its second half as IV; the sum of the first 16 cipher bytes modulo 3
    // picks SHA-256, -384 or -512 for the next K. At least 64 rounds, then until the last
    // cipher byte is no more than the round number minus 32.
    std::vector<uint8_t> k1;
    std::vector<uint8_t> block;
    std::array<uint8_t, 64> big{};
    // kLength holds how many bytes of big make up the current K: 32, 48 or 64, depending on the
    // hash chosen in the last round.
    size_t kLength = 32;
    std::memcpy(big.data(), k.data(), 32);
    for (int round = 0;; ++round) {
        block.clear();
        block.insert(block.end(), pw.begin(), pw.end());
        block.insert(block.end(), big.begin(), big.begin() + std::ptrdiff_t(kLength));
        block.insert(block.end(), userEntry.begin(), userEntry.end());
        k1.clear();
        // The 64 copies always make a multiple of 16 bytes. For example, a 5-byte password, a
        // 32-byte K and an empty /U give 37 × 64 = 2368 bytes, which is 148 blocks.
        k1.reserve(block.size() * 64);
        for (int i = 0; i < 64; ++i)
            k1.insert(k1.end(), block.begin(), block.end());
        // The key is bytes 0 to 15 of K and the IV is bytes 16 to 31; both lie within the first 32
        // bytes, which every hash fills.
        runCbc(EVP_aes_128_cbc(), true, big.data(), big.data() + 16, k1.data(), k1.size());
        unsigned sum = 0;
        for (size_t i = 0; i < 16; ++i)
            sum += k1[i];
        const std::span<const uint8_t> e(k1);
        switch (sum % 3) {
        case 0: {
            const auto d = digest<32>(EVP_sha256(), {e});
            std::memcpy(big.data(), d.data(), d.size());
            kLength = d.size();
            break;
        }
        case 1: {
            const auto d = digest<48>(EVP_sha384(), {e});
            std::memcpy(big.data(), d.data(), d.size());
            kLength = d.size();
            break;
        }
        default: {
            const auto d = digest<64>(EVP_sha512(), {e});
            std::memcpy(big.data(), d.data(), d.size());
            kLength = d.size();
            break;
        }
        }
        // round counts from 0, so round >= 63 means at least 64 rounds have run.
        if (round >= 63 && int(k1.back()) <= round + 1 - 32)
            break;
    }
    // The result is the first 32 bytes of the final K; big is then zeroed so no intermediate K
    // remains.
    std::memcpy(k.data(), big.data(), 32);
    std::fill(big.begin(), big.end(), uint8_t(0));
    return k;
}

void cbcNoPadding(bool encrypt, const Key& key, const uint8_t* iv, std::span<uint8_t> data) {
    runCbc(EVP_aes_256_cbc(), encrypt, key.data(), iv, data.data(), data.size());
}

std::vector<uint8_t> encrypt(const Key& key, std::span<const uint8_t, 16> iv,
                             std::span<const uint8_t> plain) {
    // Padding is always 1 to 16 bytes. 20 bytes of plain text get 12, 16 bytes get a full block of
    // 16, and empty input becomes one block of padding, 32 bytes of output with the IV.
    const size_t pad = kBlock - plain.size() % kBlock;
    std::vector<uint8_t> out(kBlock + plain.size() + pad);
    std::memcpy(out.data(), iv.data(), kBlock);
    if (!plain.empty())
        std::memcpy(out.data() + kBlock, plain.data(), plain.size());
    std::fill(out.end() - std::ptrdiff_t(pad), out.end(), uint8_t(pad));
    runCbc(EVP_aes_256_cbc(), true, key.data(), iv.data(), out.data() + kBlock,
           out.size() - kBlock);
    return out;
}

} // namespace pdflib::aesv3
