// The RFC 3161 timestamp client: builds the TimeStampReq for a 20-byte value, asks the
// given servers for a token, and appends the token to an encoded CMS SignerInfo as its
// unsigned timestamp attribute.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/membuffer.h"

namespace pdflib {

class AsnNode;

class TimestampClient {
public:
    static constexpr size_t kRequestLength = 53;
    static constexpr size_t kAttributeHeaderLength = 25;
    // Largest token whose attribute lengths fit in the two-octet forms.
    static constexpr size_t kMaxTokenLength = 0xFFFF - 21;

    // Keeps a copy of the value to be timestamped (20 bytes, or 32 for a SHA-256 message
    // imprint; checked when fetching).
    explicit TimestampClient(std::span<const uint8_t> hash);
    ~TimestampClient();
    TimestampClient(const TimestampClient&) = delete;
    TimestampClient& operator=(const TimestampClient&) = delete;

    // The TimeStampReq: version 1, SHA-1 message imprint of hash, an eight-octet nonce made of
    // two 15-bit values (least significant octet first), certReq true.
    static std::array<uint8_t, kRequestLength> buildRequest(std::span<const uint8_t> hash,
                                                            uint32_t nonce1, uint32_t nonce2);
    // The same request with a SHA-256 message imprint of a 32-byte hash.
    static std::vector<uint8_t> buildSha256Request(std::span<const uint8_t> hash, uint32_t nonce1,
                                                   uint32_t nonce2);

    // Obtains a token from one of the blank-separated addresses in serverList, trying the
    // others (in random order) when one fails. Raises Ex with the collected reasons when
    // none gives a usable answer.
    void fetch(const std::string& serverList);

    // Appends the timestamp attribute to the SignerInfo that ends the encoded CMS in cms and
    // rewrites the length of the SignerInfo and of every node enclosing it. signerInfo
    // belongs to a tree parsed from cms's current bytes.
    void insertToken(MemBuffer& cms, const AsnNode& signerInfo) const;

    // Bytes received from the server that answered.
    size_t responseLength() const { return static_cast<size_t>(m_response.size()); }
    // The token (a ContentInfo) inside the response; empty before a successful fetch.
    std::span<const uint8_t> token() const { return m_token; }

    // Limit for each request (the connection itself is limited to 12 s).
    void setTimeoutMs(long timeoutMs) { m_timeoutMs = timeoutMs; }

    // Takes response as if a server had sent it and checks it as fetch does.
    void setResponseForTesting(std::span<const uint8_t> response);

private:
    void checkResponse();

    MemBuffer m_response;
    std::unique_ptr<AsnNode> m_tree;
    std::span<const uint8_t> m_token;
    std::vector<uint8_t> m_hash;
    long m_timeoutMs = 60000;
};

} // namespace pdflib
