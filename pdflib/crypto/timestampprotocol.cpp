#include "pdflib/crypto/timestampprotocol.h"

#include <cstdio>
#include <cstring>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"
#include "platform/clock.h"
#include "platform/httpclient.h"
#include "platform/rand.h"

namespace pdflib {

namespace {

std::vector<std::string> splitAtBlanks(const std::string& list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t end = list.find(' ', pos);
        const size_t stop = end == std::string::npos ? list.size() : end;
        if (stop > pos)
            out.push_back(list.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return out;
}

std::string formatText(const char* fmt, const std::string& a, const std::string& b) {
    const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str());
    return out;
}

void putBigEndian16(uint8_t* out, size_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

} // namespace

TimestampClient::TimestampClient(std::span<const uint8_t> hash)
    : m_hash(hash.begin(), hash.end()) {}

TimestampClient::~TimestampClient() = default;

std::array<uint8_t, TimestampClient::kRequestLength>
TimestampClient::buildRequest(std::span<const uint8_t> hash, uint32_t nonce1, uint32_t nonce2) {
    if (hash.size() != 20)
        VK_THROW("expecting 20 byte hash");
    static constexpr uint8_t kHead[] = {0x30, 0x33, 0x02, 0x01, 0x01, 0x30, 0x21, 0x30, 0x09, 0x06,
                                        0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, kRequestLength> req{};
    uint8_t* p = req.data();
    std::memcpy(p, kHead, sizeof kHead);
    p += sizeof kHead;
    std::memcpy(p, hash.data(), 20);
    p += 20;
    *p++ = 0x02;
    *p++ = 0x08;
    nonce1 &= 0x7FFF;
    nonce2 &= 0x7FFF;
    // The nonce is a DER INTEGER: its first octet must be neither 0 (a non-minimal
    // encoding, which strict servers reject) nor 0x80 or above (a negative number).
    uint32_t first = nonce1 & 0xFF;
    if (first >= 0x80)
        first &= 0x7F;
    if (first == 0)
        first = 1;
    nonce1 = (nonce1 & 0xFF00) | first;
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<uint8_t>(nonce1 >> (8 * i));
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<uint8_t>(nonce2 >> (8 * i));
    *p++ = 0x01;
    *p++ = 0x01;
    *p++ = 0x01;
    return req;
}

std::vector<uint8_t> TimestampClient::buildSha256Request(std::span<const uint8_t> hash,
                                                         uint32_t nonce1, uint32_t nonce2) {
    if (hash.size() != 32)
        VK_THROW("expecting 32 byte hash");
    // Nonce and certReq as in the SHA-1 request: its last 13 octets.
    const uint8_t none[20] = {};
    const auto sha1 = buildRequest(none, nonce1, nonce2);
    static constexpr uint8_t kHead[] = {0x30, 0x43, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30,
                                        0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                        0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<uint8_t> req(sizeof kHead + 32 + 13);
    std::memcpy(req.data(), kHead, sizeof kHead);
    std::memcpy(req.data() + sizeof kHead, hash.data(), 32);
    std::memcpy(req.data() + sizeof kHead + 32, sha1.data() + sha1.size() - 13, 13);
    return req;
}

void TimestampClient::fetch(const std::string& serverList) {
    std::vector<std::string> servers = splitAtBlanks(serverList);
    if (m_hash.size() != 20 && m_hash.size() != 32)
        VK_THROW("expecting 20 byte hash");
    if (servers.empty())
        VK_THROW("No timestamp server address given (the server list is blank)");
    platform::srand(platform::tickCount());
    const uint32_t nonce1 = static_cast<uint32_t>(platform::rand());
    const uint32_t nonce2 = static_cast<uint32_t>(platform::rand());
    std::vector<uint8_t> request;
    if (m_hash.size() == 32) {
        request = buildSha256Request(m_hash, nonce1, nonce2);
    } else {
        const auto sha1 = buildRequest(m_hash, nonce1, nonce2);
        request.assign(sha1.begin(), sha1.end());
    }

    std::string errors;
    while (true) {
        const size_t index = static_cast<size_t>(platform::rand()) % servers.size();
        const std::string server = servers[index];
        // Each attempt starts from an empty response: what a failed server sent (an error
        // page, a broken reply) must not end up in front of the next server's answer.
        m_tree.reset();
        m_token = {};
        m_response = MemBuffer();
        platform::HttpClient client;
        client.setTimeoutMs(m_timeoutMs);
        if (!client.post(request, m_response, nullptr, server,
                         "Content-Type: application/timestamp-query\r\n")) {
            errors +=
                formatText("Error attempting to get timestamp from server [%s]. Error [%s].\r\n",
                           server, client.errorText());
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
            if (servers.empty())
                VK_THROW(errors + "No timestamp server could be reached: check the address given "
                                  "with /timestamp-url and the network (or the proxy "
                                  "variables), or sign without /timestamp-url.");
            continue;
        }
        client.close();
        try {
            checkResponse();
            return;
        } catch (const Ex& ex) {
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
            if (!servers.empty())
                continue;
            errors += formatText("Error parsing timestamp response from server [%s].\r\n "
                                 "Signature is not valid.\r\n Error %s.\r\n",
                                 server, ex.message());
            m_tree.reset();
            m_token = {};
            VK_THROW(errors);
        }
    }
}

void TimestampClient::setResponseForTesting(std::span<const uint8_t> response) {
    m_tree.reset();
    m_token = {};
    m_response = MemBuffer(std::vector<uint8_t>(response.begin(), response.end()));
    checkResponse();
}

void TimestampClient::checkResponse() {
    m_tree = std::make_unique<AsnNode>(m_response.bytes());
    const AsnNode& top = *m_tree;
    if (top.childCount() < 1)
        VK_THROW("invalid timestamp response 1");
    const AsnNode& statusInfo = top.getChild(0);
    if (statusInfo.childCount() < 1)
        VK_THROW("invalid timestamp response 2");
    // 0 is granted; 1 (granted with modifications) is refused as well.
    if (statusInfo.getChild(0).getInteger() != 0)
        VK_THROW("Timestamping failed, invalid response from server");
    if (top.childCount() < 2)
        VK_THROW("invalid timestamp response, expecting timeStampToken");
    const AsnNode& token = top.getChild(1);
    // From the token's first octet to the end of the response's content.
    const uint8_t* end = top.contentBytes().data() + top.contentLength();
    m_token = {token.start(), static_cast<size_t>(end - token.start())};
}

void TimestampClient::insertToken(MemBuffer& cms, const AsnNode& signerInfo) const {
    if (m_token.empty())
        VK_THROW("no timestamp token to insert");
    const size_t tokenLength = m_token.size();
    if (responseLength() + static_cast<size_t>(cms.size()) >= cms.capacity())
        VK_THROW("signature buffer not large enough");
    if (tokenLength > kMaxTokenLength)
        VK_THROWF("timestamp token of %zu bytes is too large to insert (at most %zu)", tokenLength,
                  kMaxTokenLength);

    // Collect the nodes from the SignerInfo up to the top, with their offsets in cms, and
    // check that every new length fits before anything is written.
    const uint8_t* base = cms.data();
    const size_t cmsSize = static_cast<size_t>(cms.size());
    const auto offsetOf = [&](const uint8_t* p) -> size_t {
        if (p < base || p > base + cmsSize)
            VK_THROW("timestamp insertion: the SignerInfo does not belong to the signature buffer");
        return static_cast<size_t>(p - base);
    };
    if (offsetOf(signerInfo.start()) + signerInfo.encodedLength() != cmsSize)
        VK_THROW("timestamp insertion: the SignerInfo does not end the signature");
    const size_t growth = kAttributeHeaderLength + tokenLength;
    struct Patch {
        size_t offset; // of the length octets
        int count;
        uint64_t value;
    };
    std::vector<Patch> patches;
    for (const AsnNode* node = &signerInfo; node; node = node->parent()) {
        const uint64_t value = uint64_t{node->contentLength()} + growth;
        const int count = node->lengthOctetCount();
        const bool shortForm = node->lengthPosition() == node->start() + 1;
        const bool fits =
            shortForm ? value < 0x80 : (count >= 8 || value < (uint64_t{1} << (8 * count)));
        if (!fits)
            VK_THROWF("timestamp token of %zu bytes does not fit: a length of %llu needs more "
                      "length octets than the signature has",
                      tokenLength, static_cast<unsigned long long>(value));
        patches.push_back({offsetOf(node->lengthPosition()), count, value});
    }

    cms.resize(cmsSize + growth);
    uint8_t* out = cms.mutableData();
    uint8_t* p = out + cmsSize;
    *p++ = 0xA1;
    *p++ = 0x82;
    putBigEndian16(p, tokenLength + 21);
    p += 2;
    *p++ = 0x30;
    *p++ = 0x82;
    putBigEndian16(p, tokenLength + 17);
    p += 2;
    static constexpr uint8_t kTimestampOid[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
    std::memcpy(p, kTimestampOid, sizeof kTimestampOid);
    p += sizeof kTimestampOid;
    *p++ = 0x31;
    *p++ = 0x82;
    putBigEndian16(p, tokenLength);
    p += 2;
    std::memcpy(p, m_token.data(), tokenLength);

    for (const Patch& patch : patches) {
        uint8_t* at = out + patch.offset;
        for (int i = patch.count - 1; i >= 0; --i) {
            at[i] = static_cast<uint8_t>(patch.value >> (8 * (patch.count - 1 - i)));
        }
    }
}

} // namespace pdflib
