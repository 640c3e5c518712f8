// The RFC 3161 timestamp client: builds the TimeStampReq for a 20-byte value, asks the
// given servers for a token, verifies it, and appends it to an encoded CMS SignerInfo as its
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

// What a timestamp token must match: the message imprint that was sent (SHA-1 for 20
// bytes, SHA-256 for 32), the nonce that was sent (the content octets of its INTEGER; empty
// when none was sent) and the clock its time is compared with.
struct TimestampExpectation {
    static constexpr int64_t kMaxClockSkewSeconds = 300;

    std::span<const uint8_t> hash;
    std::span<const uint8_t> nonce;
    int64_t now = 0; // seconds since 1970 (UTC)
    int64_t maxClockSkewSeconds = kMaxClockSkewSeconds;
};

// Verifies a timestamp token (a ContentInfo) before it is embedded: a CMS SignedData whose
// content is a TSTInfo, whose message imprint is the expected hash with its algorithm,
// whose nonce is the expected one, whose signature verifies with the certificate it names,
// that certificate carrying the critical timeStamping extended key usage, and whose time
// lies within the allowed skew of the expected clock. The token must be exactly one DER
// element. The TSA's chain is not judged here: whoever validates the signature does that.
// Raises Ex with the reason.
void verifyTimestampToken(std::span<const uint8_t> token, const TimestampExpectation& expected);

// The token of a TimeStampResp (a view into response) after the response's own checks:
// exactly one DER element, a granted status (0), a token and nothing after it. Raises Ex
// with the reason; the token itself is not verified (verifyTimestampToken does that).
std::span<const uint8_t> timestampResponseToken(std::span<const uint8_t> response);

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
    // The request fetch sends: the SHA-1 (20-byte hash) or SHA-256 (32-byte) request whose
    // nonce is the eight given octets, the first one made to lie in 1 to 0x7F so that the
    // INTEGER is positive and minimal; nonce gets the octets as sent.
    static std::vector<uint8_t> buildRequestWithNonce(std::span<const uint8_t> hash,
                                                      std::span<uint8_t, 8> nonce);

    // Obtains a token from one of the blank-separated addresses in serverList, trying the
    // others (in random order) when one fails: no answer, an answer past the size limit,
    // or one that fails a check (timestampResponseToken, verifyTimestampToken against the
    // hash, a fresh random nonce and this computer's clock). Raises Ex with the collected
    // reasons when none gives a usable answer.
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

    // Takes response as if a server had sent it and checks its structure as fetch does
    // (timestampResponseToken), without verifying the token.
    void setResponseForTesting(std::span<const uint8_t> response);

private:
    void checkResponse();

    MemBuffer m_response;
    std::span<const uint8_t> m_token;
    std::vector<uint8_t> m_hash;
    long m_timeoutMs = 60000;
};

} // namespace pdflib
