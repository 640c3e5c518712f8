/*
 * Tests signature settings and helpers: the digest algorithm and stored PIN read from the
 * registry, the field values of a new Signature, the DER layout of embedded revocation data, the
 * two byte ranges a signature covers and their digest, and the refusal to sign with the CMS
 * sub-filter before a certificate is chosen. The settings tests run in SignatureSettingsTest,
 * which points VELLUMKEEP_HOME at a fresh temporary directory so that registry writes from one
 * test cannot reach another. The digest setting is checked both through the free read function and
 * through the Signature constructor.
 */
#include "pdflib/signature.h"

#include <gtest/gtest.h>

#include "pdflib/asn1parse.h"
#include "pdflib/ex.h"
#include "platform/registry.h"
#include "support/cryptotest.h"

using pdflib::Ex;
using pdflib::Signature;

namespace {

// Registry key under which the settings tests write their hashAlgo and ssp values.
constexpr char kKey[] = "Software\\Vellumkeep";

// Turns hex text into bytes two digits at a time; a last odd digit is dropped because the loop
// needs both digits of a pair, and a non-hex pair makes std::stoi throw std::invalid_argument.
std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every test gets an empty Vellumkeep home of its own.
class SignatureSettingsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so m_home must stay declared before m_env,
    // whose value is m_home's path.
    SignatureSettingsTest() : m_home("vk-sig"), m_env("VELLUMKEEP_HOME", m_home.str()) {}
    vktest::TempDir m_home;
    vktest::ScopedEnv m_env;
};

TEST_F(SignatureSettingsTest, DigestAlgorithmFromTheRegistry) {
    struct Case {
        const char* value; // nullptr: no value at all
        const char* oid;
    };
    // Matching is case-insensitive for both names, and md5 gives SHA-1, not the SHA-256 default;
    // deleting the value must succeed in the first case, when the fresh home holds none.
    const Case cases[] = {
        {nullptr, pdflib::kOidSha256}, // the default is SHA-256
        {"", pdflib::kOidSha256},
        {"sha256", pdflib::kOidSha256},
        {"SHA256", pdflib::kOidSha256},
        {"sha1", pdflib::kOidSha1},
        {"Sha1", pdflib::kOidSha1},
        {"md5", pdflib::kOidSha1}, // any other text keeps the old choice
    };
    for (const Case& c : cases) {
        if (c.value)
            ASSERT_TRUE(platform::registryWriteString(kKey, "hashAlgo", c.value));
        else
            ASSERT_TRUE(platform::registryDeleteValue(kKey, "hashAlgo"));
        // The streamed text names the failing case, with (none) for the deleted value.
        EXPECT_EQ(pdflib::readDigestAlgorithm(), c.oid) << (c.value ? c.value : "(none)");
        Signature signature;
        // A new Signature picks up the same setting, so its constructor reads the registry too.
        EXPECT_EQ(signature.digestAlgorithm, c.oid);
    }
}

TEST_F(SignatureSettingsTest, Defaults) {
    const Signature signature;
    EXPECT_TRUE(signature.timestampWanted);
    EXPECT_TRUE(signature.embedRevocation);
    EXPECT_FALSE(signature.useCertificateTimestampUrl);
    EXPECT_FALSE(signature.certify);
    EXPECT_EQ(signature.certifyPermission, 1);
    EXPECT_TRUE(signature.timestampServers.empty());
    // signingTime is the construction time in std::time seconds, so it must lie within five
    // seconds of now.
    EXPECT_NEAR(signature.signingTime, static_cast<int32_t>(std::time(nullptr)), 5);
}

TEST_F(SignatureSettingsTest, StoredPin) {
    // Expected values enciphered independently with `openssl enc -rc4`.
    EXPECT_EQ(pdflib::decodeStoredPin("2c089cc5a69d3c0c"), "1234");
    // Upper-case hex digits decode the same as lower-case ones.
    EXPECT_EQ(pdflib::decodeStoredPin("2C089CC5A69D3C0C"), "1234");
    EXPECT_EQ(pdflib::decodeStoredPin("6d084ac5"), "p\xE4");  // U+00E4 in Windows-1252
    EXPECT_EQ(pdflib::decodeStoredPin("6d084ac5f"), "p\xE4"); // a last odd digit is ignored
    EXPECT_EQ(pdflib::decodeStoredPin(""), "");
    // With no ssp value in the fresh home, readStoredPin returns an empty string.
    EXPECT_EQ(pdflib::readStoredPin(), "");
    ASSERT_TRUE(platform::registryWriteString(kKey, "ssp", "2c089cc5a69d3c0c"));
    EXPECT_EQ(pdflib::readStoredPin(), "1234");
}

// Each element gets a four-octet long-form length, 0x84 and four bytes. Worked sizes: crl1 is 5
// bytes and crl2 is 2, so their SEQUENCE holds 7 and takes 13 with its 6-byte header; the [0]
// wrapper holds 13 (0x0D) and takes 19. The 12-byte OCSP response wraps to 18 (0x12) and [1] to
// 24, so the outer SEQUENCE holds 19 + 24 = 43, which is 0x2B.
TEST(RevocationData, LayoutWithFourOctetLengths) {
    const auto crl1 = bytesOf("3003020101");
    const auto crl2 = bytesOf("3000");
    const auto ocsp = bytesOf("300A0A0100A0053003060100");
    const auto both = pdflib::encodeRevocationData({crl1, crl2}, {ocsp});
    EXPECT_EQ(pdflib::hexUpper(both), "30840000002B"
                                      "A0840000000D"
                                      "308400000007"
                                      "3003020101"
                                      "3000"
                                      "A18400000012"
                                      "30840000000C"
                                      "300A0A0100A0053003060100");
    // An empty CRL list leaves out the [0] part entirely, and an empty OCSP list leaves out [1].
    const auto ocspOnly = pdflib::encodeRevocationData({}, {ocsp});
    EXPECT_EQ(pdflib::hexUpper(ocspOnly), "308400000018"
                                          "A18400000012"
                                          "30840000000C"
                                          "300A0A0100A0053003060100");
    const auto crlOnly = pdflib::encodeRevocationData({crl1}, {});
    EXPECT_EQ(pdflib::hexUpper(crlOnly), "308400000011"
                                         "A0840000000B"
                                         "308400000005"
                                         "3003020101");
    // What we write parses back.
    const pdflib::AsnNode parsed(both);
    // Child 0 is the [0] part, whose inner SEQUENCE holds the two CRLs; child 1 is the [1] part
    // with one OCSP response.
    EXPECT_EQ(parsed.getChild(0).getChild(0).childCount(), 2u);
    EXPECT_EQ(parsed.getChild(1).getChild(0).childCount(), 1u);
}

TEST(SignatureRanges, OutsideTheFileIsRefused) {
    const std::vector<uint8_t> file(100, 'x');
    Signature signature;
    // Ranges are start and length pairs; 0 to 10 and 90 to 100 end exactly at the file size and
    // are accepted.
    signature.setByteRanges(file, 0, 10, 90, 10);
    EXPECT_EQ(signature.firstRange().size(), 10u);
    EXPECT_EQ(signature.secondRange().data(), file.data() + 90);
    // A zero-length second range is allowed and yields an empty span.
    signature.setByteRanges(file, 0, 100, 0, 0);
    EXPECT_TRUE(signature.secondRange().empty());
    // 95 + 10 = 105 runs past the end of the 100-byte file, so Ex is thrown, as it is for a
    // negative start or a negative length.
    EXPECT_THROW(signature.setByteRanges(file, 0, 10, 95, 10), Ex);
    EXPECT_THROW(signature.setByteRanges(file, -1, 10, 50, 10), Ex);
    EXPECT_THROW(signature.setByteRanges(file, 0, -5, 50, 10), Ex);
}

TEST(SignatureRanges, DigestTextCoversBothRanges) {
    const std::string text = "abc<hole>def";
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Signature signature;
    // Ranges 0 to 3 and 9 to 12 skip the seven bytes of <hole>, so only abcdef is digested; the
    // digest text is upper-case hex.
    signature.setByteRanges(file, 0, 3, 9, 3);
    // SHA-1 of "abcdef".
    EXPECT_EQ(signature.digestText(), "1F8AC10F23C5B5BC1167BDA84B833E5C057A77D2");
    signature.setByteRanges(file, 0, 3, 0, 0);
    EXPECT_EQ(signature.digestText(), "A9993E364706816ABA3E25717850C26C9CD0D89D"); // "abc"
}

TEST(SignatureCms, NeedsASelectedCertificate) {
    Signature signature;
    signature.subFilter = pdflib::kSubFilterCms;
    pdflib::MemBuffer result;
    try {
        // FAIL is reached only if sign returns instead of throwing.
        signature.sign(result);
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "Certificate must be selected first");
    }
}

} // namespace
