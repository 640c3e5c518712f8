/*
 * Tests Signature and the signing helpers around it. The first part needs no key: the digest
 * algorithm and stored PIN read from the registry under a home directory of each test's own, the
 * defaults of a new Signature, the DER layout of encoded revocation data, the checks and digest of
 * the two byte ranges, and the refusal to sign without a certificate. The second part signs with a
 * shared test PKI and a local timestamp server. It checks the resulting CMS with openssl, with the
 * project's own ASN.1 reader and, for a real PDF, with pdfsig and mutool when they are installed.
 * It also checks what the size cache records under the certificate thumbprint and the timestamp
 * URL.
 */
#include "pdflib/crypto/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"
#include "platform/registry.h"
#include "support/cryptotest.h"

using pdflib::Ex;
using pdflib::Signature;

namespace {

// The settings key the tests write to: hashAlgo, ssp and certSizeCache values.
constexpr char kKey[] = "Software\\Vellumkeep";

// Turns each pair of hex digits into a byte; a trailing odd digit is dropped, and a non-hex pair
// makes std::stoi throw.
std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Every test gets an empty Vellumkeep home of its own.
class SignatureSettingsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so m_home exists before m_env takes its path.
    SignatureSettingsTest() : m_home("vk-sig"), m_env("VELLUMKEEP_HOME", m_home.str()) {}
    vktest::TempDir m_home;
    vktest::ScopedEnv m_env;
};

TEST_F(SignatureSettingsTest, DigestAlgorithmFromTheRegistry) {
    struct Case {
        const char* value; // nullptr: no value at all
        const char* oid;
    };
    const Case cases[] = {
        {nullptr, pdflib::kOidSha256}, // the default is SHA-256
        {"", pdflib::kOidSha256},
        {"sha256", pdflib::kOidSha256},
        {"SHA256", pdflib::kOidSha256},
        {"sha1", pdflib::kOidSha1},
        {"Sha1", pdflib::kOidSha1},
        {"md5", pdflib::kOidSha1}, // any other text keeps the old choice
    };
    // Each case writes or deletes the value itself before reading, so no case depends on the one
    // before it.
    for (const Case& c : cases) {
        if (c.value)
            ASSERT_TRUE(platform::registryWriteString(kKey, "hashAlgo", c.value));
        else
            ASSERT_TRUE(platform::registryDeleteValue(kKey, "hashAlgo"));
        EXPECT_EQ(pdflib::readDigestAlgorithm(), c.oid) << (c.value ? c.value : "(none)");
        // A signature reads no settings itself: it signs with SHA-256 unless told otherwise.
        Signature signature;
        // Even with "sha1" stored, a new Signature holds the SHA-256 OID; callers copy
        // readDigestAlgorithm() into it, as makeSignature does below.
        EXPECT_EQ(signature.digestAlgorithm, pdflib::kOidSha256);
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
    // signingTime is taken from the clock when the Signature is constructed, so it lies within a
    // few seconds of now.
    EXPECT_NEAR(signature.signingTime, static_cast<int32_t>(std::time(nullptr)), 5);
}

TEST_F(SignatureSettingsTest, StoredPin) {
    // Expected values enciphered independently with `openssl enc -rc4`.
    EXPECT_EQ(pdflib::decodeStoredPin("2c089cc5a69d3c0c"), "1234");
    // Hex digits are accepted in either case.
    EXPECT_EQ(pdflib::decodeStoredPin("2C089CC5A69D3C0C"), "1234");
    EXPECT_EQ(pdflib::decodeStoredPin("6d084ac5"), "p\xE4");  // U+00E4 in Windows-1252
    EXPECT_EQ(pdflib::decodeStoredPin("6d084ac5f"), "p\xE4"); // a last odd digit is ignored
    EXPECT_EQ(pdflib::decodeStoredPin(""), "");
    // The fresh home has no ssp value, so the stored PIN reads as empty; once the value is written
    // it is decoded like the strings above.
    EXPECT_EQ(pdflib::readStoredPin(), "");
    ASSERT_TRUE(platform::registryWriteString(kKey, "ssp", "2c089cc5a69d3c0c"));
    EXPECT_EQ(pdflib::readStoredPin(), "1234");
}

// Every length is written in the long form 0x84 plus four octets. Worked for both: the CRLs are 5
// + 2 = 7 bytes, wrapped as 30 84 00000007 (13 bytes), then A0 84 0000000D (19); the OCSP answer
// is 12 bytes, wrapped as 30 84 0000000C (18), then A1 84 00000012 (24); the outer SEQUENCE holds
// 19 + 24 = 43 = 0x2B.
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
    // With no CRLs the [0] part is left out entirely rather than written empty; the outer length
    // becomes 24 = 0x18.
    const auto ocspOnly = pdflib::encodeRevocationData({}, {ocsp});
    EXPECT_EQ(pdflib::hexUpper(ocspOnly), "308400000018"
                                          "A18400000012"
                                          "30840000000C"
                                          "300A0A0100A0053003060100");
    // With no OCSP answers the [1] part is left out: 5 bytes become 11 = 0x0B, then 17 = 0x11.
    const auto crlOnly = pdflib::encodeRevocationData({crl1}, {});
    EXPECT_EQ(pdflib::hexUpper(crlOnly), "308400000011"
                                         "A0840000000B"
                                         "308400000005"
                                         "3003020101");
    // What we write parses back.
    const pdflib::AsnNode parsed(both);
    // Child 0 is [0] and child 1 is [1]; under each, one SEQUENCE holds the list: two CRLs and one
    // OCSP answer.
    EXPECT_EQ(parsed.getChild(0).getChild(0).childCount(), 2u);
    EXPECT_EQ(parsed.getChild(1).getChild(0).childCount(), 1u);
}

// setByteRanges takes the file, then offset and length of the first range, then offset and length
// of the second.
TEST(SignatureRanges, OutsideTheFileIsRefused) {
    const std::vector<uint8_t> file(100, 'x');
    Signature signature;
    signature.setByteRanges(file, 0, 10, 90, 10);
    // The second range points into the file itself rather than into a copy, so the file must
    // outlive the Signature's use of the ranges.
    EXPECT_EQ(signature.firstRange().size(), 10u);
    EXPECT_EQ(signature.secondRange().data(), file.data() + 90);
    // 0 + 100 reaches exactly the end of the file, which is allowed; a second length of 0 gives an
    // empty second range.
    signature.setByteRanges(file, 0, 100, 0, 0);
    EXPECT_TRUE(signature.secondRange().empty());
    // 95 + 10 = 105 runs past the 100-byte file; negative offsets and lengths are refused as well.
    EXPECT_THROW(signature.setByteRanges(file, 0, 10, 95, 10), Ex);
    EXPECT_THROW(signature.setByteRanges(file, -1, 10, 50, 10), Ex);
    EXPECT_THROW(signature.setByteRanges(file, 0, -5, 50, 10), Ex);
}

TEST(SignatureRanges, DigestTextCoversBothRanges) {
    const std::string text = "abc<hole>def";
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Signature signature;
    // "<hole>" covers offsets 3 to 8, so the ranges are "abc" (0, 3) and "def" (9, 3).
    signature.setByteRanges(file, 0, 3, 9, 3);
    // SHA-1 of "abcdef".
    EXPECT_EQ(signature.digestText(), "1F8AC10F23C5B5BC1167BDA84B833E5C057A77D2");
    signature.setByteRanges(file, 0, 3, 0, 0);
    // With an empty second range only "abc" is hashed; this is the same value as the Hasher test's
    // SHA-1 of "abc".
    EXPECT_EQ(signature.digestText(), "A9993E364706816ABA3E25717850C26C9CD0D89D"); // "abc"
}

TEST(SignatureCms, NeedsASelectedCertificate) {
    Signature signature;
    signature.subFilter = pdflib::kSubFilterCms;
    pdflib::MemBuffer result;
    try {
        // FAIL is reached only if sign returns without throwing.
        signature.sign(result);
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "Certificate must be selected first");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Signing with the test PKI: real certificates, keys, OCSP responder and timestamp server.

#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/sizecache.h"
#include "platform/certstore.h"
#include "platform/text.h"
#include "support/minipdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace {

using pdflib::AsnNode;
using pdflib::MemBuffer;

// The first certificate of a PEM file, as a thumbprint string; used both to select the certificate
// and to build size cache keys. Throws when the file holds no certificate.
std::string thumbprintOf(const std::string& pemFile) {
    auto certs = platform::readCertificates(platform::readWholeFile(pemFile));
    if (certs.empty())
        throw std::runtime_error("no certificate in " + pemFile);
    return platform::certificateThumbprint(certs[0].get());
}

// The child of a SET OF attributes whose type is oid (dotted), or null.
const AsnNode* findAttribute(const AsnNode& attributes, const char* oid) {
    // Each attribute is a SEQUENCE of a type OID and a SET of values. The DER of the wanted OID is
    // compared whole with the encoding of each attribute's first child, and the first match wins.
    const auto wanted = pdflib::derOid(oid);
    for (size_t i = 0; i < attributes.childCount(); ++i) {
        const auto type = attributes.getChild(i).getChild(0).encoded();
        if (std::equal(type.begin(), type.end(), wanted.begin(), wanted.end()))
            return &attributes.getChild(i);
    }
    return nullptr;
}

// Each test gets its own home and work directory, while the PKI and the timestamp server are
// shared by all tests of the suite.
class SigningTest : public ::testing::Test {
protected:
    SigningTest()
        : m_home("vk-signing"), m_env("VELLUMKEEP_HOME", m_home.str()), m_work("vk-signing-work") {}

    static vktest::TestPki& pki() { return vktest::TestPki::shared(); }
    // Created on first use with the PKI's root certificate and key, then kept until the suite
    // ends.
    static vktest::TestTsa& tsa() {
        if (!s_tsa)
            s_tsa = std::make_unique<vktest::TestTsa>(pki().cert("root"), pki().key("root"));
        return *s_tsa;
    }
    // Frees the shared timestamp server once every test of the suite has run.
    static void TearDownTestSuite() { s_tsa.reset(); }

    // A store holding the named certificate, its key and chain; the certificate selected
    // (its chain built, revocation checked) and its key acquired.
    void useCertificate(const std::string& name, bool trustRoot = true) {
        // One store directory per certificate name inside the work directory; trustRoot is passed
        // on to fillStore.
        const std::string store = m_work.str("store-" + name);
        pki().fillStore(store, name, trustRoot);
        m_certificate = std::make_unique<pdflib::Certificate>(store);
        m_certificate->selectByThumbprint(platform::utf8ToUtf16(thumbprintOf(pki().cert(name))));
        // Signature borrows the certificate and key through raw pointers, so the fixture owns
        // both, and they must stay alive while the signatures use them.
        m_key = std::make_unique<pdflib::PrivateKey>();
        m_key->aquireCertificatePrivateKey(*m_certificate);
    }

    // A file image with a hole in the middle, signed over the bytes around the hole.
    Signature makeSignature() {
        // The head is 31 bytes and the tail 29, so the file is 31 + 64 + 29 = 124 bytes, and the
        // ranges are (0, 31) and (95, 29), with the 64 zeros left out.
        m_file.clear();
        const std::string head = "%PDF-1.7\nhead of the document\n<";
        const std::string tail = ">\ntail of the document\n%%EOF\n";
        m_file.insert(m_file.end(), head.begin(), head.end());
        m_file.insert(m_file.end(), 64, '0');
        m_file.insert(m_file.end(), tail.begin(), tail.end());
        Signature signature;
        signature.certificate = m_certificate.get();
        signature.key = m_key.get();
        // What the program reads from the settings once per run.
        signature.digestAlgorithm = pdflib::readDigestAlgorithm();
        signature.storedPin = pdflib::readStoredPin();
        // The cache is the fixture's own, so tests can read back the sizes sign stored.
        signature.sizeCache = &m_sizes;
        signature.subFilter = pdflib::kSubFilterCms;
        signature.setByteRanges(m_file, 0, static_cast<int32_t>(head.size()),
                                static_cast<int32_t>(head.size() + 64),
                                static_cast<int32_t>(tail.size()));
        return signature;
    }

    // Writes the CMS and the signed bytes, runs `openssl cms -verify`, returns its output.
    vktest::CommandResult verify(const Signature& signature, std::span<const uint8_t> cms,
                                 const std::string& caFile) {
        // The two ranges joined are exactly the bytes that were signed; the CMS is detached, so
        // they are passed to openssl with -content.
        std::vector<uint8_t> content(signature.firstRange().begin(), signature.firstRange().end());
        content.insert(content.end(), signature.secondRange().begin(),
                       signature.secondRange().end());
        vktest::writeFileBytes(m_work.str("signed.bin"), content);
        vktest::writeFileBytes(m_work.str("sig.der"), {cms.begin(), cms.end()});
        // -binary keeps openssl from translating line endings in the content; with stderr folded
        // into stdout, the result carries openssl's messages.
        return vktest::runCommand("openssl cms -verify -binary -inform DER -in " +
                                  m_work.str("sig.der") + " -content " + m_work.str("signed.bin") +
                                  " -CAfile " + caFile + " -out /dev/null 2>&1");
    }

    vktest::TempDir m_home;
    vktest::ScopedEnv m_env;
    vktest::TempDir m_work;
    pdflib::SizeCache m_sizes;
    std::unique_ptr<pdflib::Certificate> m_certificate;
    std::unique_ptr<pdflib::PrivateKey> m_key;
    std::vector<uint8_t> m_file;
    static std::unique_ptr<vktest::TestTsa> s_tsa;
};
// Definition of the static server pointer shared by the suite.
std::unique_ptr<vktest::TestTsa> SigningTest::s_tsa;

// Four cases: RSA and EC keys, each with SHA-256 and SHA-1 taken from the hashAlgo setting.
TEST_F(SigningTest, CmsVerifiesWithRevocationDataAndTimestamp) {
    struct Case {
        const char* certificate;
        const char* hashAlgo;
        const char* digestOid;
        const char* signatureOid;
    };
    const Case cases[] = {
        {"signer", "sha256", "sha256", "rsaEncryption"},
        {"signer", "sha1", "sha1", "rsaEncryption"},
        {"signer-ec", "SHA256", "sha256", "ecdsa-with-SHA256"},
        {"signer-ec", "sha1", "sha1", "ecdsa-with-SHA1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.hashAlgo);
        // makeSignature reads this value through readDigestAlgorithm; "SHA256" in upper case also
        // checks that the value is read regardless of case.
        ASSERT_TRUE(platform::registryWriteString(kKey, "hashAlgo", c.hashAlgo));
        // Both the stored and the in-memory size cache are emptied, so the sizes looked up at the
        // end come from this case's signing alone.
        ASSERT_TRUE(platform::registryDeleteValue(kKey, "certSizeCache"));
        m_sizes.resetForTesting();
        useCertificate(c.certificate);
        Signature signature = makeSignature();
        signature.timestampServers = tsa().url();
        MemBuffer result;
        signature.sign(result);
        ASSERT_GT(result.size(), 0);
        // A CMS result does not own its bytes; the raw subfilter test below expects the opposite.
        EXPECT_FALSE(result.ownsData());

        const auto verified = verify(signature, result.bytes(), pki().cert("root"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("CMS Verification successful"), std::string::npos)
            << verified.output;

        // The signed attributes are exactly content type, message digest and revocation data.
        const auto printed = vktest::runCommand("openssl cms -cmsout -print -inform DER -in " +
                                                m_work.str("sig.der") + " 2>&1");
        ASSERT_EQ(printed.exitCode, 0) << printed.output;
        const std::string& text = printed.output;
        // The attribute block is the text between "signedAttrs:" and the next
        // "signatureAlgorithm:"; each attribute prints one "object:" line, so counting those lines
        // counts the attributes.
        const size_t signedAttrs = text.find("signedAttrs:");
        const size_t sigAlg = text.find("signatureAlgorithm:", signedAttrs);
        ASSERT_NE(signedAttrs, std::string::npos) << text;
        const std::string attrs = text.substr(signedAttrs, sigAlg - signedAttrs);
        size_t objects = 0;
        for (size_t at = attrs.find("object:"); at != std::string::npos;
             at = attrs.find("object:", at + 1))
            ++objects;
        EXPECT_EQ(objects, 3u) << attrs;
        EXPECT_NE(attrs.find("object: contentType"), std::string::npos) << attrs;
        EXPECT_NE(attrs.find("object: messageDigest"), std::string::npos) << attrs;
        EXPECT_NE(attrs.find("(1.2.840.113583.1.1.8)"), std::string::npos) << attrs;
        // Each case's digest and signature algorithms must appear by their openssl names.
        EXPECT_NE(text.find("algorithm: " + std::string(c.digestOid)), std::string::npos);
        EXPECT_NE(text.find("algorithm: " + std::string(c.signatureOid)), std::string::npos);
        EXPECT_NE(text.find("object: id-smime-aa-timeStampToken"), std::string::npos);

        // Our reader sees the same layout: signerInfos fifth, the SignerInfo last.
        const AsnNode root(result.bytes());
        EXPECT_EQ(root.encodedLength(), static_cast<size_t>(result.size()));
        const AsnNode& signedData = root.getChild(1).getChild(0);
        // SignedData: version, digest algorithms, encapsulated content, certificates and signer
        // infos, with no CRL field.
        ASSERT_EQ(signedData.childCount(), 5u);
        EXPECT_EQ(signedData.getChild(3).childCount(), 3u); // signer, intermediate, root
        const AsnNode& signerInfo = signedData.getChild(4).getChild(0);
        // SignerInfo: version, signer id, digest algorithm, signed attributes (3), signature
        // algorithm, signature value (5) and unsigned attributes (6).
        ASSERT_EQ(signerInfo.childCount(), 7u);

        // The revocation attribute holds the responder's answer for the signer.
        const AsnNode* revocation =
            findAttribute(signerInfo.getChild(3), pdflib::kOidRevocationAttribute);
        ASSERT_NE(revocation, nullptr);
        // The attribute's value SET holds the revocation structure; its last child is the [1] OCSP
        // list, placed after the [0] CRL list when both are present, as in encodeRevocationData.
        const AsnNode& archival = revocation->getChild(1).getChild(0);
        const AsnNode& ocspList = archival.getChild(archival.childCount() - 1);
        EXPECT_EQ(ocspList.tag(), 0xA1);
        // Inside [1] sits the SEQUENCE of answers; child 0 is the first OCSP response.
        const auto ocsp = ocspList.getChild(0).getChild(0).encoded();
        vktest::writeFileBytes(m_work.str("ocsp.der"), {ocsp.begin(), ocsp.end()});
        const auto parsed = vktest::runCommand("openssl ocsp -respin " + m_work.str("ocsp.der") +
                                               " -resp_text -noverify 2>&1");
        EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
        EXPECT_NE(parsed.output.find("Response Status: successful"), std::string::npos)
            << parsed.output;
        EXPECT_NE(parsed.output.find("Cert Status: good"), std::string::npos) << parsed.output;

        // The timestamp token covers the signature value.
        const auto value = signerInfo.getChild(5).contentBytes();
        vktest::writeFileBytes(m_work.str("value.bin"), {value.begin(), value.end()});
        const AsnNode& unsignedAttrs = signerInfo.getChild(6);
        EXPECT_EQ(unsignedAttrs.tag(), 0xA1);
        // The unsigned attributes [1], then the first attribute, its value SET, and the token
        // inside it.
        const auto token = unsignedAttrs.getChild(0).getChild(1).getChild(0).encoded();
        vktest::writeFileBytes(m_work.str("token.der"), {token.begin(), token.end()});
        // -data makes openssl hash value.bin and compare that hash with the token's imprint, using
        // the timestamp server's CA and chain.
        const auto ts =
            vktest::runCommand("openssl ts -verify -data " + m_work.str("value.bin") + " -in " +
                               m_work.str("token.der") + " -token_in -CAfile " + tsa().caFile() +
                               " -untrusted " + tsa().chainFile() + " 2>&1");
        EXPECT_NE(ts.output.find("Verification: OK"), std::string::npos) << ts.output;

        // Both sizes went into the size cache.
        auto& cache = m_sizes;
        // The signer's entry is its thumbprint with "-1" when revocation data went into the CMS;
        // below, "-0" is used without it and "-E" for CAdES. The stored value equals the size of
        // the result.
        EXPECT_EQ(cache.lookup(thumbprintOf(pki().cert(c.certificate)) + "-1"), result.size());
        // value_or(0) turns a missing entry into a failed comparison; the size stored for the
        // server is larger than the token alone.
        EXPECT_GT(cache.lookup(tsa().url()).value_or(0), static_cast<int>(token.size()));
    }
}

TEST_F(SigningTest, WithoutRevocationOrTimestampOnlyTwoAttributes) {
    useCertificate("signer");
    Signature signature = makeSignature();
    signature.embedRevocation = false;
    signature.timestampWanted = false;
    // timestampWanted is off, so this unreachable address is never contacted and signing still
    // succeeds.
    signature.timestampServers = "http://127.0.0.1:1/"; // not asked
    MemBuffer result;
    signature.sign(result);
    const auto verified = verify(signature, result.bytes(), pki().cert("root"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    const AsnNode root(result.bytes());
    const AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    // Without a token there is no unsigned attribute field, so the SignerInfo has 6 children
    // rather than 7.
    ASSERT_EQ(signerInfo.childCount(), 6u); // no unsigned attributes
    // Without revocation data only content type and message digest are signed.
    EXPECT_EQ(signerInfo.getChild(3).childCount(), 2u);
    EXPECT_EQ(m_sizes.lookup(thumbprintOf(pki().cert("signer")) + "-0"), result.size());

    // One range only (second length 0).
    signature.setByteRanges(m_file, 0, 40, 0, 0);
    signature.sign(result);
    const auto single = verify(signature, result.bytes(), pki().cert("root"));
    EXPECT_EQ(single.exitCode, 0) << single.output;
}

// A chain of one has nothing to check for revocation, so signing goes on without the revocation
// attribute even though embedRevocation is left on.
TEST_F(SigningTest, SelfSignedSignerWithoutRevocationDataStillSigns) {
    useCertificate("selfsigned");
    ASSERT_EQ(m_certificate->chainCount(), 1u);
    Signature signature = makeSignature();
    MemBuffer result;
    signature.sign(result);
    // The self-signed certificate is its own CA file.
    const auto verified = verify(signature, result.bytes(), pki().cert("selfsigned"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    const AsnNode root(result.bytes());
    const AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    EXPECT_EQ(signerInfo.getChild(3).childCount(), 2u);
}

// With a chain of three, missing revocation data is an error while embedRevocation is on; the
// message starts with the fixed advice and then gives the reason.
TEST_F(SigningTest, ChainOfThreeWithoutRevocationDataFails) {
    const std::string prefix = "Unable to obtain revocation data. Perhaps try unchecking 'Embed "
                               "Revocation Status' (on the command line: /embed-revocation n) "
                               "and try again or contact your certificate provider.\nReason: ";
    struct Case {
        const char* certificate;
        bool checkRevocation;
        const char* reason;
    };
    const Case cases[] = {
        // Revocation was not checked: nothing to embed.
        {"signer", false, "No revocation data found."},
        // The responder does not answer: the chain's status forbids signing.
        {"down", true, "CertVerifyCertificateChainPolicy invalid policy status 80092013"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        useCertificate(c.certificate);
        // The chain is built again without revocation checks, so no revocation data is collected
        // for the chain.
        if (!c.checkRevocation) {
            pdflib::ChainOptions options;
            options.checkRevocation = false;
            m_certificate->setChainOptions(options);
            m_certificate->buildChain();
        }
        // Both cases must have the full chain of three, unlike the self-signed case, so the error
        // comes from missing data and not from the chain's length.
        ASSERT_EQ(m_certificate->chainCount(), 3u);
        Signature signature = makeSignature();
        MemBuffer result;
        try {
            signature.sign(result);
            ADD_FAILURE() << "signed without revocation data";
        } catch (const Ex& ex) {
            // The reason, then (for a policy status) what it means and what to do.
            EXPECT_EQ(ex.message().rfind(prefix + c.reason, 0), 0u) << ex.message();
            if (c.checkRevocation) {
                EXPECT_NE(ex.message().find("\nThe certificate's revocation server could not be "
                                            "reached (http://127.0.0.1:"),
                          std::string::npos)
                    << ex.message();
            }
        }
        // Without the revocation data it signs.
        signature.embedRevocation = false;
        // The Signature stays usable after a failed sign.
        signature.sign(result);
        EXPECT_GT(result.size(), 0);
    }
}

TEST_F(SigningTest, OnlyTheEvidenceThereIsGoesIn) {
    // No revocation address on the signer: only the intermediate's CRL is embedded.
    useCertificate("norev");
    Signature signature = makeSignature();
    MemBuffer result;
    signature.sign(result);
    const AsnNode root(result.bytes());
    const AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    const AsnNode* revocation =
        findAttribute(signerInfo.getChild(3), pdflib::kOidRevocationAttribute);
    ASSERT_NE(revocation, nullptr);
    const AsnNode& archival = revocation->getChild(1).getChild(0);
    // Only the [0] CRL list is present; with no OCSP answer, no [1] is written.
    ASSERT_EQ(archival.childCount(), 1u);
    EXPECT_EQ(archival.getChild(0).tag(), 0xA0); // CRLs only
    const auto crl = archival.getChild(0).getChild(0).getChild(0).encoded();
    const auto expected = platform::readWholeFile(pki().dir() + "/root.crl");
    EXPECT_TRUE(std::equal(crl.begin(), crl.end(), expected.begin(), expected.end()));
}

TEST_F(SigningTest, FailingTimestampServerFailsTheSignature) {
    useCertificate("signer");
    Signature signature = makeSignature();
    signature.embedRevocation = false;
    // The message checked below shows that a bad answer from the server makes signing fail rather
    // than going on without a token.
    signature.timestampServers = tsa().url("status2");
    MemBuffer result;
    try {
        signature.sign(result);
        FAIL();
    } catch (const Ex& ex) {
        EXPECT_NE(ex.message().find("Timestamping failed, invalid response from server"),
                  std::string::npos)
            << ex.message();
    }
}

TEST_F(SigningTest, CertificateTimestampAddressReplacesTheList) {
    useCertificate("signer");
    // The signer certificate carries a timestamp address, which is the PKI's address.
    ASSERT_EQ(m_certificate->getTimestampUrl(), pki().timestampUrl());
    Signature signature = makeSignature();
    signature.embedRevocation = false;
    signature.timestampServers = tsa().url();
    // With this flag the certificate's address takes the place of timestampServers: the error
    // names that address in brackets, and the list's working server is never named.
    signature.useCertificateTimestampUrl = true;
    MemBuffer result;
    try {
        signature.sign(result);
        ADD_FAILURE() << "the test PKI's server has no timestamp service";
    } catch (const Ex& ex) {
        EXPECT_NE(ex.message().find("[" + pki().timestampUrl() + "]"), std::string::npos)
            << ex.message();
        EXPECT_EQ(ex.message().find(tsa().url()), std::string::npos) << ex.message();
    }
}

// A small PDF with a signature field, signed the way the signature field does it: the
// hole of /Contents left out of the two ranges, the CMS written into it as hex.
TEST_F(SigningTest, PdfValidatorsAcceptTheSignature) {
    // The test is skipped rather than failed when the PDF tools are missing.
    if (vktest::runCommand("command -v pdfsig && command -v certutil").exitCode != 0)
        GTEST_SKIP() << "pdfsig or certutil not installed";
    useCertificate("signer");
    // 32768 hex digits of room, so the CMS may take up to 16384 bytes.
    const size_t holeChars = 2 * 16384;
    // Object 5 carries three ByteRange placeholders of ten '#' each and a /Contents hole of hex
    // zeros.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /FT /Sig /Rect [0 0 0 0] /F 132 /P 3 0 R /T (Sig1) "
        "/V 5 0 R >>",
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /M "
        "(D:20261212120000Z) /ByteRange [0 ########## ########## ##########] /Contents <" +
            std::string(holeChars, '0') + "> >>",
    };
    std::string pdf = vktest::buildPdf(objects, "/Root 1 0 R", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");

    // "/Contents <" is 11 characters, so +10 lands on '<'. The hole runs from '<' to just past
    // '>', and both brackets are outside the signed ranges.
    const size_t holeStart = pdf.find("/Contents <") + 10;
    const size_t holeEnd = holeStart + holeChars + 2;
    char range[40];
    // Each number is padded to ten characters, giving 10 + 1 + 10 + 1 + 10 = 32 characters, the
    // same as the placeholder, so no offset in the file moves when it is replaced.
    std::snprintf(range, sizeof range, "%-10zu %-10zu %-10zu", holeStart, holeEnd,
                  pdf.size() - holeEnd);
    // The first "##########" begins the three placeholders; the first range's start of 0 is
    // already written literally.
    pdf.replace(pdf.find("##########"), 32, range);

    m_file.assign(pdf.begin(), pdf.end());
    Signature signature;
    signature.certificate = m_certificate.get();
    signature.key = m_key.get();
    signature.subFilter = pdflib::kSubFilterCms;
    signature.timestampServers = tsa().url();
    signature.setByteRanges(m_file, 0, static_cast<int32_t>(holeStart),
                            static_cast<int32_t>(holeEnd),
                            static_cast<int32_t>(pdf.size() - holeEnd));
    MemBuffer result;
    signature.sign(result);
    const std::string hexText = pdflib::hexUpper(result.bytes());
    ASSERT_LE(hexText.size(), holeChars);
    // The hex goes in just after '<'; the zeros after it stay as padding up to '>'.
    std::copy(hexText.begin(), hexText.end(),
              m_file.begin() + static_cast<ptrdiff_t>(holeStart + 1));
    const std::string pdfFile = m_work.str("signed.pdf");
    vktest::writeFileBytes(pdfFile, m_file);

    const std::string db = m_work.str("nssdb");
    std::filesystem::create_directories(db);
    // A new NSS database with an empty password, with the PKI's root added as a trusted CA.
    const auto setup = vktest::runCommand("certutil -N -d sql:" + db +
                                          " --empty-password 2>&1 && certutil -A -d sql:" + db +
                                          " -n root -t CT,C,C -i " + pki().cert("root") + " 2>&1");
    ASSERT_EQ(setup.exitCode, 0) << setup.output;
    const auto checked =
        vktest::runCommand("pdfsig -nssdir sql:" + db + " -no-ocsp " + pdfFile + " 2>&1");
    EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Certificate is Trusted."), std::string::npos) << checked.output;
    // The two ranges together cover the whole file apart from the hole.
    EXPECT_NE(checked.output.find("Total document signed"), std::string::npos) << checked.output;

    if (vktest::runCommand("command -v mutool").exitCode == 0) {
        const auto mutool = vktest::runCommand("mutool sign -v " + pdfFile + " 2>&1");
        EXPECT_NE(mutool.output.find("The document is unchanged since signing."), std::string::npos)
            << mutool.output;
    }

    // A byte changed inside the signed range is noticed.
    m_file[pdf.find("[0 0 200 200]") + 5] = '3';
    vktest::writeFileBytes(pdfFile, m_file);
    const auto tampered =
        vktest::runCommand("pdfsig -nssdir sql:" + db + " -no-ocsp " + pdfFile + " 2>&1");
    EXPECT_NE(tampered.output.find("Digest Mismatch."), std::string::npos) << tampered.output;
}

TEST_F(SigningTest, RawSignatureForOtherSubfilters) {
    useCertificate("signer");
    Signature signature = makeSignature();
    signature.subFilter = "/adbe.x509.rsa_sha1";
    MemBuffer result;
    signature.sign(result);
    // Unlike a CMS result, the raw blob is owned by the buffer.
    EXPECT_TRUE(result.ownsData());
    ASSERT_EQ(result.size(), 4 + 256); // RSA 2048 in an OCTET STRING
    // 0x82 0x01 0x00: the 256-byte signature needs a two-octet length.
    EXPECT_EQ(pdflib::hexUpper(result.bytes().first(4)), "04820100");
    // The blob is a PKCS#1 v1.5 signature over SHA-1 of the ranges.
    const auto sig = result.bytes().subspan(4);
    vktest::writeFileBytes(m_work.str("raw.sig"), {sig.begin(), sig.end()});
    std::vector<uint8_t> content(signature.firstRange().begin(), signature.firstRange().end());
    content.insert(content.end(), signature.secondRange().begin(), signature.secondRange().end());
    vktest::writeFileBytes(m_work.str("content.bin"), content);
    // The check uses -sha1, so the raw signature is over SHA-1 of the ranges, whatever
    // digestAlgorithm holds.
    const auto checked = vktest::runCommand(
        "openssl x509 -in " + pki().cert("signer") + " -pubkey -noout > " + m_work.str("pub.pem") +
        " && openssl dgst -sha1 -verify " + m_work.str("pub.pem") + " -signature " +
        m_work.str("raw.sig") + " " + m_work.str("content.bin") + " 2>&1");
    EXPECT_NE(checked.output.find("Verified OK"), std::string::npos) << checked.output;
}

TEST_F(SigningTest, CadesSignsTheCertificateInsteadOfTheRevocationData) {
    useCertificate("signer");
    Signature signature = makeSignature();
    signature.subFilter = pdflib::kSubFilterCades;
    signature.digestAlgorithm = pdflib::kOidSha1; // CAdES stays with SHA-256
    signature.embedRevocation = true;             // the data goes into the document instead
    signature.timestampServers = tsa().url();
    MemBuffer result;
    signature.sign(result);
    const auto verified = verify(signature, result.bytes(), pki().cert("root"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    const AsnNode root(result.bytes());
    // DER: the certificates (the chain of three) as a SET OF in ascending order.
    const AsnNode& certificates = root.getChild(1).getChild(0).getChild(3);
    ASSERT_EQ(certificates.childCount(), 3u);
    for (size_t i = 0; i + 1 < certificates.childCount(); ++i)
        EXPECT_TRUE(std::ranges::lexicographical_compare(certificates.getChild(i).encoded(),
                                                         certificates.getChild(i + 1).encoded()));
    const AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    // The SignerInfo's digest algorithm is SHA-256 although SHA-1 was set above.
    EXPECT_TRUE(std::ranges::equal(signerInfo.getChild(2).getChild(0).encoded(),
                                   pdflib::derOid(pdflib::kOidSha256)));
    const AsnNode& attributes = signerInfo.getChild(3);
    // No revocation attribute: the signing certificate attribute takes the third place.
    ASSERT_EQ(attributes.childCount(), 3u);
    EXPECT_NE(findAttribute(attributes, "1.2.840.113549.1.9.3"), nullptr);
    EXPECT_NE(findAttribute(attributes, "1.2.840.113549.1.9.4"), nullptr);
    const AsnNode* ess = findAttribute(attributes, pdflib::kOidSigningCertificateV2);
    ASSERT_NE(ess, nullptr);

    // SigningCertificateV2 { certs { ESSCertIDv2 { certHash, IssuerSerial } } }, the
    // default SHA-256 algorithm left out.
    const AsnNode& certId = ess->getChild(1).getChild(0).getChild(0).getChild(0);
    ASSERT_EQ(certId.childCount(), 2u);
    const auto signerDer = m_certificate->selectedDer();
    // certHash is SHA-256 of the signer's whole DER certificate.
    EXPECT_TRUE(std::ranges::equal(certId.getChild(0).contentBytes(),
                                   pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, signerDer)));
    const AsnNode cert(signerDer);
    const AsnNode& tbs = cert.getChild(0);
    const AsnNode& issuerSerial = certId.getChild(1);
    // IssuerSerial's issuer is GeneralNames holding a directoryName [4]; its Name must equal the
    // issuer field of the certificate's TBS part (child 3), and the serial must equal child 1.
    const AsnNode& directoryName = issuerSerial.getChild(0).getChild(0);
    EXPECT_EQ(directoryName.tag(), 0xA4);
    EXPECT_TRUE(std::ranges::equal(directoryName.getChild(0).encoded(), tbs.getChild(3).encoded()));
    EXPECT_TRUE(std::ranges::equal(issuerSerial.getChild(1).encoded(), tbs.getChild(1).encoded()));

    // The token is kept for the document's validation data; the size has its own entry.
    ASSERT_NE(signature.output(), nullptr);
    EXPECT_FALSE(signature.output()->timestampToken.empty());
    // The token is still put in the unsigned attributes as well, so the SignerInfo keeps 7
    // children.
    EXPECT_EQ(signerInfo.childCount(), 7u);
    // CAdES sizes go under their own "-E" key; nothing is stored under "-1".
    EXPECT_EQ(m_sizes.lookup(thumbprintOf(pki().cert("signer")) + "-E"), result.size());
    EXPECT_EQ(m_sizes.lookup(thumbprintOf(pki().cert("signer")) + "-1"), std::nullopt);
}

} // namespace
