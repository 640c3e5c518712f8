/*
 * Tests the timestamp client in four areas: the exact DER bytes of requests with SHA-1 and SHA-256
 * imprints, the checks on responses fed through setResponseForTesting, in-place insertion of a
 * token into a hand-built CMS buffer, and fetching from a local test TSA over a
 * whitespace-separated server list. The builders below write DER with long-form lengths of a
 * chosen width, so insertion's in-place length rewriting and its refusals can be checked byte for
 * byte. The fetch tests share one TestTsa, and the URL mode passed to it picks a failing or
 * misbehaving answer. The openssl command line serves as an independent reader of requests and
 * tokens.
 */
#include "pdflib/crypto/timestampprotocol.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <memory>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/hasher.h"
#include "support/cryptotest.h"
#include "support/testtsa.h"

using pdflib::AsnNode;
using pdflib::Ex;
using pdflib::MemBuffer;
using pdflib::TimestampClient;

namespace {

// SHA-1 digest of the text's bytes, 20 bytes long, which is the size buildRequest demands.
std::vector<uint8_t> hashOf(const std::string& text) {
    return pdflib::digestOf(pdflib::DigestAlgorithm::Sha1,
                            {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string hex(std::span<const uint8_t> bytes) {
    return pdflib::hexUpper(bytes);
}

// DER header with a long-form length of `octets` octets.
void appendHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length, int octets) {
    out.push_back(tag);
    // 0x80 | octets marks a long-form length whose next `octets` bytes hold the length big-endian;
    // for example, length 3996 with 2 octets gives 82 0F 9C. Only the low `octets` bytes of length
    // are written.
    out.push_back(static_cast<uint8_t>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// A TimeStampResp with status 0 whose token is a SEQUENCE of tokenLength bytes in all.
std::vector<uint8_t> responseWithToken(size_t tokenLength) {
    // SEQUENCE { OCTET STRING }, both with two length octets.
    std::vector<uint8_t> token;
    // Each header here takes 4 bytes, so the SEQUENCE content is tokenLength - 4 and the OCTET
    // STRING inside it is tokenLength - 8. For 4000 the token starts 30 82 0F 9C. tokenLength must
    // be at least 8.
    appendHeader(token, 0x30, tokenLength - 4, 2);
    appendHeader(token, 0x04, tokenLength - 8, 2);
    // Zero-fills the OCTET STRING content so the whole token is exactly tokenLength bytes.
    token.resize(tokenLength, 0x00);
    // PKIStatusInfo SEQUENCE { INTEGER 0 }; the Checks test shows statuses 1 and 2 are refused.
    const uint8_t status[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    std::vector<uint8_t> response;
    // The outer length always uses three octets, which fits every token size used in these tests.
    appendHeader(response, 0x30, sizeof status + token.size(), 3);
    response.insert(response.end(), status, status + sizeof status);
    response.insert(response.end(), token.begin(), token.end());
    return response;
}

// ContentInfo { OID, [0] { SignedData { INTEGER 1, SignerInfos SET { SignerInfo } } } }
// with long-form lengths of `octets` octets everywhere, in a buffer with room to spare.
MemBuffer fakeCms(int octets, size_t spare) {
    // SignerInfo content is INTEGER 1 and a two-byte OCTET STRING, so the [1] attribute that
    // insertToken adds becomes its child 2.
    const std::vector<uint8_t> signerInfoContent = {0x02, 0x01, 0x01, 0x04, 0x02, 0xAB, 0xCD};
    std::vector<uint8_t> signerInfo;
    // Levels are built innermost first so each length is known when its header is written.
    // SignerInfo is the last element at every level, so bytes appended at the buffer's end fall
    // inside all of them.
    appendHeader(signerInfo, 0x30, signerInfoContent.size(), octets);
    signerInfo.insert(signerInfo.end(), signerInfoContent.begin(), signerInfoContent.end());
    std::vector<uint8_t> set;
    appendHeader(set, 0x31, signerInfo.size(), octets);
    set.insert(set.end(), signerInfo.begin(), signerInfo.end());
    std::vector<uint8_t> signedData;
    // The 3 counts the version INTEGER 1 written just below, ahead of the SET.
    appendHeader(signedData, 0x30, 3 + set.size(), octets);
    signedData.insert(signedData.end(), {0x02, 0x01, 0x01});
    signedData.insert(signedData.end(), set.begin(), set.end());
    std::vector<uint8_t> explicit0;
    appendHeader(explicit0, 0xA0, signedData.size(), octets);
    explicit0.insert(explicit0.end(), signedData.begin(), signedData.end());
    // Content-type OID as a complete 11-byte TLV, tag and length included.
    const uint8_t oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> all;
    appendHeader(all, 0x30, sizeof oid + explicit0.size(), octets);
    all.insert(all.end(), oid, oid + sizeof oid);
    all.insert(all.end(), explicit0.begin(), explicit0.end());
    MemBuffer buffer;
    // The reservation is derived from the encoded size plus spare; the insertion cases vary spare
    // to leave either too little or enough room for the token.
    buffer.reset((all.size() + spare) * 2 / 3 + 1);
    // Only the encoded structure is written, so cms.size() marks where insertToken's appended
    // bytes begin.
    buffer.writeBytes(all.data(), static_cast<int64_t>(all.size()));
    return buffer;
}

const AsnNode& signerInfoOf(const AsnNode& root) {
    // ContentInfo child 1 is [0], its child 0 is SignedData, and SignedData's child 1 is the SET
    // because child 0 is the version; the SET's first child is the SignerInfo.
    return root.getChild(1).getChild(0).getChild(1).getChild(0);
}

TEST(TimestampRequest, ExactBytes) {
    const auto hash = hashOf("abc");
    // Layout: version 1, a MessageImprint of algorithm identifier and 20-byte hash, an 8-octet
    // nonce INTEGER, then certReq TRUE. The nonce octets are the two 32-bit arguments in
    // little-endian order: 0x1234 gives 34 12 00 00 and 0x7FFF gives FF 7F 00 00.
    const auto req = TimestampClient::buildRequest(hash, 0x1234, 0x7FFF);
    EXPECT_EQ(hex(req), "3033020101302130090605"
                        "2B0E03021A0500"
                        "0414" +
                            hex(hash) +
                            "0208"
                            "34120000"
                            "FF7F0000"
                            "010101");
}

TEST(TimestampRequest, Sha256ImprintExactBytesAndOpenSslReadsIt) {
    const auto hash = pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, hashOf("abc"));
    // Same layout with a 32-byte imprint, so the outer length grows from 0x33 to 0x43 and the
    // imprint SEQUENCE from 0x21 to 0x31.
    const auto req = TimestampClient::buildSha256Request(hash, 0x1234, 0x7FFF);
    EXPECT_EQ(hex(req), "3043020101303130"
                        "0D060960864801650304020105000420" +
                            hex(hash) +
                            "0208"
                            "34120000"
                            "FF7F0000"
                            "010101");
    vktest::TempDir dir("vk-tsreq");
    vktest::writeFileBytes(dir.str("req.der"), req);
    // openssl ts -query -text parses the request on its own and names the imprint's hash
    // algorithm.
    const auto text = vktest::runCommand("openssl ts -query -in " + dir.str("req.der") + " -text");
    EXPECT_NE(text.output.find("Hash Algorithm: sha256"), std::string::npos) << text.output;
    // The SHA-256 builder refuses a 20-byte hash.
    EXPECT_THROW((void)TimestampClient::buildSha256Request(hashOf("abc"), 1, 1), Ex);
}

TEST(TimestampRequest, NonceIsAlwaysAPositiveMinimalInteger) {
    const auto hash = hashOf("abc");
    // Low bytes 00, 80 and FF are the first octets that need adjusting; 7F does not.
    for (uint32_t nonce1 : {0x0000u, 0x0100u, 0x0080u, 0x00FFu, 0x7FFFu, 0x007Fu}) {
        const auto req = TimestampClient::buildRequest(hash, nonce1, 0);
        // Offset 42 is the first nonce octet: 2 outer header bytes, 3 for the version, 2 + 2 + 7 +
        // 2 for the imprint, algorithm, OID and NULL, 2 + 20 for the hash, and 2 for the nonce
        // header.
        const uint8_t first = req[42];
        // The first octet must lie in 01..7F: a zero would make the INTEGER non-minimal, and a set
        // top bit would make it negative.
        EXPECT_GE(first, 0x01) << nonce1;
        EXPECT_LT(first, 0x80) << nonce1;
        // The second octet is nonce1's high byte, passed through unchanged; every listed value
        // keeps it below 0x80.
        EXPECT_EQ(req[43], (nonce1 >> 8) & 0x7F) << nonce1;
        EXPECT_EQ(req[44], 0);
        EXPECT_EQ(req[45], 0);
        AsnNode parsed(req);
        // The nonce stays 8 content octets whatever its first byte was.
        EXPECT_EQ(parsed.getChild(2).contentLength(), 8u);
    }
}

// The request fetch sends carries the eight random octets as they are, but for a first octet
// that would make the INTEGER negative or not minimal; both imprint sizes.
TEST(TimestampRequest, RandomNonceIsSentAsAPositiveMinimalInteger) {
    struct Case {
        uint8_t first;
        uint8_t sent;
    };
    // Each first octet and what is sent instead: 00 and 80 become 01, FF becomes 7F, and others
    // pass unchanged.
    const Case cases[] = {{0x00, 0x01}, {0x80, 0x01}, {0xFF, 0x7F}, {0x42, 0x42}, {0x01, 0x01}};
    const auto sha1 = hashOf("abc");
    const auto sha256 = pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, sha1);
    for (const Case& c : cases) {
        for (const auto& hash : {sha1, sha256}) {
            std::array<uint8_t, 8> nonce = {c.first, 0x00, 0xFF, 0x80, 4, 5, 6, 7};
            // buildRequestWithNonce rewrites nonce[0] in place, so afterwards the caller's array
            // holds exactly the octets sent.
            const auto req = TimestampClient::buildRequestWithNonce(hash, nonce);
            EXPECT_EQ(nonce[0], c.sent);
            const AsnNode parsed(req);
            // The parsed length covers the whole request, so nothing follows it.
            ASSERT_EQ(parsed.encodedLength(), req.size());
            const AsnNode& sent = parsed.getChild(2);
            ASSERT_EQ(sent.tag(), 0x02);
            const auto octets = sent.contentBytes();
            EXPECT_TRUE(std::equal(octets.begin(), octets.end(), nonce.begin(), nonce.end()))
                << int(c.first);
            // The imprint OCTET STRING is 20 or 32 bytes, matching the hash that was given.
            EXPECT_EQ(parsed.getChild(1).getChild(1).contentLength(), hash.size());
        }
    }
}

TEST(TimestampRequest, HashMustBeTwentyBytes) {
    const std::vector<uint8_t> shortHash(19, 0x11);
    try {
        (void)TimestampClient::buildRequest(shortHash, 1, 1);
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "expecting 20 byte hash");
    }
    // The constructor accepts the short hash. fetch then throws the hash message rather than a
    // connection error from the unreachable port 1.
    TimestampClient client(shortHash);
    try {
        client.fetch("http://127.0.0.1:1/");
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "expecting 20 byte hash");
    }
}

TEST(TimestampResponse, Checks) {
    struct Case {
        const char* name;
        std::vector<uint8_t> response;
        const char* message;
    };
    // Each response makes setResponseForTesting throw the given message. In "truncated", 30 82 FF
    // FF claims 65535 content bytes but only one follows. "status 1" is refused even though a
    // second element follows the status.
    const Case cases[] = {
        {"empty sequence", {0x30, 0x00}, "invalid timestamp response 1"},
        {"empty status", {0x30, 0x02, 0x30, 0x00}, "invalid timestamp response 2"},
        {"status 2",
         {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02},
         "Timestamping failed, invalid response from server"},
        {"status 1",
         {0x30, 0x09, 0x30, 0x03, 0x02, 0x01, 0x01, 0x30, 0x02, 0x05, 0x00},
         "Timestamping failed, invalid response from server"},
        {"no token",
         {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00},
         "invalid timestamp response, expecting timeStampToken"},
        {"status not an integer",
         {0x30, 0x05, 0x30, 0x03, 0x04, 0x01, 0x00},
         "ASN.1 error: expected integer"},
        {"truncated", {0x30, 0x82, 0xFF, 0xFF, 0x30}, "invalid length"},
    };
    for (const Case& c : cases) {
        TimestampClient client(hashOf("x"));
        try {
            client.setResponseForTesting(c.response);
            ADD_FAILURE() << c.name;
        } catch (const Ex& ex) {
            EXPECT_EQ(ex.message(), c.message) << c.name;
        }
        // A failed parse leaves the client without a token.
        EXPECT_TRUE(client.token().empty()) << c.name;
    }
}

TEST(TimestampInsertion, EveryEnclosingLengthGrowsAndTheHeaderIsExact) {
    TimestampClient client(hashOf("x"));
    // A 4000-byte token goes into a CMS whose lengths all use four octets, with 8000 bytes to
    // spare.
    client.setResponseForTesting(responseWithToken(4000));
    ASSERT_EQ(client.token().size(), 4000u);
    MemBuffer cms = fakeCms(4, 8000);
    const size_t before = static_cast<size_t>(cms.size());
    std::vector<uint32_t> lengths;
    {
        // root reads the buffer's old bytes; the block ends it before the buffer is parsed again.
        AsnNode root(cms.bytes());
        // Content lengths from SignerInfo up to the outermost SEQUENCE, innermost first, for
        // comparison after insertion.
        for (const AsnNode* n = &signerInfoOf(root); n; n = n->parent())
            lengths.push_back(n->contentLength());
        client.insertToken(cms, signerInfoOf(root));
    }
    // The 25 header bytes are [1] A1 82 LL LL, attribute SEQUENCE 30 82 LL LL, a 13-byte OID and
    // SET 31 82 LL LL, all appended at the old end.
    ASSERT_EQ(static_cast<size_t>(cms.size()), before + 25 + 4000);
    // 0x0FB5 = 4021 = 4 + 4017; 0x0FB1 = 4017 = 13 + 4 + 4000; 0x0FA0 = 4000, the token itself.
    EXPECT_EQ(hex(cms.bytes().subspan(before, 25)),
              "A1820FB530820FB1060B2A864886F70D010910020E31820FA0");
    // The token follows unchanged, with the header responseWithToken gave it.
    EXPECT_EQ(hex(cms.bytes().subspan(before + 25, 4)), "30820F9C");
    AsnNode reparsed(cms.bytes());
    EXPECT_EQ(reparsed.encodedLength(), static_cast<size_t>(cms.size()));
    size_t i = 0;
    // Every level from SignerInfo up grows by the same 4025 bytes, rewritten in place within its
    // four-octet length field.
    for (const AsnNode* n = &signerInfoOf(reparsed); n; n = n->parent(), ++i)
        EXPECT_EQ(n->contentLength(), lengths[i] + 25 + 4000) << "level " << i;
    const AsnNode& attribute = signerInfoOf(reparsed).getChild(2);
    EXPECT_EQ(attribute.tag(), 0xA1);
    // The [1] holds the Attribute SEQUENCE; its child 1 is the SET whose only element is the
    // token.
    const auto token = attribute.getChild(0).getChild(1).getChild(0).encoded();
    EXPECT_TRUE(
        std::equal(token.begin(), token.end(), client.token().begin(), client.token().end()));
}

TEST(TimestampInsertion, RefusesWhatCannotBeWrittenInPlace) {
    struct Case {
        const char* name;
        size_t tokenLength;
        int octets;
        size_t spare;
        const char* messageStart;
    };
    // The three refusals: too little spare room in the buffer, one-octet lengths that cannot hold
    // the grown sizes, and a token too big for the two-octet lengths of the inserted headers.
    const Case cases[] = {
        {"no room in the buffer", 200, 4, 100, "signature buffer not large enough"},
        {"one length octet too few", 300, 1, 1000, "timestamp token of 300 bytes does not fit"},
        {"token over 65514 bytes", 65515, 4, 70000, "timestamp token of 65515 bytes is too large"},
    };
    for (const Case& c : cases) {
        TimestampClient client(hashOf("x"));
        client.setResponseForTesting(responseWithToken(c.tokenLength));
        SCOPED_TRACE(c.name);
        MemBuffer cms = fakeCms(c.octets, c.spare);
        const std::vector<uint8_t> original(cms.bytes().begin(), cms.bytes().end());
        AsnNode root(cms.bytes());
        try {
            client.insertToken(cms, signerInfoOf(root));
            ADD_FAILURE() << c.name;
        } catch (const Ex& ex) {
            // rfind(prefix, 0) == 0 checks only that the message begins with the prefix, since
            // detail follows it.
            EXPECT_EQ(ex.message().rfind(c.messageStart, 0), 0u) << c.name << ": " << ex.message();
        }
        // Nothing was written.
        EXPECT_TRUE(
            std::equal(original.begin(), original.end(), cms.bytes().begin(), cms.bytes().end()))
            << c.name;
    }
}

TEST(TimestampInsertion, LargestTokenFits) {
    TimestampClient client(hashOf("x"));
    client.setResponseForTesting(responseWithToken(TimestampClient::kMaxTokenLength));
    MemBuffer cms = fakeCms(4, 70000);
    AsnNode root(cms.bytes());
    client.insertToken(cms, signerInfoOf(root));
    AsnNode reparsed(cms.bytes());
    // A182FFFF means 65535 bytes of [1] content: 21 inner header bytes plus a 65514-byte token,
    // the most a two-octet length holds; 65515 is refused above.
    EXPECT_EQ(hex({signerInfoOf(reparsed).getChild(2).start(), 4}), "A182FFFF");
}

class TimestampFetchTest : public ::testing::Test {
protected:
    // The TSA is created by the suite's first test and shared until TearDownTestSuite drops it, so
    // every fetch test talks to one server.
    void SetUp() override {
        if (!s_tsa)
            s_tsa = std::make_unique<vktest::TestTsa>();
    }
    static void TearDownTestSuite() { s_tsa.reset(); }
    static std::unique_ptr<vktest::TestTsa> s_tsa;
};
std::unique_ptr<vktest::TestTsa> TimestampFetchTest::s_tsa;

TEST_F(TimestampFetchTest, TokenFromTheServerVerifies) {
    const auto hash = hashOf("signature value");
    TimestampClient client(hash);
    client.fetch(s_tsa->url());
    ASSERT_FALSE(client.token().empty());
    // The response wraps the token together with its status, so it is longer than the token.
    EXPECT_GT(client.responseLength(), client.token().size());
    vktest::TempDir dir("vk-ts");
    vktest::writeFileBytes(dir.str("token.der"), {client.token().begin(), client.token().end()});
    // openssl ts -verify checks the token against the hash, trusting the CA file and taking the
    // chain file as untrusted intermediates; 2>&1 captures errors too.
    const auto result = vktest::runCommand(
        "openssl ts -verify -digest " + hex(hash) + " -in " + dir.str("token.der") +
        " -token_in -CAfile " + s_tsa->caFile() + " -untrusted " + s_tsa->chainFile() + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Verification: OK"), std::string::npos) << result.output;
}

TEST_F(TimestampFetchTest, ServerListFailures) {
    const std::string dead = vktest::TestTsa::deadUrl();
    // Text that sits between the server's name and the parse error in a parse failure message.
    const std::string notValid = ".\r\n Signature is not valid.\r\n Error ";
    struct Case {
        const char* name;
        std::string list;
        std::string message; // empty: a token is expected
    };
    // The list is split on whitespace, with leading and trailing blanks tolerated. One good server
    // in it is enough; HTTP errors are reported with empty brackets.
    const Case cases[] = {
        {"server down", dead,
         "Error attempting to get timestamp from server [" + dead +
             "]. Error [Http request failed. "},
        {"HTTP 500", s_tsa->url("http500"),
         "Error attempting to get timestamp from server [" + s_tsa->url("http500") +
             "]. Error [].\r\n"},
        {"status 2", s_tsa->url("status2"),
         "Error parsing timestamp response from server [" + s_tsa->url("status2") + "]" + notValid +
             "Timestamping failed, invalid response from server.\r\n"},
        {"status 1", s_tsa->url("status1"),
         "Error parsing timestamp response from server [" + s_tsa->url("status1") + "]" + notValid +
             "Timestamping failed, invalid response from server.\r\n"},
        {"garbage", s_tsa->url("garbage"),
         "Error parsing timestamp response from server [" + s_tsa->url("garbage") + "]" + notValid +
             "invalid length.\r\n"},
        {"no token", s_tsa->url("notoken"),
         "Error parsing timestamp response from server [" + s_tsa->url("notoken") + "]" + notValid +
             "invalid timestamp response, expecting timeStampToken.\r\n"},
        {"first of two down", "  " + dead + "   " + s_tsa->url() + " ", ""},
        {"first of two answers 500", s_tsa->url("http500") + " " + s_tsa->url(), ""},
        {"first of two sends garbage", s_tsa->url("garbage") + " " + s_tsa->url(), ""},
        {"blank list", "   ", "No timestamp server address given"},
    };
    for (const Case& c : cases) {
        TimestampClient client(hashOf(c.name));
        try {
            client.fetch(c.list);
            EXPECT_TRUE(c.message.empty()) << c.name << ": a token came back";
            EXPECT_FALSE(client.token().empty()) << c.name;
        } catch (const Ex& ex) {
            EXPECT_FALSE(c.message.empty()) << c.name << ": " << ex.message();
            if (!c.message.empty()) {
                EXPECT_EQ(ex.message().rfind(c.message, 0), 0u) << c.name << ": " << ex.message();
            }
        }
    }
}

TEST_F(TimestampFetchTest, EveryFailingServerIsReported) {
    const std::string dead = vktest::TestTsa::deadUrl();
    // Both servers fail, so the message must name each one; find is used instead of a prefix check
    // because either may be asked first.
    const std::string list = dead + " " + s_tsa->url("http500");
    TimestampClient client(hashOf("two"));
    try {
        client.fetch(list);
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_NE(ex.message().find("server [" + dead + "]. Error [Http request failed. "),
                  std::string::npos)
            << ex.message();
        EXPECT_NE(ex.message().find("server [" + s_tsa->url("http500") + "]. Error [].\r\n"),
                  std::string::npos)
            << ex.message();
    }
}

// Answers that fail a check count as a failing server: alone, the fetch fails with the
// reason; listed with a good server, the good server's token is the one taken (whichever
// server the random order asks first).
TEST_F(TimestampFetchTest, AnswersFailingTheChecksCountAsAFailingServer) {
    struct Case {
        const char* mode;
        const char* reason;
    };
    // Each mode makes the test TSA answer in a way one of the client's checks rejects; reason is a
    // fragment of the expected message.
    const Case cases[] = {
        {"otherdigest", "the timestamp token is for another digest"},
        {"othernonce", "the timestamp token's nonce is not the one sent"},
        {"noeku", "signer certificate lacks the critical timeStamping extended key usage"},
        {"noncriticaleku", "signer certificate lacks the critical timeStamping extended key usage"},
        {"oldtime", "seconds away from this computer's clock"},
        {"badsignature", "the timestamp token's signature does not verify"},
        {"trailing", "the timestamp response has 15 bytes after its end"},
        {"endless", "the answer exceeds the limit of 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const auto& hash :
             {hashOf(c.mode), pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, hashOf(c.mode))}) {
            TimestampClient alone(hash);
            try {
                alone.fetch(s_tsa->url(c.mode));
                ADD_FAILURE() << "a token was taken";
            } catch (const Ex& ex) {
                EXPECT_NE(ex.message().find(c.reason), std::string::npos) << ex.message();
                EXPECT_NE(ex.message().find("[" + s_tsa->url(c.mode) + "]"), std::string::npos);
            }
            EXPECT_TRUE(alone.token().empty());
        }
        const auto hash = hashOf(c.mode);
        TimestampClient withGood(hash);
        withGood.fetch(s_tsa->url(c.mode) + " " + s_tsa->url());
        ASSERT_FALSE(withGood.token().empty());
        // The expectation gives only the hash and the current time; no nonce is set.
        pdflib::TimestampExpectation any;
        any.hash = hash;
        any.now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_NO_THROW(pdflib::verifyTimestampToken(withGood.token(), any));
        // The accepted response stays under the 1048576-byte limit even in the endless case.
        EXPECT_LT(withGood.responseLength(), size_t{1} << 20);
    }
}

// The checks on their own, on a genuine token: what it must match.
TEST_F(TimestampFetchTest, TokenVerificationMatchesImprintNonceAndTime) {
    const auto hash = hashOf("genuine");
    TimestampClient client(hash);
    client.fetch(s_tsa->url());
    const std::vector<uint8_t> token(client.token().begin(), client.token().end());
    const AsnNode tree(token);
    // The token must be one complete DER element with nothing after it.
    ASSERT_EQ(tree.encodedLength(), token.size());
    pdflib::TimestampExpectation good;
    good.hash = hash;
    good.now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_NO_THROW(pdflib::verifyTimestampToken(token, good));

    const auto otherHash = hashOf("other");
    const uint8_t someNonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        pdflib::TimestampExpectation expected;
        std::vector<uint8_t> token;
        const char* reason;
    };
    // Copies good and lets change alter one field, so each case differs from it in one respect
    // only.
    auto with = [&](auto change) {
        pdflib::TimestampExpectation e = good;
        change(e);
        return e;
    };
    // Adding or dropping a byte breaks the exact length, and both copies are refused as CMS
    // messages.
    std::vector<uint8_t> trailing = token;
    trailing.push_back(0);
    std::vector<uint8_t> truncated(token.begin(), token.end() - 1);
    // An hour either way of now falls outside the clock difference the check accepts.
    const Case cases[] = {
        {"another digest", with([&](auto& e) { e.hash = otherHash; }), token,
         "the timestamp token is for another digest"},
        {"another algorithm", with([&](auto& e) {
             // Static, so this digest outlives the lambda while the case list holds the
             // expectation built from it.
             static const auto sha256 =
                 pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, hashOf("x"));
             e.hash = sha256;
         }),
         token, "the timestamp token's message imprint uses another digest algorithm"},
        {"another nonce", with([&](auto& e) { e.nonce = someNonce; }), token,
         "the timestamp token's nonce is not the one sent"},
        {"an hour later", with([&](auto& e) { e.now += 3600; }), token,
         "seconds away from this computer's clock"},
        {"an hour earlier", with([&](auto& e) { e.now -= 3600; }), token,
         "seconds away from this computer's clock"},
        {"a byte after it", good, trailing, "the timestamp token is not a CMS message"},
        {"a byte short", good, truncated, "the timestamp token is not a CMS message"},
    };
    for (const Case& c : cases) {
        try {
            // Each case must throw, with its reason somewhere in the message.
            pdflib::verifyTimestampToken(c.token, c.expected);
            ADD_FAILURE() << c.name;
        } catch (const Ex& ex) {
            EXPECT_NE(ex.message().find(c.reason), std::string::npos)
                << c.name << ": " << ex.message();
        }
    }
}

} // namespace
