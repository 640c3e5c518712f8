/*
 * Requests an RFC 3161 timestamp for a hash, checks the answer, and splices the token into an
 * encoded CMS signature. fetch builds one DER request with a random nonce and posts it to servers
 * in random order. Each answer goes through timestampResponseToken and then verifyTimestampToken.
 * m_token is a view into m_response, so every place that replaces m_response clears m_token first.
 * insertToken needs a token from fetch or setResponseForTesting. It checks that every enclosing
 * length can hold the growth, and only then appends the attribute and rewrites those lengths.
 */
#include "pdflib/crypto/timestampprotocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"
#include "platform/clock.h"
#include "platform/httpclient.h"
#include "platform/opensslptr.h"
#include "platform/rand.h"

namespace pdflib {

namespace {

// Runs of blanks produce no empty entries, so "a  b " gives [a, b].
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
    // The first call only measures. The second writes n characters plus the terminator, which a
    // std::string always has room for at data()[size()]. A negative n (format error) yields an
    // empty string.
    const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str());
    return out;
}

// Writes only the low 16 bits of value. insertToken's kMaxTokenLength check keeps its values
// within that range.
void putBigEndian16(uint8_t* out, size_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const noexcept { CMS_ContentInfo_free(p); }
};
struct TstInfoFree {
    void operator()(TS_TST_INFO* p) const noexcept { TS_TST_INFO_free(p); }
};
// Frees only the stack: CMS_get0_signers returns certificates that remain owned by the CMS
// structure.
struct X509StackNoFree {
    void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_free(p); }
};

// Seconds since 1970 of a GeneralizedTime; false when it cannot be read.
bool secondsOf(const ASN1_GENERALIZEDTIME* time, int64_t& seconds) {
    struct tm tm {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return false;
    // timegm reads the broken-down time as UTC, matching the UTC seconds in
    // TimestampExpectation::now.
    seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

} // namespace

std::span<const uint8_t> timestampResponseToken(std::span<const uint8_t> response) {
    const AsnNode top(response);
    // The outer element must span the whole response, so trailing bytes are refused with their
    // count.
    if (top.encodedLength() != response.size())
        VK_THROWF("the timestamp response has %zu bytes after its end",
                  response.size() - top.encodedLength());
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
    if (top.childCount() > 2)
        VK_THROW("invalid timestamp response, something follows the timeStampToken");
    // The span includes the token's tag and length and points into response, so it is valid only
    // while response is.
    return top.getChild(1).encoded();
}

void verifyTimestampToken(std::span<const uint8_t> token, const TimestampExpectation& expected) {
    // The length is passed to d2i as a long, so the INT32_MAX cap keeps it representable on every
    // platform.
    if (token.empty() || token.size() > static_cast<size_t>(INT32_MAX))
        VK_THROW("the timestamp token is empty or too large");
    const unsigned char* p = token.data();
    const std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    // Errors left by parsing are cleared so that takeOpensslErrors after CMS_verify reports only
    // the verification failure.
    platform::clearOpensslErrors();
    // d2i advances p past what it parsed. Stopping short means bytes follow the message, and those
    // are refused.
    if (!cms || p != token.data() + token.size())
        VK_THROW("the timestamp token is not a CMS message");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo)
        VK_THROW("the timestamp token is not a signed TSTInfo");
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (content == nullptr || *content == nullptr)
        VK_THROW("the timestamp token carries no TSTInfo");
    const unsigned char* q = ASN1_STRING_get0_data(*content);
    const int contentLength = ASN1_STRING_length(*content);
    const std::unique_ptr<TS_TST_INFO, TstInfoFree> info(
        d2i_TS_TST_INFO(nullptr, &q, contentLength));
    platform::clearOpensslErrors();
    if (!info || q != ASN1_STRING_get0_data(*content) + contentLength)
        VK_THROW("the timestamp token's TSTInfo does not parse");

    // The message imprint: the digest sent, with the algorithm asked for.
    const TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(const_cast<TS_MSG_IMPRINT*>(imprint));
    const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(const_cast<TS_MSG_IMPRINT*>(imprint));
    // A 32-byte hash expects SHA-256; any other length expects SHA-1, matching the request
    // buildRequestWithNonce made.
    const int wantedNid = expected.hash.size() == 32 ? NID_sha256 : NID_sha1;
    const ASN1_OBJECT* algorithmOid = nullptr;
    if (algorithm != nullptr)
        X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
    if (algorithmOid == nullptr || OBJ_obj2nid(algorithmOid) != wantedNid)
        VK_THROW("the timestamp token's message imprint uses another digest algorithm");
    // The four-iterator std::equal also compares lengths, so a longer or shorter digest fails.
    if (digest == nullptr ||
        !std::equal(expected.hash.begin(), expected.hash.end(), ASN1_STRING_get0_data(digest),
                    ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest)))
        VK_THROW("the timestamp token is for another digest");

    // The nonce: ours, so that the answer is to this request and not a replay.
    const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info.get());
    // An empty expected nonce skips this check. fetch always passes its eight octets.
    if (!expected.nonce.empty()) {
        if (nonce == nullptr)
            VK_THROW("the timestamp token carries no nonce");
        const unsigned char* value = ASN1_STRING_get0_data(nonce);
        // Compares the INTEGER's content octets. buildRequestWithNonce keeps the first octet in 1
        // to 0x7F, so these content octets are exactly the eight octets sent.
        if (ASN1_STRING_type(nonce) != V_ASN1_INTEGER ||
            !std::equal(expected.nonce.begin(), expected.nonce.end(), value,
                        value + ASN1_STRING_length(nonce)))
            VK_THROW("the timestamp token's nonce is not the one sent");
    }

    // The signature, by the certificate the token names (taken from the token).
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        VK_THROW("the timestamp token's signature does not verify: " +
                 platform::takeOpensslErrors());
    const std::unique_ptr<STACK_OF(X509), X509StackNoFree> signers(CMS_get0_signers(cms.get()));
    platform::clearOpensslErrors();
    if (!signers || sk_X509_num(signers.get()) != 1)
        VK_THROW("the timestamp token does not have exactly one signer");
    X509* signer = sk_X509_value(signers.get(), 0);
    const int extension = X509_get_ext_by_NID(signer, NID_ext_key_usage, -1);
    const bool critical =
        extension >= 0 && X509_EXTENSION_get_critical(X509_get_ext(signer, extension)) == 1;
    // EXFLAG_XKUSAGE says the extension was present and decoded. Without it, the usage bits would
    // mean nothing.
    if (!critical || (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer) & XKU_TIMESTAMP) == 0)
        VK_THROW("the timestamp token's signer certificate lacks the critical timeStamping "
                 "extended key usage");

    // The time: near this computer's clock.
    int64_t genTime = 0;
    if (!secondsOf(TS_TST_INFO_get_time(info.get()), genTime))
        VK_THROW("the timestamp token's time cannot be read");
    // Absolute difference. For example, genTime 1000 with now 1400 gives a skew of 400, which
    // exceeds the default 300 and throws.
    const int64_t skew = genTime > expected.now ? genTime - expected.now : expected.now - genTime;
    if (skew > expected.maxClockSkewSeconds)
        VK_THROWF("the timestamp token's time is %lld seconds away from this computer's clock "
                  "(at most %lld allowed)",
                  static_cast<long long>(skew),
                  static_cast<long long>(expected.maxClockSkewSeconds));
}

// Copies the hash so the caller's buffer need not outlive the client.
TimestampClient::TimestampClient(std::span<const uint8_t> hash)
    : m_hash(hash.begin(), hash.end()) {}

TimestampClient::~TimestampClient() = default;

// The request is the 20-octet prefix, the 20-octet hash, 2 octets before the nonce, 8 nonce octets
// and 3 closing octets, 53 in all (kRequestLength).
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
    // With 15 bits each, the two high octets of each value are zero. Example: nonce1 0x1280 has
    // first octet 0x80, masked to 0 and raised to 1, giving octets 01 12 00 00.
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
    // The 13 octets copied at the end are the 2 octets before the nonce, the 8 nonce octets and
    // the 3 closing ones. The zero hash is discarded with the prefix. The result is 24 + 32 + 13 =
    // 69 octets.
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

std::vector<uint8_t> TimestampClient::buildRequestWithNonce(std::span<const uint8_t> hash,
                                                            std::span<uint8_t, 8> nonce) {
    // A positive INTEGER in its minimal form: first octet 1 to 0x7F.
    nonce[0] &= 0x7F;
    if (nonce[0] == 0)
        nonce[0] = 1;
    std::vector<uint8_t> request;
    if (hash.size() == 32) {
        // The nonce values 1 and 0 only fill the space that the copy below overwrites.
        request = buildSha256Request(hash, 1, 0);
    } else {
        const auto sha1 = buildRequest(hash, 1, 0);
        request.assign(sha1.begin(), sha1.end());
    }
    // The nonce's octets come right before the closing certReq (01 01 01).
    std::copy(nonce.begin(), nonce.end(), request.end() - 11);
    return request;
}

void TimestampClient::fetch(const std::string& serverList) {
    std::vector<std::string> servers = splitAtBlanks(serverList);
    if (m_hash.size() != 20 && m_hash.size() != 32)
        VK_THROW("expecting 20 byte hash");
    if (servers.empty())
        VK_THROW("No timestamp server address given (the server list is blank)");
    // The nonce comes from the system's unpredictable source: a guessable one would let an
    // old answer pass for a fresh one. The server order needs only variety.
    std::array<uint8_t, 8> nonce{};
    if (!platform::randomBytes(nonce))
        VK_THROW("no random numbers for the timestamp request's nonce");
    const std::vector<uint8_t> request = buildRequestWithNonce(m_hash, nonce);
    // Seeding from the tick count only varies which server is tried first; the nonce does not
    // depend on it.
    platform::srand(platform::tickCount());

    std::string errors;
    while (true) {
        // Each failing server is erased, so each is tried at most once and the loop ends when the
        // list is empty.
        const size_t index = static_cast<size_t>(platform::rand()) % servers.size();
        const std::string server = servers[index];
        // Each attempt starts from an empty response: what a failed server sent (an error
        // page, a broken reply) must not end up in front of the next server's answer.
        m_token = {};
        m_response = MemBuffer();
        platform::HttpClient client;
        client.setTimeoutMs(m_timeoutMs);
        // Caps the answer at kMaxTimestampAnswer bytes; a larger answer makes post fail like an
        // unreachable server.
        client.setMaxAnswerBytes(platform::HttpClient::kMaxTimestampAnswer);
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
            // Sets m_token to a view into m_response, which stays alive for the client's lifetime.
            checkResponse();
            TimestampExpectation expected;
            expected.hash = m_hash;
            // nonce holds the octets as buildRequestWithNonce adjusted them, so the first octet
            // matches what was sent.
            expected.nonce = nonce;
            expected.now = platform::unixTime();
            verifyTimestampToken(m_token, expected);
            return;
        } catch (const Ex& ex) {
            // A server whose answer fails a check counts as failing: the next one is asked.
            m_token = {};
            // The same index is erased here, because this server sent an answer that failed.
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
            errors += formatText("Error parsing timestamp response from server [%s].\r\n "
                                 "Signature is not valid.\r\n Error %s.\r\n",
                                 server, ex.message());
            if (!servers.empty())
                continue;
            VK_THROW(errors);
        }
    }
}

void TimestampClient::setResponseForTesting(std::span<const uint8_t> response) {
    // Cleared before m_response is replaced, since m_token viewed the old buffer.
    m_token = {};
    m_response = MemBuffer(std::vector<uint8_t>(response.begin(), response.end()));
    checkResponse();
}

void TimestampClient::checkResponse() {
    // Only the token's own bytes: nothing that follows it is ever embedded.
    m_token = timestampResponseToken(m_response.bytes());
}

void TimestampClient::insertToken(MemBuffer& cms, const AsnNode& signerInfo) const {
    if (m_token.empty())
        VK_THROW("no timestamp token to insert");
    // tokenLength covers the token's own tag and length.
    const size_t tokenLength = m_token.size();
    if (responseLength() + static_cast<size_t>(cms.size()) >= cms.capacity())
        VK_THROW("signature buffer not large enough");
    // The limit keeps tokenLength + 21, the largest length written, within the two octets
    // putBigEndian16 fills.
    if (tokenLength > kMaxTokenLength)
        VK_THROWF("timestamp token of %zu bytes is too large to insert (at most %zu)", tokenLength,
                  kMaxTokenLength);

    // Collect the nodes from the SignerInfo up to the top, with their offsets in cms, and
    // check that every new length fits before anything is written.
    const uint8_t* base = cms.data();
    const size_t cmsSize = static_cast<size_t>(cms.size());
    // Accepts the end position itself, so a node ending the buffer still gets an offset.
    const auto offsetOf = [&](const uint8_t* p) -> size_t {
        if (p < base || p > base + cmsSize)
            VK_THROW("timestamp insertion: the SignerInfo does not belong to the signature buffer");
        return static_cast<size_t>(p - base);
    };
    // The attribute is appended at the buffer's end, so it lands inside the SignerInfo only when
    // that SignerInfo is the last bytes.
    if (offsetOf(signerInfo.start()) + signerInfo.encodedLength() != cmsSize)
        VK_THROW("timestamp insertion: the SignerInfo does not end the signature");
    // Every node from the SignerInfo up to the root encloses the appended bytes, so each content
    // length grows by this same amount.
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
        // A length in short form follows the tag octet directly and can only hold values below
        // 0x80, since switching forms would shift every following byte. A long form with count
        // octets holds values below 256^count. Example: count 2 with 60000 + 1025 gives 61025,
        // which fits; 65000 + 1025 gives 66025, which throws.
        const bool shortForm = node->lengthPosition() == node->start() + 1;
        const bool fits =
            shortForm ? value < 0x80 : (count >= 8 || value < (uint64_t{1} << (8 * count)));
        if (!fits)
            VK_THROWF("timestamp token of %zu bytes does not fit: a length of %llu needs more "
                      "length octets than the signature has",
                      tokenLength, static_cast<unsigned long long>(value));
        // Offsets are stored instead of pointers, so the patches stay valid wherever resize leaves
        // the bytes. Because all checks finish first, a throw leaves cms unchanged.
        patches.push_back({offsetOf(node->lengthPosition()), count, value});
    }

    cms.resize(cmsSize + growth);
    uint8_t* out = cms.mutableData();
    // The attribute has three nested headers of four octets each, plus the 13-octet identifier,
    // which makes 25. The inner lengths are tokenLength, tokenLength + 17 (4 + 13 + tokenLength)
    // and tokenLength + 21 (4 + tokenLength + 17).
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
        // Writes big-endian into the existing length octets. For example, count 2 with value
        // 0x1234 gives at[0] = 0x12 and at[1] = 0x34.
        for (int i = patch.count - 1; i >= 0; --i) {
            at[i] = static_cast<uint8_t>(patch.value >> (8 * (patch.count - 1 - i)));
        }
    }
}

} // namespace pdflib
