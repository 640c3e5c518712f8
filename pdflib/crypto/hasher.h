// Hasher: a message digest (SHA-1 unless asked otherwise) that, once finished, holds the
// digest value as its bytes. It can also sign the data hashed so far with a private key
// and produce the raw signature blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/membuffer.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace pdflib {

class PrivateKey;

enum class DigestAlgorithm { Sha1, Sha256, Sha384, Sha512 };

// Dotted object identifier of the digest ("1.3.14.3.2.26" for SHA-1).
const char* digestOid(DigestAlgorithm algorithm);
// Digest value length in bytes.
size_t digestLength(DigestAlgorithm algorithm);
const evp_md_st* digestMd(DigestAlgorithm algorithm);

// One-shot digest.
std::vector<uint8_t> digestOf(DigestAlgorithm algorithm, std::span<const uint8_t> data);
// Upper-case hexadecimal text of bytes ("0123456789ABCDEF", high half first).
std::string hexUpper(std::span<const uint8_t> bytes);

// The raw signature blob: an OCTET STRING holding the signature most significant byte
// first, with the DER length form that fits its size.
std::vector<uint8_t> rawSignatureBlob(std::span<const uint8_t> signature);

class Hasher : public MemBuffer {
public:
    explicit Hasher(DigestAlgorithm algorithm = DigestAlgorithm::Sha1);
    Hasher(const void* data, size_t length, DigestAlgorithm algorithm = DigestAlgorithm::Sha1);
    ~Hasher() override;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void hashData(const void* data, size_t length);
    void hashData(std::span<const uint8_t> data) { hashData(data.data(), data.size()); }
    // Takes the digest value into the buffer; no data can be added afterwards.
    void finish();
    bool finished() const { return m_ctx == nullptr; }
    DigestAlgorithm algorithm() const { return m_algorithm; }

    // Signs the data hashed so far with key (must come before finish) and stores the raw
    // signature blob in output, replacing what it held.
    void signHash(const PrivateKey& key, MemBuffer& output) const;

private:
    DigestAlgorithm m_algorithm;
    evp_md_ctx_st* m_ctx = nullptr; // owned; null after finish
};

} // namespace pdflib
