/*
 * Tests Certificate: picking a signing certificate by thumbprint from a folder store with My, CA
 * and Root subfolders, reading its names and extension addresses, and building and judging its
 * chain and revocation evidence against the shared TestPki, which serves OCSP and CRLs. Each case
 * fills a temporary store with fillStore, builds a Certificate on that path, may set ChainOptions,
 * and then calls selectByThumbprint. Selection must come before getName or getThumbprint, and one
 * object can be selected only once. Expected values come from the openssl command line and, once,
 * from python3, so both must be installed.
 */
#include "pdflib/crypto/certificate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "base/ex.h"
#include "platform/syserror.h"
#include "platform/text.h"
#include "support/cryptotest.h"
#include "support/testpki.h"

using pdflib::Certificate;
using pdflib::Ex;
using platform::RevocationOutcome;
using vktest::TestPki;
namespace fs = std::filesystem;

namespace {

// openssl prints a line such as "SHA1 Fingerprint=AB:CD:…". Keeping only the hex digits after the
// first '=' drops the colons and gives 40 upper-case digits for SHA-1 or 32 for MD5. If there is
// no '=', npos + 1 wraps to 0 and every hex digit of the output is kept.
std::string opensslFingerprint(const std::string& certFile, const char* digest) {
    const auto result =
        vktest::runCommand("openssl x509 -noout -fingerprint -" + std::string(digest) + " -in " +
                           vktest::shellQuote(certFile));
    std::string hex;
    const auto eq = result.output.find('=');
    for (size_t i = eq + 1; i < result.output.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(result.output[i])))
            hex += result.output[i];
    return hex;
}

// Revocation checking is switched off so that only selection is exercised, without network
// traffic; an empty result means the certificate was found.
std::string selectError(const fs::path& store, const std::u16string& thumbprint) {
    Certificate cert(store);
    pdflib::ChainOptions options;
    options.checkRevocation = false;
    cert.setChainOptions(options);
    try {
        cert.selectByThumbprint(thumbprint);
        return "";
    } catch (const Ex& e) {
        return e.message();
    }
}

// Certificate takes and returns UTF-16 text, while the expectations here are UTF-8.
std::u16string u16(const std::string& text) {
    return platform::utf8ToUtf16(text);
}

std::string u8(const std::u16string& text) {
    return platform::utf16ToUtf8(text);
}

} // namespace

TEST(Certificate, SelectionByThumbprint) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir store("certstore");
    pki.fillStore(store.str(), "signer");
    const std::string sha1 = opensslFingerprint(pki.cert("signer"), "sha1");
    const std::string md5 = opensslFingerprint(pki.cert("signer"), "md5");
    ASSERT_EQ(sha1.size(), 40u);
    ASSERT_EQ(md5.size(), 32u);
    // SHA-1 of the to-be-signed part: the first element of the certificate's DER.
    const auto der = vktest::runCommand("openssl x509 -outform DER -in " +
                                        vktest::shellQuote(pki.cert("signer")) + " -out " +
                                        vktest::shellQuote(store.str("signer.der")));
    ASSERT_EQ(der.exitCode, 0);
    // The script skips the outer header: h is 2 plus the number of long-form length octets.
    // item(p) returns the end of the element at p for both length forms, and the hash covers that
    // whole first element, header included. For 30 82 03 1A 30 82 02 02, h = 4 and the element
    // ends at 4 + 2 + 2 + 0x202 = 522.
    const std::string script = "import hashlib,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "def item(p):\n"
                               "  n=d[p+1]\n"
                               "  if n<128: return p+2+n\n"
                               "  k=n&127\n"
                               "  return p+2+k+int.from_bytes(d[p+2:p+2+k],'big')\n"
                               "h=2+(d[1]&127 if d[1]>127 else 0)\n"
                               "print(hashlib.sha1(d[h:item(h)]).hexdigest().upper())\n";
    vktest::writeFileText(store.path() / "tbs.py", script);
    const auto tbs = vktest::runCommand("python3 " + vktest::shellQuote(store.str("tbs.py")) + " " +
                                        vktest::shellQuote(store.str("signer.der")));
    ASSERT_EQ(tbs.exitCode, 0) << tbs.output;
    // hexdigest gives 40 digits, made upper-case by the script.
    const std::string signatureHash = tbs.output.substr(0, 40);
    ASSERT_EQ(signatureHash.size(), 40u) << tbs.output;

    // Lower-case and pair-spaced forms of the same SHA-1, used to test case folding and blank
    // handling.
    std::string lower = sha1;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string spaced;
    for (size_t i = 0; i < sha1.size(); i += 2)
        spaced += (i ? " " : "") + sha1.substr(i, 2);

    // On a miss, the message names the store's My subfolder as the place searched.
    const std::string notFound =
        "CertFindCertificateInStore - could not find certificate : "
        "No certificate in the store matches the thumbprint. (0x80092004 / -2146885628)\n"
        "Run VellumkeepCerts /list to see the thumbprints in your store (searched: " +
        (store.path() / "My").string() + ").";
    struct Case {
        const char* name;
        std::string thumbprint;
        bool found;
    };
    // Matching ignores case and an odd last digit. It accepts the MD5 fingerprint and the SHA-1 of
    // the to-be-signed part as well as the SHA-1 of the whole certificate. It does not strip
    // blanks, and 39 digits or an empty string match nothing.
    const Case cases[] = {
        {"upper case", sha1, true},
        {"lower case", lower, true},
        {"odd length: last character ignored", sha1 + "7", true},
        {"MD5", md5, true},
        {"signature hash", signatureHash, true},
        {"blanks between pairs", spaced, false},
        {"one character short", sha1.substr(0, 39), false},
        {"unknown", std::string(40, '0'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selectError(store.path(), u16(c.thumbprint)), c.found ? "" : notFound)
            << "case " << c.name;
    }

    // getName and getThumbprint both throw before selection. After a lower-case selection the
    // thumbprint comes back as the upper-case SHA-1, and a second selection throws.
    Certificate cert(store.path());
    pdflib::ChainOptions options;
    options.checkRevocation = false;
    cert.setChainOptions(options);
    try {
        (void)cert.getName();
        FAIL() << "getName before selection";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Must select certificate before calling getName()");
    }
    EXPECT_THROW((void)cert.getThumbprint(), Ex);
    cert.selectByThumbprint(u16(lower));
    EXPECT_EQ(u8(cert.getThumbprint()), sha1);
    try {
        cert.selectByThumbprint(u16(sha1));
        FAIL() << "second selection";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Signature object cannot be re used.  Delete it first");
    }
}

TEST(Certificate, NamesAndAddresses) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir store("certstore");
    pki.fillStore(store.str(), "signer");
    // Certificates with other subjects, made here.
    struct NameCase {
        const char* subject;
        const char* extraArgs;
        const char* name;
        const char* dn;
    };
    // Per these cases, getName takes CN, else OU, else O, else the e-mail address. The DN lists
    // attributes in reverse of the subject order, with labels such as E, S, G, T, SERIALNUMBER and
    // STREET. An attribute without a label appears as OID.x=value, members of a multi-valued RDN
    // are joined by " + ", and values with commas appear unquoted.
    const NameCase names[] = {
        {"/C=DE/O=Org/OU=Unit/CN=Common", "", "Common", "CN=Common, OU=Unit, O=Org, C=DE"},
        {"/C=DE/O=Org/OU=Unit", "", "Unit", "OU=Unit, O=Org, C=DE"},
        {"/C=DE/O=Org, Inc.", "", "Org, Inc.", "O=Org, Inc., C=DE"},
        {"/C=DE/emailAddress=a@b.test", "", "a@b.test", "E=a@b.test, C=DE"},
        {"/DC=test/DC=vk/ST=Bayern/L=M\xC3\xBCnchen/street=Hauptstr 1/CN=J\xC3\xBCrgen/"
         "serialNumber=42/GN=Ann/SN=Lee/title=Dr",
         "",
         "J\xC3\xBC"
         "rgen",
         "T=Dr, SN=Lee, G=Ann, SERIALNUMBER=42, CN=J\xC3\xBCrgen, STREET=Hauptstr 1, "
         "L=M\xC3\xBCnchen, S=Bayern, DC=vk, DC=test"},
        {"/C=DE/O=Org/CN=Multi+OU=Valued", "-multivalue-rdn", "Multi",
         "CN=Multi + OU=Valued, O=Org, C=DE"},
        {"/C=DE/postalCode=12345/O=Org", "", "Org", "O=Org, OID.2.5.4.17=12345, C=DE"},
    };
    // index runs across both loops, so each generated file gets a distinct name.
    int index = 0;
    for (const auto& c : names) {
        // Files are written into My, the folder that selection searches.
        const std::string file = store.str("My/extra" + std::to_string(index++) + ".pem");
        // Each certificate gets a throwaway P-256 key, since only the certificate is needed. -utf8
        // makes openssl read the umlauts in the subjects as UTF-8.
        const auto made = vktest::runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null"
            " -days 2 -utf8 " +
            std::string(c.extraArgs) + " -subj " + vktest::shellQuote(c.subject) + " -out " +
            vktest::shellQuote(file));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        Certificate cert(store.path());
        pdflib::ChainOptions options;
        options.checkRevocation = false;
        cert.setChainOptions(options);
        cert.selectByThumbprint(u16(opensslFingerprint(file, "sha1")));
        EXPECT_EQ(u8(cert.getName()), c.name) << "case " << c.subject;
        EXPECT_EQ(u8(cert.getDistinguishedName()), c.dn) << "case " << c.subject;
        // Plain certificates carry no address extensions, so both getters return empty strings
        // rather than throwing.
        EXPECT_EQ(cert.getOcspUrl(), "") << "case " << c.subject;
        EXPECT_EQ(cert.getTimestampUrl(), "") << "case " << c.subject;
    }

    // Addresses from extensions, including ones that do not parse.
    struct AddressCase {
        const char* extension;
        const char* ocsp;
        const char* timestamp;
    };
    // The OCSP address is taken only from an OCSP entry in authorityInfoAccess, so a caIssuers
    // entry alone gives "". The timestamp address comes from a SEQUENCE under the
    // 1.2.840.113583.1.1.9.1 extension. A value that is cut short or has no children gives ""
    // instead of an error.
    const AddressCase addresses[] = {
        {"authorityInfoAccess=caIssuers;URI:http://127.0.0.1:9/ca.crt", "", ""},
        {"authorityInfoAccess=caIssuers;URI:http://127.0.0.1:9/ca.crt,OCSP;URI:http://127.0.0.1:9/"
         "second",
         "http://127.0.0.1:9/second", ""},
        {"1.2.840.113583.1.1.9.1=DER:3012020101160D687474703A2F2F7473612F7473", "",
         "http://tsa/ts"},
        {"1.2.840.113583.1.1.9.1=DER:30030201", "", ""}, // one child, cut short
        {"1.2.840.113583.1.1.9.1=DER:0500", "", ""},     // no children at all
    };
    for (const auto& c : addresses) {
        const std::string file = store.str("My/address" + std::to_string(index++) + ".pem");
        const auto made = vktest::runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null"
            " -days 2 -subj /CN=Address -addext " +
            vktest::shellQuote(c.extension) + " -out " + vktest::shellQuote(file));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        Certificate cert(store.path());
        pdflib::ChainOptions options;
        options.checkRevocation = false;
        cert.setChainOptions(options);
        cert.selectByThumbprint(u16(opensslFingerprint(file, "sha1")));
        EXPECT_EQ(cert.getOcspUrl(), c.ocsp) << "case " << c.extension;
        EXPECT_EQ(cert.getTimestampUrl(), c.timestamp) << "case " << c.extension;
    }

    // Default options are used here, so chain building and revocation checking run against the
    // PKI's servers.
    Certificate signer(store.path());
    signer.selectByThumbprint(u16(opensslFingerprint(pki.cert("signer"), "sha1")));
    EXPECT_EQ(u8(signer.getName()), "Test Signer");
    EXPECT_EQ(u8(signer.getDistinguishedName()),
              "E=signer@vellumkeep.test, CN=Test Signer, O=Vellumkeep Test, C=DE");
    EXPECT_EQ(u8(signer.getThumbprint()), opensslFingerprint(pki.cert("signer"), "sha1"));
    EXPECT_EQ(signer.getOcspUrl(), pki.ocspUrl());
    EXPECT_EQ(signer.getTimestampUrl(), pki.timestampUrl());
    // Asking leaves no file behind anywhere we could see.
    EXPECT_FALSE(fs::exists("c:\\tmp\\ext.der"));
    EXPECT_FALSE(fs::exists("/tmp/ext.der"));
}

// Chains of one and three certificates, with their trust status and the revocation
// evidence of every element, against the PKI's own OCSP responder and CRLs.
TEST(Certificate, ChainsAndRevocation) {
    TestPki& pki = TestPki::shared();
    using platform::EvidenceKind;
    // Each case fixes how the store is filled, the expected chain length, the policy status, and
    // the signer's revocation outcome and kind of evidence.
    struct Case {
        const char* name;
        bool trustRoot;
        bool rootAsIntermediate; // root in CA (untrusted) instead of Root
        size_t length;
        uint32_t status;
        RevocationOutcome signerOutcome;
        EvidenceKind signerEvidence;
    };
    // Without a trusted root the chain stops at two with a chaining error. A root that sits only
    // in CA completes the chain but is untrusted. A self-signed certificate is a chain of one,
    // trusted only when it is itself in Root, and it is never checked for revocation. The signer's
    // own revocation result does not depend on trust.
    const Case cases[] = {
        {"signer", true, false, 3, 0, RevocationOutcome::Good, EvidenceKind::Ocsp},
        {"signer-ec", true, false, 3, 0, RevocationOutcome::Good, EvidenceKind::Ocsp},
        {"revoked", true, false, 3, platform::syserr::kCryptERevoked, RevocationOutcome::Revoked,
         EvidenceKind::Ocsp},
        {"crlonly", true, false, 3, 0, RevocationOutcome::Good, EvidenceKind::Crl},
        {"down", true, false, 3, platform::syserr::kCryptERevocationOffline,
         RevocationOutcome::Offline, EvidenceKind::None},
        {"norev", true, false, 3, platform::syserr::kCryptENoRevocationCheck,
         RevocationOutcome::NoSource, EvidenceKind::None},
        {"signer", false, false, 2, platform::syserr::kCertEChaining, RevocationOutcome::Good,
         EvidenceKind::Ocsp},
        {"signer", false, true, 3, platform::syserr::kCertEUntrustedRoot, RevocationOutcome::Good,
         EvidenceKind::Ocsp},
        {"selfsigned", false, false, 1, platform::syserr::kCertEUntrustedRoot,
         RevocationOutcome::NotChecked, EvidenceKind::None},
        {"selfsigned", true, false, 1, 0, RevocationOutcome::NotChecked, EvidenceKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("case ") + c.name + (c.trustRoot ? " trusted" : " untrusted") +
                     (c.rootAsIntermediate ? " root in CA" : ""));
        vktest::TempDir store("certstore");
        // The false argument leaves the root out, so each case places it explicitly below.
        pki.fillStore(store.str(), c.name, false);
        if (c.trustRoot) {
            // For the self-signed case, trusting the root means putting that same certificate into
            // Root.
            fs::copy_file(std::string(c.name) == "selfsigned" ? pki.cert("selfsigned")
                                                              : pki.cert("root"),
                          store.path() / "Root" / "root.crt");
        }
        if (c.rootAsIntermediate)
            fs::copy_file(pki.cert("root"), store.path() / "CA" / "root.crt");

        Certificate cert(store.path());
        cert.selectByThumbprint(u16(opensslFingerprint(pki.cert(c.name), "sha1")));
        // ASSERT rather than EXPECT, because the lines below index into the chain.
        ASSERT_EQ(cert.chainCount(), c.length);
        EXPECT_EQ(cert.chainPolicyStatus(), c.status) << cert.chainPolicyMessage();
        // The policy message is empty exactly when the status is 0.
        EXPECT_EQ(cert.chainPolicyMessage().empty(), c.status == 0);
        const auto& signer = cert.chain()[0];
        // Element 0 of the chain is always the selected certificate, byte for byte.
        EXPECT_EQ(signer.der,
                  std::vector<uint8_t>(cert.selectedDer().begin(), cert.selectedDer().end()));
        EXPECT_EQ(signer.revocation.outcome, c.signerOutcome)
            << platform::revocationOutcomeName(signer.revocation.outcome) << ": "
            << signer.revocation.message;
        EXPECT_EQ(signer.revocation.kind, c.signerEvidence);
        // OCSP evidence holds a complete DER OCSP response. Parsing it with OpenSSL confirms that
        // it decodes, reports a successful response status, and came from the PKI's responder.
        if (signer.revocation.kind == EvidenceKind::Ocsp) {
            const unsigned char* p = signer.revocation.data.data();
            OCSP_RESPONSE* response =
                d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(signer.revocation.data.size()));
            ASSERT_NE(response, nullptr);
            EXPECT_EQ(OCSP_response_status(response), OCSP_RESPONSE_STATUS_SUCCESSFUL);
            OCSP_RESPONSE_free(response);
            EXPECT_EQ(signer.revocation.url, pki.ocspUrl());
        }
        // CRL evidence is the CRL file's bytes exactly as served, together with the address it was
        // fetched from.
        if (signer.revocation.kind == EvidenceKind::Crl) {
            EXPECT_EQ(signer.revocation.data, vktest::readFileBytes(pki.dir() + "/ca.crl"));
            EXPECT_EQ(signer.revocation.url, pki.caCrlUrl());
        }
        if (c.length == 3) {
            // The intermediate is checked through the root's CRL; the root is not checked.
            EXPECT_EQ(cert.chain()[1].revocation.outcome, RevocationOutcome::Good);
            EXPECT_EQ(cert.chain()[1].revocation.kind, EvidenceKind::Crl);
            EXPECT_EQ(cert.chain()[1].revocation.data,
                      vktest::readFileBytes(pki.dir() + "/root.crl"));
            EXPECT_EQ(cert.chain()[2].revocation.outcome, RevocationOutcome::NotChecked);
            // chainDer()[2] must hold the same bytes as chain()[2].der; an empty view is compared
            // as an empty vector.
            EXPECT_EQ(cert.chain()[2].der, cert.chainDer()[2].size() > 0
                                               ? std::vector<uint8_t>(cert.chainDer()[2].begin(),
                                                                      cert.chainDer()[2].end())
                                               : std::vector<uint8_t>());
        }
    }
}

// An intermediate missing from the store is fetched from the signer's "CA issuers" address.
TEST(Certificate, MissingIntermediateIsFetched) {
    // With ca.crt removed from CA, the default options let selection fetch the intermediate from
    // the signer's CA-issuers address. The fetched element must equal the CA certificate in DER.
    TestPki& pki = TestPki::shared();
    vktest::TempDir store("certstore");
    pki.fillStore(store.str(), "signer");
    fs::remove(store.path() / "CA" / "ca.crt");
    const std::u16string thumbprint = u16(opensslFingerprint(pki.cert("signer"), "sha1"));
    {
        Certificate cert(store.path());
        cert.selectByThumbprint(thumbprint);
        ASSERT_EQ(cert.chainCount(), 3u);
        EXPECT_EQ(cert.chainPolicyStatus(), 0u) << cert.chainPolicyMessage();
        const auto caDer = vktest::runCommand("openssl x509 -outform DER -in " +
                                              vktest::shellQuote(pki.cert("ca")) + " -out " +
                                              vktest::shellQuote(store.str("ca.der")));
        ASSERT_EQ(caDer.exitCode, 0);
        EXPECT_EQ(cert.chain()[1].der, vktest::readFileBytes(store.path() / "ca.der"));
    }
    // With fetching turned off, the chain stops at the signer with a chaining error.
    Certificate cert(store.path());
    pdflib::ChainOptions options;
    options.fetchMissingIssuers = false;
    cert.setChainOptions(options);
    cert.selectByThumbprint(thumbprint);
    EXPECT_EQ(cert.chainCount(), 1u);
    EXPECT_EQ(cert.chainPolicyStatus(), platform::syserr::kCertEChaining);
    // Without its issuer the signer's revocation cannot be asked about.
    EXPECT_EQ(cert.chain()[0].revocation.outcome, RevocationOutcome::Offline);
}

TEST(Certificate, ExpiredAndResponderDown) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir store("certstore");
    pki.fillStore(store.str(), "signer");
    const std::u16string thumbprint = u16(opensslFingerprint(pki.cert("signer"), "sha1"));

    // Checked as of twenty years from now, every certificate has expired.
    {
        Certificate cert(store.path());
        pdflib::ChainOptions options;
        // 20 × 365 × 86400 = 630,720,000 seconds ahead. The L suffix keeps the product in long
        // arithmetic.
        options.atTime = std::time(nullptr) + 20L * 365 * 86400;
        cert.setChainOptions(options);
        cert.selectByThumbprint(thumbprint);
        EXPECT_EQ(cert.chainCount(), 3u);
        EXPECT_EQ(cert.chainPolicyStatus(), platform::syserr::kCertEExpired)
            << cert.chainPolicyMessage();
    }

    // With the server down neither OCSP nor the CRL answers: the chain is still built.
    pki.stopServer();
    Certificate cert(store.path());
    try {
        cert.selectByThumbprint(thumbprint);
    } catch (...) {
        pki.startServer();
        throw;
    }
    pki.startServer();
    ASSERT_EQ(cert.chainCount(), 3u);
    // Chain building still succeeds with three elements; only the status and the revocation
    // outcome show that nothing answered.
    EXPECT_EQ(cert.chainPolicyStatus(), platform::syserr::kCryptERevocationOffline);
    EXPECT_EQ(cert.chain()[0].revocation.outcome, RevocationOutcome::Offline);
    EXPECT_EQ(cert.chain()[0].revocation.kind, platform::EvidenceKind::None);
    EXPECT_NE(cert.chain()[0].revocation.message.find("Http request failed"), std::string::npos)
        << cert.chain()[0].revocation.message;
    EXPECT_NE(cert.chainPolicyMessage().find("did not answer"), std::string::npos)
        << cert.chainPolicyMessage();
}

// Revocation evidence counts only while it is current and speaks for the certificate: an
// OCSP answer without nextUpdate at most a day old, one with nextUpdate not past it, a CRL
// between its thisUpdate and nextUpdate whose issuing distribution point (when it has one)
// covers the certificate and the address it came from. What does not count leaves the next
// source to answer, or the status unknown with every reason.
TEST(Certificate, RevocationEvidenceMustBeCurrentAndInScope) {
    TestPki& pki = TestPki::shared();
    using platform::EvidenceKind;
    // The destructor puts the OCSP mode and partial.crl back to the partial-reasons copy at scope
    // exit, so the shared PKI is restored even when an ASSERT ends the test early.
    struct ModeReset {
        TestPki& pki;
        ~ModeReset() {
            pki.setOcspMode("");
            fs::copy_file(pki.dir() + "/partial-reasons.crl", pki.dir() + "/partial.crl",
                          fs::copy_options::overwrite_existing);
        }
    } reset{pki};
    constexpr long kDay = 86400;
    struct Case {
        const char* label;
        const char* name;
        const char* ocspMode;
        const char* partialCrl; // copied to partial.crl when set
        long offset;            // seconds from now at which the chain is judged
        RevocationOutcome outcome;
        EvidenceKind evidence;
        const char* reason; // in the signer's revocation message when not empty
    };
    // nonext makes the responder omit nextUpdate. The offsets place the judging time so that the
    // OCSP answer or the CRL falls outside its window. At 8 days the answer is past its nextUpdate
    // while the CRL is still current; at 31 days both are stale; at -1 day the CRL's thisUpdate is
    // still in the future. The partial cases swap in CRLs whose distribution point limits what
    // they cover.
    const Case cases[] = {
        {"fresh answer without nextUpdate", "signer", "nonext", nullptr, 0, RevocationOutcome::Good,
         EvidenceKind::Ocsp, ""},
        {"two-day-old answer without nextUpdate: the CRL answers", "signer", "nonext", nullptr,
         2 * kDay, RevocationOutcome::Good, EvidenceKind::Crl, ""},
        {"answer past its nextUpdate: the CRL answers", "signer", "", nullptr, 8 * kDay,
         RevocationOutcome::Good, EvidenceKind::Crl, ""},
        {"stale answer and stale CRL", "signer", "nonext", nullptr, 31 * kDay,
         RevocationOutcome::Offline, EvidenceKind::None,
         "has no nextUpdate and is older than a day"},
        {"CRL past its nextUpdate", "crlonly", "", nullptr, 31 * kDay, RevocationOutcome::Offline,
         EvidenceKind::None, "is out of date (nextUpdate"},
        {"CRL from the future", "crlonly", "", nullptr, -kDay, RevocationOutcome::Offline,
         EvidenceKind::None, "is not valid yet (thisUpdate"},
        {"CRL for some reasons only", "partial", "", "partial-reasons", 0,
         RevocationOutcome::Offline, EvidenceKind::None, "covers only some revocation reasons"},
        {"CRL for CA certificates only", "partial", "", "partial-caonly", 0,
         RevocationOutcome::Offline, EvidenceKind::None, "covers only CA certificates"},
        {"CRL of another distribution point", "partial", "", "partial-elsewhere", 0,
         RevocationOutcome::Offline, EvidenceKind::None, "belongs to another distribution point"},
        {"CRL scoped to its own address", "partial", "", "partial-scoped", 0,
         RevocationOutcome::Good, EvidenceKind::Crl, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The mode is set on every pass, so an empty string selects the responder's default
        // behaviour.
        pki.setOcspMode(c.ocspMode);
        if (c.partialCrl != nullptr)
            fs::copy_file(pki.dir() + "/" + c.partialCrl + ".crl", pki.dir() + "/partial.crl",
                          fs::copy_options::overwrite_existing);
        vktest::TempDir store("certstore");
        pki.fillStore(store.str(), c.name);
        Certificate cert(store.path());
        pdflib::ChainOptions options;
        // atTime moves the judging time only; the PKI's answers are produced at the real current
        // time.
        options.atTime = std::time(nullptr) + c.offset;
        cert.setChainOptions(options);
        cert.selectByThumbprint(u16(opensslFingerprint(pki.cert(c.name), "sha1")));
        ASSERT_EQ(cert.chainCount(), 3u);
        const auto& revocation = cert.chain()[0].revocation;
        EXPECT_EQ(revocation.outcome, c.outcome)
            << platform::revocationOutcomeName(revocation.outcome) << ": " << revocation.message;
        EXPECT_EQ(revocation.kind, c.evidence);
        // For an empty reason, find returns 0 and this check always passes.
        EXPECT_NE(revocation.message.find(c.reason), std::string::npos) << revocation.message;
    }
}

// Roots the system trusts count as trusted: through a hashed folder (searched by subject) and
// through a bundle file, both as named by the environment; a root found nowhere, or a
// self-signed certificate nothing trusts, is reported the same whether a bundle is named or not.
TEST(Certificate, SystemRootsAreTrusted) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir stores("certstores");
    const std::string plain = stores.str("plain"); // signer and intermediate, no root
    const std::string rooted = stores.str("rooted");
    const std::string bare = stores.str("bare"); // the signer alone
    const std::string self = stores.str("self");
    // The last argument of fillStore controls whether the root goes into Root. bare and self then
    // lose CA/ca.crt, so bare holds the signer alone and self only the self-signed certificate.
    pki.fillStore(plain, "signer", false);
    pki.fillStore(rooted, "signer", true);
    pki.fillStore(bare, "signer", false);
    fs::remove(fs::path(bare) / "CA" / "ca.crt");
    pki.fillStore(self, "selfsigned", false);
    fs::remove(fs::path(self) / "CA" / "ca.crt");
    const std::u16string signer = u16(opensslFingerprint(pki.cert("signer"), "sha1"));
    const std::u16string selfSigned = u16(opensslFingerprint(pki.cert("selfsigned"), "sha1"));
    vktest::TempDir system("systemroots");
    // openssl rehash adds links named after subject hashes, which is how a hashed folder is
    // searched by subject.
    fs::create_directories(system.path() / "certs");
    fs::copy_file(pki.cert("root"), system.path() / "certs" / "root.pem");
    ASSERT_EQ(
        vktest::runCommand("openssl rehash " + vktest::shellQuote(system.str("certs"))).exitCode,
        0);
    // An empty folder serves as SSL_CERT_DIR wherever the folder should contribute no roots.
    const std::string empty = system.str("empty");
    fs::create_directories(empty);
    // Bundles of many roots, the system's own when there is one, without and with ours.
    const fs::path systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    // The system bundle, when present, plus an unrelated expired certificate, so that the test
    // root must be found among many others.
    const std::string others =
        (fs::exists(systemBundle) ? vktest::readFileText(systemBundle) : "") +
        vktest::readFileText(pki.cert("expired"));
    const std::string withoutRoot = system.str("without-root.pem");
    const std::string withRoot = system.str("with-root.pem");
    const std::string withChain = system.str("with-chain.pem");
    const std::string withSelf = system.str("with-self.pem");
    vktest::writeFileText(withoutRoot, others);
    vktest::writeFileText(withRoot, others + vktest::readFileText(pki.cert("root")));
    vktest::writeFileText(withChain, others + vktest::readFileText(pki.cert("ca")) +
                                         vktest::readFileText(pki.cert("root")));
    vktest::writeFileText(withSelf, others + vktest::readFileText(pki.cert("selfsigned")));
    struct Case {
        const char* name;
        std::string store;
        const std::u16string* thumbprint;
        std::string dir;
        std::string file; // empty: unset
        size_t length;
        uint32_t status;
    };
    using platform::syserr::kCertEChaining;
    using platform::syserr::kCertEUntrustedRoot;
    // Only roots from the store's Root folder, the hashed folder or the named bundle count. The
    // bundle can also supply a missing intermediate, and a bundle without the root changes neither
    // the chaining error nor the untrusted-root result.
    const Case cases[] = {
        {"hashed folder", plain, &signer, system.str("certs"), "", 3, 0},
        {"bundle of the root alone", plain, &signer, empty, pki.cert("root"), 3, 0},
        {"bundle with the root among others", plain, &signer, empty, withRoot, 3, 0},
        {"bundle with intermediate and root", bare, &signer, empty, withChain, 3, 0},
        {"store's Root folder, bundle named", rooted, &signer, empty, withoutRoot, 3, 0},
        {"store's Root folder, no bundle", rooted, &signer, empty, "", 3, 0},
        {"root nowhere, bundle named", plain, &signer, empty, withoutRoot, 2, kCertEChaining},
        {"root nowhere, no bundle", plain, &signer, empty, "", 2, kCertEChaining},
        {"self-signed, bundle named", self, &selfSigned, empty, withoutRoot, 1,
         kCertEUntrustedRoot},
        {"self-signed, no bundle", self, &selfSigned, empty, "", 1, kCertEUntrustedRoot},
        {"self-signed, in the bundle", self, &selfSigned, empty, withSelf, 1, 0},
    };
    // Both variables are read by OpenSSL, so their earlier values are saved and restored after the
    // loop for later tests.
    const char* savedDir = std::getenv("SSL_CERT_DIR");
    const char* savedFile = std::getenv("SSL_CERT_FILE");
    const std::string oldDir = savedDir ? savedDir : "";
    const std::string oldFile = savedFile ? savedFile : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
        if (c.file.empty())
            ::unsetenv("SSL_CERT_FILE");
        else
            ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
        // A new Certificate is built for each case under that case's environment.
        Certificate cert(c.store);
        cert.selectByThumbprint(*c.thumbprint);
        EXPECT_EQ(cert.chainCount(), c.length);
        EXPECT_EQ(cert.chainPolicyStatus(), c.status) << cert.chainPolicyMessage();
    }
    if (savedDir)
        ::setenv("SSL_CERT_DIR", oldDir.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_DIR");
    if (savedFile)
        ::setenv("SSL_CERT_FILE", oldFile.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}
