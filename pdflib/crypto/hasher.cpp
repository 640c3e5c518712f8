/*
 * Maps DigestAlgorithm to OpenSSL digests, identifiers and lengths, and implements the incremental
 * Hasher on an EVP digest context. A Hasher is fed with hashData until finish, which frees the
 * context and writes the digest value into the MemBuffer it derives from. After that, hashData,
 * finish and signHash all throw. signHash finalises a copy of the context instead, so it must come
 * before finish and leaves the running digest usable.
 */
#include "pdflib/crypto/hasher.h"

#include <openssl/evp.h>

#include "base/ex.h"
#include "base/hex.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/key.h"
#include "platform/opensslptr.h"

namespace pdflib {

const char* digestOid(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return "1.3.14.3.2.26";
    case DigestAlgorithm::Sha256:
        return "2.16.840.1.101.3.4.2.1";
    case DigestAlgorithm::Sha384:
        return "2.16.840.1.101.3.4.2.2";
    case DigestAlgorithm::Sha512:
        return "2.16.840.1.101.3.4.2.3";
    }
    // Values outside the enumerators fall back to SHA-1 here, as in digestLength and digestMd.
    return "1.3.14.3.2.26";
}

size_t digestLength(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return 20;
    case DigestAlgorithm::Sha256:
        return 32;
    case DigestAlgorithm::Sha384:
        return 48;
    case DigestAlgorithm::Sha512:
        return 64;
    }
    return 20;
}

const EVP_MD* digestMd(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return EVP_sha1();
    case DigestAlgorithm::Sha256:
        return EVP_sha256();
    case DigestAlgorithm::Sha384:
        return EVP_sha384();
    case DigestAlgorithm::Sha512:
        return EVP_sha512();
    }
    return EVP_sha1();
}

std::vector<uint8_t> digestOf(DigestAlgorithm algorithm, std::span<const uint8_t> data) {
    // The buffer starts at the largest possible size and is cut to the length reported. For
    // SHA-256 that is 32 bytes.
    std::vector<uint8_t> value(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    VK_CHECK_OPENSSL(EVP_Digest(data.data(), data.size(), value.data(), &length,
                                digestMd(algorithm), nullptr) == 1,
                     "EVP_Digest");
    value.resize(length);
    return value;
}

std::string hexUpper(std::span<const uint8_t> bytes) {
    return hexEncode(bytes, HexCase::Upper);
}

std::vector<uint8_t> rawSignatureBlob(std::span<const uint8_t> signature) {
    std::vector<uint8_t> blob;
    // Six extra bytes leave room for the OCTET STRING tag and length octets.
    blob.reserve(signature.size() + 6);
    appendDerHeader(blob, asn1tag::kOctetString, signature.size());
    appendBytes(blob, signature);
    return blob;
}

Hasher::Hasher(DigestAlgorithm algorithm) : m_algorithm(algorithm) {
    platform::UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
    VK_CHECK_OPENSSL(ctx != nullptr, "EVP_MD_CTX_new for hasher");
    VK_CHECK_OPENSSL(EVP_DigestInit_ex(ctx.get(), digestMd(algorithm), nullptr) == 1,
                     "EVP_DigestInit_ex for hasher");
    // The context is held in a smart pointer until set up, so a failed init frees it; only then
    // does the Hasher own it.
    m_ctx = ctx.release();
}

// Null data or zero length just creates an empty running digest.
Hasher::Hasher(const void* data, size_t length, DigestAlgorithm algorithm) : Hasher(algorithm) {
    if (data != nullptr && length != 0)
        hashData(data, length);
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(m_ctx);
}

void Hasher::hashData(const void* data, size_t length) {
    if (m_ctx == nullptr)
        VK_THROW("Hasher: data added after finish");
    if (length == 0)
        return;
    VK_CHECK_OPENSSL(EVP_DigestUpdate(m_ctx, data, length) == 1, "EVP_DigestUpdate");
}

void Hasher::finish() {
    if (m_ctx == nullptr)
        VK_THROW("Hasher: finished twice");
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    VK_CHECK_OPENSSL(EVP_DigestFinal_ex(m_ctx, value, &length) == 1, "EVP_DigestFinal_ex");
    // Freeing the context and nulling m_ctx is what marks the Hasher finished for every later
    // check.
    EVP_MD_CTX_free(m_ctx);
    m_ctx = nullptr;
    // The buffer's content is replaced by the digest value.
    reset(0);
    writeBytes(value, length);
}

void Hasher::signHash(const PrivateKey& key, MemBuffer& output) const {
    if (m_ctx == nullptr)
        VK_THROW("Hasher: signHash after finish");
    // Finalising a copy leaves m_ctx untouched, which is how a const method can produce the digest
    // so far.
    platform::UniqueEvpMdCtx copy(EVP_MD_CTX_new());
    VK_CHECK_OPENSSL(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), m_ctx) == 1,
                     "EVP_MD_CTX_copy_ex");
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    VK_CHECK_OPENSSL(EVP_DigestFinal_ex(copy.get(), value, &length) == 1, "EVP_DigestFinal_ex");
    const auto signature = key.signDigest(m_algorithm, std::span(value, length));
    output = MemBuffer(rawSignatureBlob(signature));
}

} // namespace pdflib
