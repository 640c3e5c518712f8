// Signing real documents through the real VellumkeepSign binary, with a local PKI (OCSP and
// CRL server, RFC 3161 server on 127.0.0.1), checked by poppler's pdfsig, MuPDF, qpdf and
// OpenSSL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/hasher.h"
#include "support/corpus.h"
#include "support/minipdf.h"
#include "support/mutate.h"
#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;
using vktest::TestPki;

namespace {

// One signing setup: a home with a store holding `signerName` (and the test chain), an
// NSS database trusting the test root, and a scratch folder.
class SigningSetup {
public:
    explicit SigningSetup(const std::string& signerName = "signer")
        : pki(TestPki::shared()), scratch("vk-sign"), dir(scratch.str()) {
        home = dir + "/home";
        fs::create_directories(home + "/store/My");
        fs::create_directories(home + "/store/CA");
        fs::create_directories(home + "/store/Root");
        pki.fillStore(home + "/store", signerName);
        thumbprint = pki.thumbprint(signerName);
        nss = dir + "/nss";
        fs::create_directories(nss);
        vktest::makeNssDb(nss, pki.cert("root"));
    }
    // Copies input into the scratch folder and signs the copy (VELLUMKEEP_DEBUG set to debug,
    // or unset).
    vktest::ProcessResult sign(const std::string& input, const std::string& output,
                               const std::vector<std::string>& extra = {},
                               const std::string& debug = vktest::kUnsetEnv) {
        std::error_code ec;
        if (!fs::equivalent(input, output, ec))
            fs::copy_file(input, output, fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", output, "/sha1", thumbprint};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, {{"VELLUMKEEP_HOME", home}, {"VELLUMKEEP_DEBUG", debug}});
    }

    void setRegistry(const std::string& lines) {
        std::ofstream(home + "/registry") << "[Software\\Vellumkeep]\n" << lines;
    }

    std::string pdfsig(const std::string& file, bool ocsp = false) {
        std::vector<std::string> argv = {"/usr/bin/pdfsig", "-nssdir", "sql:" + nss};
        if (!ocsp)
            argv.push_back("-no-ocsp");
        argv.push_back(file);
        auto r = runProcess(argv);
        return r.out + r.err;
    }

    TestPki& pki;
    vktest::TempDir scratch;
    std::string dir, home, nss, thumbprint;
};

// OpenSSL checks the signature's CMS over the file's two signed ranges, with the test root.
void expectCmsVerifies(const SigningSetup& setup, const std::string& file) {
    std::string why;
    EXPECT_TRUE(vktest::cmsVerifies(file, setup.pki.cert("root"), setup.dir, why)) << why;
}

std::string mutoolVerify(const std::string& file) {
    auto r = runProcess({"/usr/bin/mutool", "sign", "-v", file});
    return r.out + r.err;
}

int qpdfCheck(const std::string& file, std::string* text = nullptr) {
    auto r = runProcess({"/usr/bin/qpdf", "--check", file});
    if (text)
        *text = r.out + r.err;
    return r.exitCode;
}

std::string cmsPrint(const std::vector<uint8_t>& der, const std::string& dir) {
    const std::string path = dir + "/sig.der";
    vktest::writeFileText(path, std::string(der.begin(), der.end()));
    auto r =
        runProcess({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path});
    return r.out + r.err;
}

// The byte range covers the whole file but the hole, and the hole is exactly "<hex>".
void expectWholeFileCovered(const std::string& file) {
    const std::string bytes = readFileText(file);
    const auto parts = vktest::signedParts(file);
    ASSERT_TRUE(parts.found) << file;
    EXPECT_EQ(parts.range[0], 0);
    const long long holeStart = parts.range[1];
    const long long holeEnd = parts.range[2];
    EXPECT_EQ(bytes[static_cast<size_t>(holeStart)], '<');
    EXPECT_EQ(bytes[static_cast<size_t>(holeEnd - 1)], '>');
    EXPECT_EQ(parts.range[2] + parts.range[3], static_cast<long long>(bytes.size()));
}

// First page rendered small, as PPM bytes (empty when poppler renders nothing).
std::string renderFirstPage(const std::string& file, const std::string& prefix) {
    runProcess(
        {"/usr/bin/pdftoppm", "-r", "20", "-f", "1", "-l", "1", "-singlefile", file, prefix});
    return fs::exists(prefix + ".ppm") ? readFileText(prefix + ".ppm") : std::string();
}

struct CorpusFile {
    std::string path;
    std::string row;
    bool encrypted = false;
};

// The document's permission bits lack bit 9 (fill in form fields, signature fields
// included), as qpdf reads them.
bool formsForbidden(const std::string& path) {
    const auto r = runProcess({"/usr/bin/qpdf", "--show-encryption", path});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(P = (-?\d+))")))
        return false;
    return (std::stol(m[1].str()) & 256) == 0;
}

// Poppler cannot render the original at all (no page tree it can reach), so there is no
// rendering to compare with.
bool popplerCannotRender(const std::string& path) {
    return runProcess({"/usr/bin/pdfinfo", path}).exitCode != 0;
}

std::vector<CorpusFile> signableCorpusFiles() {
    std::vector<CorpusFile> files;
    for (const auto& row : vktest::corpusRows()) {
        const std::vector<std::string>& cols = row.columns;
        if (cols.size() < 12)
            continue;
        const std::string& encryption = cols[7];
        const std::string& needsPassword = cols[8];
        const std::string& damaged = cols[11];
        // Files nobody can open and files that need a password are covered by the reader's
        // and the decryption tests.
        if (damaged.rfind("UNRECOVERABLE", 0) == 0 || needsPassword.rfind("yes", 0) == 0)
            continue;
        files.push_back(
            {vktest::corpusDir() + "/" + cols[0], row.line, encryption.rfind("none", 0) != 0});
    }
    return files;
}

} // namespace

TEST(SigningEndToEnd, EveryCorpusFileSignsAndValidates) {
    const auto files = signableCorpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;
    int index = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const std::string out = setup.dir + "/out" + std::to_string(index++) + ".pdf";
        const auto run = setup.sign(file.path, out, {"/reason", "Approved", "/location", "Lab"});
        if (file.encrypted && formsForbidden(file.path)) {
            // Refused by the document's permissions; the file stays as it was.
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.out.find("Cannot enter password"), std::string::npos) << run.out;
            EXPECT_TRUE(readFileText(out) == readFileText(file.path));
            continue;
        }
        if (run.out != "Success\n" || run.exitCode != 0) {
            ADD_FAILURE() << "signing failed: " << run.out << run.err;
            continue;
        }

        std::string qpdfText;
        const int qpdfCode = qpdfCheck(out, &qpdfText);
        EXPECT_TRUE(qpdfCode == 0 || qpdfCode == 3) << qpdfText;
        EXPECT_EQ(qpdfText.find("ERROR"), std::string::npos) << qpdfText;

        const std::string sig = setup.pdfsig(out);
        EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
        EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;
        EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;

        // Our signature is the last one; signatures made elsewhere before it keep mutool's
        // verdict, whatever it was.
        const std::string mu = mutoolVerify(out);
        const size_t last = mu.rfind("Verifying signature");
        EXPECT_EQ(mu.find("Digest error", last == std::string::npos ? 0 : last), std::string::npos)
            << mu;

        expectWholeFileCovered(out);

        // An invisible signature leaves the rendering untouched.
        const std::string before = renderFirstPage(file.path, setup.dir + "/before");
        const std::string after = renderFirstPage(out, setup.dir + "/after");
        if (!before.empty() && !popplerCannotRender(file.path)) {
            EXPECT_TRUE(before == after) << "first page renders differently";
        }
    }
}

// The reader's recovery diagnostics reach standard error only with VELLUMKEEP_DEBUG, each
// line with the "debug: " prefix; standard output carries the message alone either way.
TEST(SigningEndToEnd, DebugVariableShowsTheReaderDiagnostics) {
    const std::string corpus = VK_CORPUS_DIR;
    const std::string damaged = corpus + "/damaged/pdfjs_xref_command_missing.pdf";
    if (corpus.empty() || !fs::exists(damaged))
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;

    const auto quiet = setup.sign(damaged, setup.dir + "/quiet.pdf");
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "Success\n");
    EXPECT_EQ(quiet.err, "");

    const auto loud = setup.sign(damaged, setup.dir + "/loud.pdf", {}, "1");
    EXPECT_EQ(loud.exitCode, 0) << loud.out;
    EXPECT_EQ(loud.out, "Success\n");
    ASSERT_FALSE(loud.err.empty());
    EXPECT_EQ(loud.err.back(), '\n');
    std::istringstream lines(loud.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("debug: ", 0), 0u) << line;
    // The file's xref section lacks its keyword: the reader says so and rebuilds the index.
    EXPECT_NE(loud.err.find("debug: Rebuilding the cross-reference index"), std::string::npos)
        << loud.err;
    // Diagnostics change nothing in what is written.
    EXPECT_TRUE(vktest::signedParts(setup.dir + "/loud.pdf").found);
}

TEST(SigningEndToEnd, SampleWithChainOcspAndTimestamp) {
    SigningSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string out = setup.dir + "/sample.pdf";
    const auto run = setup.sign(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", out,
                                {"/timestamp-url", tsa.url()});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string sig = setup.pdfsig(out, true);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;

    const auto parts = vktest::signedParts(out);
    ASSERT_TRUE(parts.found);
    const std::string printed = cmsPrint(parts.cms, setup.dir);
    // The revocation attribute with the responder's answer, and the timestamp token.
    EXPECT_NE(printed.find("1.2.840.113583.1.1.8"), std::string::npos) << printed;
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos) << printed;
    EXPECT_NE(printed.find("sha256"), std::string::npos) << printed;

    // OpenSSL checks the CMS over the two ranges.
    expectCmsVerifies(setup, out);

    // A second run uses the sizes measured by the first.
    const auto again = setup.sign(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", out,
                                  {"/timestamp-url", tsa.url()});
    EXPECT_EQ(again.out, "Success\n") << again.err;
    EXPECT_NE(readFileText(setup.home + "/registry").find("certSizeCache"), std::string::npos);
}

// The timestamp token embedded in a default signature, and whether OpenSSL verifies it
// for the SHA-1 of the signature value against the TSA's root.
bool embeddedTokenVerifies(const SigningSetup& setup, const vktest::TestTsa& tsa,
                           const std::string& file, std::string& why) {
    const auto parts = vktest::signedParts(file);
    if (!parts.found)
        return false;
    const pdflib::AsnNode root(parts.cms);
    const pdflib::AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    if (signerInfo.childCount() != 7 || signerInfo.getChild(6).tag() != 0xA1) {
        why = "no unsigned attributes";
        return false;
    }
    const auto token = signerInfo.getChild(6).getChild(0).getChild(1).getChild(0).encoded();
    const auto value = signerInfo.getChild(5).contentBytes();
    const std::string digest =
        pdflib::hexUpper(pdflib::digestOf(pdflib::DigestAlgorithm::Sha1, value));
    vktest::writeFileText(setup.dir + "/token.der", std::string(token.begin(), token.end()));
    const auto verify = runProcess({"/usr/bin/openssl", "ts", "-verify", "-digest", digest, "-in",
                                    setup.dir + "/token.der", "-token_in", "-CAfile", tsa.caFile(),
                                    "-untrusted", tsa.chainFile()});
    why = verify.out + verify.err;
    return verify.exitCode == 0 && why.find("Verification: OK") != std::string::npos;
}

// Timestamp servers whose answers cannot be used count as failing: alone, the run fails with
// the reason and the file stays as it was; listed with a good server, the good server's token
// is embedded. An endless answer is cut off at its limit and the process stays small.
TEST(SigningEndToEnd, HostileTimestampServersCountAsFailing) {
    SigningSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string original = readFileText(sample);
    struct Case {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"garbage", "invalid length"},
        {"otherdigest", "the timestamp token is for another digest"},
        {"othernonce", "the timestamp token's nonce is not the one sent"},
        {"noeku", "lacks the critical timeStamping extended key usage"},
        {"trailing", "bytes after its end"},
        {"endless", "the answer exceeds the limit of 1048576 bytes"},
    };
    // The bound is the size of a run with a good server plus room for the 1 MB answer limit:
    // an answer read without a limit grows far past it within the run, and a sanitizer build's
    // larger baseline does not count against the program.
    const std::string out = setup.dir + "/stamped.pdf";
    const auto good = setup.sign(sample, out, {"/timestamp-url", tsa.url()});
    ASSERT_EQ(good.out, "Success\n") << good.err;
    const long bound = good.peakKb + 32 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto alone = setup.sign(sample, out, {"/timestamp-url", tsa.url(c.mode)});
        EXPECT_EQ(alone.exitCode, 1);
        EXPECT_NE(alone.out.find("[" + tsa.url(c.mode) + "]"), std::string::npos) << alone.out;
        EXPECT_NE(alone.out.find(c.reason), std::string::npos) << alone.out;
        EXPECT_EQ(alone.out.find("Success"), std::string::npos) << alone.out;
        EXPECT_TRUE(readFileText(out) == original);
        EXPECT_LT(alone.peakKb, bound);

        const auto withGood =
            setup.sign(sample, out, {"/timestamp-url", tsa.url(c.mode) + " " + tsa.url()});
        ASSERT_EQ(withGood.out, "Success\n") << withGood.err;
        EXPECT_LT(withGood.peakKb, bound);
        std::string why;
        EXPECT_TRUE(embeddedTokenVerifies(setup, tsa, out, why)) << why;
    }
}

TEST(SigningEndToEnd, CertificationLevelsAndDigestChoice) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const std::string out = setup.dir + "/cert" + std::to_string(level) + ".pdf";
        const auto run = setup.sign(sample, out, {"/certified-permission", std::to_string(level)});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string bytes = readFileText(out);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(bytes, m, std::regex(R"(/P (\d)\s*/V /1\.2)")));
        EXPECT_EQ(m[1].str(), std::to_string(level));
        EXPECT_NE(bytes.find("/Perms <<"), std::string::npos);
        EXPECT_NE(bytes.find("/DocMDP"), std::string::npos);
        EXPECT_NE(bytes.find("%PDF-1.5"), std::string::npos);
        EXPECT_NE(setup.pdfsig(out).find("Signature is Valid."), std::string::npos);
    }
    // Permission 4 signs without certification.
    const std::string plain = setup.dir + "/plain.pdf";
    ASSERT_EQ(setup.sign(sample, plain, {"/certified-permission", "4"}).out, "Success\n");
    EXPECT_EQ(readFileText(plain).find("/DocMDP"), std::string::npos);

    // SHA-1 only when the registry asks for it.
    setup.setRegistry("hashAlgo=sha1\n");
    const std::string sha1 = setup.dir + "/sha1.pdf";
    ASSERT_EQ(setup.sign(sample, sha1).out, "Success\n");
    EXPECT_NE(cmsPrint(vktest::signedParts(sha1).cms, setup.dir).find("sha1"), std::string::npos);
    EXPECT_NE(setup.pdfsig(sha1).find("Signature is Valid."), std::string::npos);
}

TEST(SigningEndToEnd, EcKeySigns) {
    SigningSetup setup("signer-ec");
    const std::string out = setup.dir + "/ec.pdf";
    const auto run = setup.sign(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", out);
    ASSERT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(out).find("Signature is Valid."), std::string::npos);
}

TEST(SigningEndToEnd, FailuresLeaveTheFileUntouched) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";

    // An encrypted copy of the signer's key, for the PIN cases.
    SigningSetup locked;
    fs::remove(locked.home + "/store/My/signer.key");
    runProcess({"/usr/bin/openssl", "pkcs8", "-topk8", "-in", locked.pki.key("signer"), "-out",
                locked.home + "/store/My/signer.key", "-passout", "pass:secret", "-v2",
                "aes-256-cbc"});
    // Chains that fail the policy check, each for its own reason.
    SigningSetup untrusted; // the root among the intermediates, as a PKCS#12 import leaves it
    for (const auto& entry : fs::directory_iterator(untrusted.home + "/store/Root"))
        fs::rename(entry.path(), untrusted.home + "/store/CA/" + entry.path().filename().string());
    SigningSetup revoked("revoked");
    SigningSetup offline("down");
    SigningSetup expired("expired");
    // A store that cannot be opened: its folder is a file.
    SigningSetup broken;
    fs::remove_all(broken.home + "/store");
    vktest::writeFileText(broken.home + "/store", "not a folder");
    // A document whose permissions forbid filling in forms (and so signing).
    const std::string restricted = setup.dir + "/restricted.pdf";
    ASSERT_EQ(runProcess({"/usr/bin/qpdf", sample, "--encrypt", "", "owner", "128", "--use-aes=y",
                          "--form=n", "--modify-other=n", "--annotate=n", "--", restricted})
                  .exitCode,
              0);

    // Each failure prints the program's own text first, then what it means and what to do;
    // the document stays byte-identical.
    struct Case {
        const char* label;
        SigningSetup* setup;
        std::vector<std::string> extra;
        std::string thumbprint; // empty: the setup's own
        const char* expected;   // a regular expression for the whole output
        std::string input = {}; // empty: the sample
    } cases[] = {
        {"unknown thumbprint",
         &setup,
         {},
         "00112233445566778899aabbccddeeff00112233",
         R"(\[\w+\.cpp:\d+\] CertFindCertificateInStore - could not find certificate : [^\n]+\n)"
         R"(Run VellumkeepCerts /list to see the thumbprints in your store \(searched: [^\n]*)"
         R"(store/My\)\.\n\n)"},
        {"encrypted key without /pass",
         &locked,
         {},
         "",
         R"(\[\w+\.cpp:\d+\] [^\n]*/pass[^\n]*\n\n)"},
        {"wrong /pass",
         &locked,
         {"/pass", "wrong"},
         "",
         "Failed to set password for private key\nThe passphrase given with /pass does not open "
         "the private key of this certificate.\n"},
        {"untrusted root",
         &untrusted,
         {},
         "",
         R"(\[\w+\.cpp:\d+\] addSignature failed - \[\w+\.cpp:\d+\] Unable to obtain revocation )"
         R"(data\. The certificate cannot sign: see the reason below or contact your certificate )"
         R"(provider\.\nReason: CertVerifyCertificateChainPolicy invalid policy )"
         R"(status 800B0109\n[^\n]*not trusted[^\n]*\nThe root certificate is not trusted: add it )"
         R"(with VellumkeepCerts /trust FILE\.\n\n)"},
        {"revocation server down",
         &offline,
         {},
         "",
         R"([\s\S]*Unable to obtain revocation data[\s\S]*status 80092013\n[\s\S]*The )"
         R"(certificate's revocation server could not be reached \(http://127\.0\.0\.1:\d+/ocsp\); )"
         R"(sign with /embed-revocation n to sign without revocation data\.\n\n)"},
        {"revoked certificate",
         &revoked,
         {},
         "",
         R"([\s\S]*Unable to obtain revocation data[\s\S]*status 80092010\n[\s\S]*The )"
         R"(certificate has been revoked[^\n]*\n\n)"},
        {"expired certificate",
         &expired,
         {},
         "",
         R"([\s\S]*Unable to obtain revocation data[\s\S]*status 800B0101\n[\s\S]*The )"
         R"(certificate has expired: it is valid from \d{4}-\d\d-\d\d \d\d:\d\d UTC to )"
         R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC\.\n\n)"},
        {"store cannot be opened",
         &broken,
         {},
         "",
         R"(\[\w+\.cpp:\d+\] CertOpenSystemStore : Access is denied\. \(0x5 / 5\)\n)"
         R"(Cannot open the certificate store folder [^\n]*store/My \(Not a directory\)[^\n]*\n\n)"},
        {"permissions forbid signing",
         &setup,
         {},
         "",
         R"([\s\S]*Cannot enter password \(the document's permissions do not allow adding a )"
         R"(signature\)\n\n)",
         restricted},
        {"unreachable timestamp server",
         &setup,
         {"/timestamp-url", vktest::TestTsa::deadUrl()},
         "",
         R"([\s\S]*Http request failed[\s\S]*No timestamp server could be reached: check the )"
         R"(address given with /timestamp-url[^\n]*\n\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = c.setup->dir + "/fail.pdf";
        const std::string& input = c.input.empty() ? sample : c.input;
        fs::copy_file(input, out, fs::copy_options::overwrite_existing);
        const std::string before = readFileText(out);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", out, "/sha1",
                                         c.thumbprint.empty() ? c.setup->thumbprint : c.thumbprint};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const auto run = runProcess(argv, {{"VELLUMKEEP_HOME", c.setup->home}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.expected))) << run.out;
        EXPECT_TRUE(readFileText(out) == before);
    }

    // The right PIN signs.
    const std::string good = locked.dir + "/good.pdf";
    EXPECT_EQ(locked.sign(sample, good, {"/pass", "secret"}).out, "Success\n");

    // A cached size far too small: the signature is made once more in a hole of its measured
    // size within the same run, and the cache then holds that size.
    setup.setRegistry("certSizeCache=" + setup.thumbprint + "-1;10;\n");
    const std::string tiny = setup.dir + "/tiny.pdf";
    const auto run = setup.sign(sample, tiny);
    EXPECT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(tiny).find("Signature is Valid."), std::string::npos);
    const std::string settings = readFileText(setup.home + "/registry");
    EXPECT_EQ(settings.find(setup.thumbprint + "-1;10;"), std::string::npos) << settings;
    EXPECT_NE(settings.find(setup.thumbprint + "-1;"), std::string::npos) << settings;
}

// Settings files written by someone else: sizes that cannot be real are ignored (and dropped
// from the file), an unrecognised digest name is reported once on standard error and keeps
// its meaning (SHA-1).
TEST(SigningEndToEnd, HostileSettingsDoNotBreakTheRun) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    for (const char* size : {"2147483647", "-2147483648", "0", "99999999999999999999"}) {
        SCOPED_TRACE(size);
        setup.setRegistry("hashAlgo=SHA-256\ncertSizeCache=" + setup.thumbprint + "-1;" + size +
                          ";http://tsa.example/;2147483600;\n");
        const std::string out = setup.dir + "/hostile.pdf";
        const auto run = setup.sign(sample, out);
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string warning =
            "unknown hashAlgo 'SHA-256': using sha1 as the setting specifies\n";
        const size_t at = run.err.find(warning);
        EXPECT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << run.err;
        EXPECT_NE(cmsPrint(vktest::signedParts(out).cms, setup.dir).find("sha1"),
                  std::string::npos);
        const std::string settings = readFileText(setup.home + "/registry");
        EXPECT_EQ(settings.find(std::string(";") + size + ";"), std::string::npos) << settings;
        EXPECT_EQ(settings.find("2147483600"), std::string::npos) << settings;
    }
}

// A certificate whose status is known to be bad is refused whatever the options say, before
// the document is touched, with advice that does not suggest leaving revocation data out.
TEST(SigningEndToEnd, BadCertificatesAreRefusedInEveryMode) {
    SigningSetup revoked("revoked");
    SigningSetup expired("expired");
    SigningSetup notYet("notyet");
    SigningSetup selfExpired("selfsigned-expired");
    SigningSetup untrusted;
    for (const auto& entry : fs::directory_iterator(untrusted.home + "/store/Root"))
        fs::rename(entry.path(), untrusted.home + "/store/CA/" + entry.path().filename().string());
    vktest::TestTsa tsa(revoked.pki.cert("root"), revoked.pki.key("root"));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string original = readFileText(sample);
    struct Signer {
        const char* label;
        SigningSetup* setup;
        const char* expected; // status and the line after the certificate's line
    } signers[] = {
        {"revoked", &revoked, R"(status 80092010\n[^\n]*\nThe certificate has been revoked)"},
        {"expired", &expired, R"(status 800B0101\n[^\n]*\nThe certificate has expired)"},
        {"not yet valid", &notYet, R"(status 800B0101\n[^\n]*\nThe certificate is not valid yet)"},
        {"untrusted root", &untrusted,
         R"(status 800B0109\n[^\n]*\nThe root certificate is not trusted)"},
        {"expired self-signed", &selfExpired,
         R"(status 800B0101\n[^\n]*\nThe certificate has expired)"},
    };
    const std::vector<std::vector<std::string>> modes = {
        {},
        {"/pades", "y"},
        {"/pades", "lt", "/timestamp-url", tsa.url()},
        {"/embed-revocation", "n"},
        {"/certified-permission", "2"},
        {"/pades", "y", "/embed-revocation", "n", "/certified-permission", "1"},
    };
    for (const auto& signer : signers) {
        for (const auto& mode : modes) {
            std::string label = signer.label;
            for (const auto& word : mode)
                label += " " + word;
            SCOPED_TRACE(label);
            const std::string out = signer.setup->dir + "/refused.pdf";
            const auto run = signer.setup->sign(sample, out, mode);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(std::regex_search(
                run.out, std::regex(R"(^[^\n]*Unable to obtain revocation data\. The certificate )"
                                    R"(cannot sign[^\n]*\nReason: [^\n]*)" +
                                    std::string(signer.expected))))
                << run.out;
            EXPECT_EQ(run.out.find("/embed-revocation"), std::string::npos) << run.out;
            EXPECT_TRUE(readFileText(out) == original);
        }
    }
    // A self-signed certificate in date still signs, as the demo does.
    SigningSetup selfSigned("selfsigned");
    EXPECT_EQ(selfSigned.sign(sample, selfSigned.dir + "/self.pdf").out, "Success\n");
}

// With its revocation servers down a chained certificate cannot sign by default (in any
// mode); /embed-revocation n signs without revocation data and says that the status could
// not be checked.
TEST(SigningEndToEnd, WithoutRevocationDataSignsOffline) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/offline.pdf";
    const std::string cades = setup.dir + "/offline-cades.pdf";
    setup.pki.stopServer();
    const auto refused = setup.sign(sample, out);
    const auto refusedCades = setup.sign(sample, cades, {"/pades", "y"});
    const auto run = setup.sign(sample, out, {"/embed-revocation", "n"});
    const auto runCades = setup.sign(sample, cades, {"/pades", "y", "/embed-revocation", "n"});
    setup.pki.startServer();
    for (const auto* r : {&refused, &refusedCades}) {
        EXPECT_EQ(r->exitCode, 1);
        EXPECT_NE(r->out.find("status 80092013"), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("/embed-revocation n"), std::string::npos) << r->out;
    }
    const std::regex signedUnchecked(
        R"(Success\nThe certificate's revocation status could not be checked: [^\n]*)"
        R"(Test Signer[^\n]*http://127\.0\.0\.1:\d+/ocsp[^\n]*\n)");
    EXPECT_TRUE(std::regex_match(runCades.out, signedUnchecked)) << runCades.out;
    EXPECT_NE(setup.pdfsig(cades).find("Signature is Valid."), std::string::npos);
    ASSERT_TRUE(std::regex_match(run.out, signedUnchecked)) << run.out << run.err;
    expectCmsVerifies(setup, out);
    const std::string printed = cmsPrint(vktest::signedParts(out).cms, setup.dir);
    EXPECT_EQ(printed.find("1.2.840.113583.1.1.8"), std::string::npos) << printed;
    EXPECT_NE(setup.pdfsig(out).find("Signature is Valid."), std::string::npos);
}

TEST(SigningEndToEnd, EncryptedDocumentsSignUnencrypted) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string plainText = runProcess({"/usr/bin/pdftotext", sample, "-"}).out;
    ASSERT_FALSE(plainText.empty());
    struct Case {
        const char* label;
        std::vector<std::string> encrypt; // qpdf --encrypt arguments after the passwords
        const char* userPassword;
        bool signs;
    } cases[] = {
        {"RC4 40-bit R2", {"40"}, "", true},
        {"RC4 128-bit R3", {"128", "--use-aes=n"}, "", true},
        {"AES-128 R4", {"128", "--use-aes=y"}, "", true},
        {"AES-128 R4, metadata in clear", {"128", "--use-aes=y", "--cleartext-metadata"}, "", true},
        {"AES-256 R6", {"256"}, "", true},
        {"AES-256 R6, metadata in clear", {"256", "--cleartext-metadata"}, "", true},
        {"AES-256 R6, object streams", {"256", "--", "--object-streams=generate"}, "", true},
        {"AES-256 R5", {"256", "--force-R5"}, "", true},
        {"RC4 128-bit with a user password", {"128", "--use-aes=n"}, "user", false},
        {"AES-256 R6 with a user password", {"256"}, "user", false},
        // Filling in forms (permission bit 9) decides for 32-byte keys as for 16-byte ones.
        {"AES-256 R6, form filling forbidden", {"256", "--form=n"}, "", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string encrypted = setup.dir + "/enc" + std::to_string(index++) + ".pdf";
        std::vector<std::string> argv = {"/usr/bin/qpdf", "--allow-weak-crypto", sample,
                                         "--encrypt",     c.userPassword,        "owner"};
        argv.insert(argv.end(), c.encrypt.begin(), c.encrypt.end());
        if (c.encrypt.size() < 2 || c.encrypt[1] != "--")
            argv.push_back("--");
        argv.push_back(encrypted);
        const auto made = runProcess(argv);
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.err;
        const std::string before = readFileText(encrypted);
        const auto run = setup.sign(encrypted, encrypted);
        if (!c.signs) {
            EXPECT_EQ(run.exitCode, 1) << run.out;
            EXPECT_TRUE(readFileText(encrypted) == before);
            continue;
        }
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const auto shown = runProcess({"/usr/bin/qpdf", "--show-encryption", encrypted});
        EXPECT_NE(shown.out.find("File is not encrypted"), std::string::npos) << shown.out;
        EXPECT_EQ(qpdfCheck(encrypted), 0);
        EXPECT_EQ(runProcess({"/usr/bin/pdftotext", encrypted, "-"}).out, plainText);
        EXPECT_NE(setup.pdfsig(encrypted).find("Signature is Valid."), std::string::npos);
    }
}

namespace {

// First page rendered at 72 dpi (one pixel per point) as grey levels.
struct GreyPage {
    int width = 0, height = 0;
    std::string pixels;
};

GreyPage renderGrey(const std::string& file, const std::string& prefix) {
    runProcess({"/usr/bin/pdftoppm", "-gray", "-r", "72", "-f", "1", "-l", "1", "-singlefile", file,
                prefix});
    GreyPage page;
    std::istringstream in(readFileText(prefix + ".pgm"));
    std::string magic;
    int maxValue = 0;
    in >> magic >> page.width >> page.height >> maxValue;
    in.get();
    page.pixels.assign(std::istreambuf_iterator<char>(in), {});
    return page;
}

// The pixel box (x0, y0, x1, y1; inclusive) where two renderings differ; empty when equal.
std::vector<int> changedArea(const GreyPage& a, const GreyPage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return {-1};
    int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const size_t i =
                static_cast<size_t>(y) * static_cast<size_t>(a.width) + static_cast<size_t>(x);
            if (i < a.pixels.size() && a.pixels[i] != b.pixels[i]) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        }
    if (x1 < 0)
        return {};
    return {x0, y0, x1, y1};
}

// key=value lines of tests/support/fontcheck.py about the embedded font.
std::map<std::string, std::string> embeddedFont(const std::string& pdf, const std::string& dir) {
    const auto r = runProcess(
        {"/usr/bin/python3", std::string(VK_SOURCE_DIR) + "/tests/support/fontcheck.py", pdf, dir});
    std::map<std::string, std::string> facts;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (facts.empty())
        facts["error"] = r.err;
    return facts;
}

bool haveFontTools() {
    return runProcess({"/usr/bin/python3", "-c", "import fontTools"}).exitCode == 0;
}

const std::vector<std::string> kAllLines = {"/show-cert-name", "y",   "/show-dist-name", "y",
                                            "/show-reason",    "y",   "/show-location",  "y",
                                            "/location",       "Lab", "/show-date-time", "y"};

std::vector<std::string> withLines(std::vector<std::string> args) {
    args.insert(args.end(), kAllLines.begin(), kAllLines.end());
    return args;
}

} // namespace

TEST(VisibleSignature, TextInTheBoxWithAnEmbeddedSubset) {
    SigningSetup setup;
    const std::string input = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/visible.pdf";
    const auto run =
        setup.sign(input, out,
                   withLines({"/x", "50", "/y", "60", "/width", "220", "/height", "110", "/reason",
                              "Approved (final) \\ \xE2\x82\xAC 5, \xD0\x96 \xC3\xA9t\xC3\xA9"}));
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string sig = setup.pdfsig(out);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    std::string qpdfText;
    const int qpdfCode = qpdfCheck(out, &qpdfText);
    EXPECT_TRUE(qpdfCode == 0 || qpdfCode == 3) << qpdfText;

    // Drawn inside the box only (the page is 72 dpi, y counted from the top).
    const GreyPage before = renderGrey(input, setup.dir + "/before");
    const GreyPage after = renderGrey(out, setup.dir + "/after");
    const auto area = changedArea(before, after);
    ASSERT_EQ(area.size(), 4u);
    EXPECT_GE(area[0], 50 - 1);
    EXPECT_LE(area[2], 270 + 1);
    EXPECT_GE(area[1], after.height - 170 - 1);
    EXPECT_LE(area[3], after.height - 60 + 1);
    EXPECT_GT(area[3] - area[1], 40) << "several lines of text";

    if (!haveFontTools())
        GTEST_SKIP() << "python3-fonttools missing";
    auto facts = embeddedFont(out, setup.dir + "/font");
    EXPECT_EQ(facts["fonts"], "1") << facts["error"];
    EXPECT_EQ(facts["basefont"], "/AAalAA+Arial");
    EXPECT_EQ(facts["fontname"], "/AAalAA+Arial");
    EXPECT_EQ(facts["descent"], "-200");
    EXPECT_EQ(facts["encoding"], "False");
    EXPECT_EQ(facts["widthcount"], "224");
    EXPECT_EQ(facts["length1"], "True");
    EXPECT_EQ(facts["checksum"], "0xB1B0AFBA");
    EXPECT_EQ(facts["widthMismatches"], "0");
    EXPECT_EQ(facts.count("badComponent"), 0u);
    EXPECT_NE(facts["composites"], "0"); // the accented letters
    EXPECT_EQ(facts["tables"].find("OS/2"), std::string::npos) << facts["tables"];
    EXPECT_EQ(facts["tables"].find("kern"), std::string::npos) << facts["tables"];

    // Without composite glyphs the subset is the used glyphs and two copies of glyph 0.
    const std::string plain = setup.dir + "/plain.pdf";
    ASSERT_EQ(
        setup
            .sign(input, plain,
                  {"/width", "200", "/height", "50", "/show-reason", "y", "/reason", "Hello world"})
            .out,
        "Success\n");
    facts = embeddedFont(plain, setup.dir + "/font2");
    EXPECT_EQ(facts["usedCodes"], "8"); // H e l o, the space, w r d
    EXPECT_EQ(facts["numGlyphs"], std::to_string(std::stoi(facts["usedCodes"]) + 2));
    EXPECT_EQ(facts["checksum"], "0xB1B0AFBA");
}

TEST(VisibleSignature, UprightOnARotatedPage) {
    SigningSetup setup;
    const std::string rotated = setup.dir + "/rotated.pdf";
    ASSERT_EQ(runProcess({"/usr/bin/qpdf", std::string(VK_SOURCE_DIR) + "/data/sample.pdf",
                          "--rotate=+90:1", rotated})
                  .exitCode,
              0);
    const std::string out = setup.dir + "/rotated-signed.pdf";
    const auto run = setup.sign(rotated, out,
                                {"/width", "220", "/height", "60", "/position", "topleft",
                                 "/show-reason", "y", "/reason", "Turned with the page"});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string sig = setup.pdfsig(out);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;

    // MuPDF reads the drawn text back in the page's display orientation: the page's own
    // text runs vertically there, the signature's lines horizontally (direction 1 0).
    const auto text = runProcess({"/usr/bin/mutool", "draw", "-F", "stext", "-o", "-", out, "1"});
    const std::regex line(R"re(<line [^>]*dir="([^"]*)">\s*<font name="([^"]*)")re");
    int signatureLines = 0;
    for (std::sregex_iterator it(text.out.begin(), text.out.end(), line), end; it != end; ++it) {
        if ((*it)[2] == "Arial") {
            ++signatureLines;
            EXPECT_EQ((*it)[1], "1 0");
        } else {
            EXPECT_EQ((*it)[1], "0 1");
        }
    }
    EXPECT_GE(signatureLines, 1);
    const auto plain = runProcess({"/usr/bin/mutool", "draw", "-F", "txt", "-o", "-", out, "1"});
    // The box is 60 points wide on the turned page: the reason wraps.
    EXPECT_NE(plain.out.find("Turned with"), std::string::npos) << plain.out;
}

TEST(VisibleSignature, CorpusSignsVisiblyWhereItSignsInvisibly) {
    const auto files = signableCorpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;
    int index = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        if (file.encrypted && formsForbidden(file.path))
            continue;
        const std::string out = setup.dir + "/visible" + std::to_string(index++) + ".pdf";
        const auto run =
            setup.sign(file.path, out,
                       withLines({"/page", "1", "/x", "20", "/y", "20", "/width", "200", "/height",
                                  "90", "/reason", "Corpus (visible)"}));
        if (run.out != "Success\n" || run.exitCode != 0) {
            ADD_FAILURE() << "signing failed: " << run.out << run.err;
            continue;
        }
        const std::string sig = setup.pdfsig(out);
        EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
        std::string qpdfText;
        const int qpdfCode = qpdfCheck(out, &qpdfText);
        EXPECT_TRUE(qpdfCode == 0 || qpdfCode == 3) << qpdfText;
        EXPECT_EQ(qpdfText.find("ERROR"), std::string::npos) << qpdfText;
    }
}

TEST(VisibleSignature, NoFontLeavesTheFileUntouched) {
    SigningSetup setup;
    const std::string conf = setup.dir + "/fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << setup.dir
                        << "/fccache</cachedir></fontconfig>\n";
    const std::string input = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/nofont.pdf";
    fs::copy_file(input, out);
    const auto run = runProcess({VK_SIGN_BIN, "/f", out, "/sha1", setup.thumbprint, "/width", "200",
                                 "/height", "100", "/show-reason", "y", "/reason", "x"},
                                {{"VELLUMKEEP_HOME", setup.home}, {"FONTCONFIG_FILE", conf}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("could not create font"), std::string::npos) << run.out;
    EXPECT_TRUE(readFileText(out) == readFileText(input));
    // Without text lines the box needs no font.
    const auto bare = runProcess(
        {VK_SIGN_BIN, "/f", out, "/sha1", setup.thumbprint, "/width", "200", "/height", "100"},
        {{"VELLUMKEEP_HOME", setup.home}, {"FONTCONFIG_FILE", conf}});
    EXPECT_EQ(bare.out, "Success\n") << bare.err;
}

// The user's own text with every placeholder, set in a font file of the user's: signed and
// valid, the lines read back filled in; a font file that cannot be used is refused before the
// document is touched.
TEST(VisibleSignature, OwnTextInOwnFont) {
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(dejavu))
        GTEST_SKIP() << "fonts-dejavu-core missing";
    SigningSetup setup;
    const std::string input = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/own.pdf";
    const auto run = setup.sign(
        input, out,
        {"/width", "400", "/height", "120", "/reason", "Approved", "/location", "Lab", "/text",
         "Digitally signed by {name}\\nDN: {dn}\\n{reason} in {location}\\nDate: {datetime}\\n"
         "{date} / {time}",
         "/font", dejavu});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(out).find("Signature is Valid."), std::string::npos);
    const std::string text =
        runProcess({"/usr/bin/mutool", "draw", "-F", "txt", "-o", "-", out, "1"}).out;
    EXPECT_NE(text.find("Digitally signed by Test Signer\nDN: E=signer@"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Approved in Lab"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Date: \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{4}\.\d\d\.\d\d / \d\d:\d\d:\d\d)")))
        << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
    EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
    const auto fonts = runProcess({"/usr/bin/pdffonts", out}).out;
    EXPECT_NE(fonts.find("+DejaVuSans"), std::string::npos) << fonts;

    // Refused, the file left as it was: a truncated copy, a Type 1 font, a missing file.
    const std::string truncated = setup.dir + "/truncated.ttf";
    const std::string whole = readFileText(dejavu);
    vktest::writeFileText(truncated, whole.substr(0, whole.size() / 3));
    const std::string type1 = setup.dir + "/font.pfa";
    vktest::writeFileText(type1, "%!PS-AdobeFont-1.0: Test 001.000\n/FontName /Test def\n"
                                 "currentfile eexec\n" +
                                     std::string(400, 'A'));
    for (const std::string& font : {truncated, type1, setup.dir + "/missing.ttf"}) {
        SCOPED_TRACE(font);
        const std::string target = setup.dir + "/refused.pdf";
        const auto refused = setup.sign(
            input, target, {"/width", "200", "/height", "80", "/text", "x", "/font", font});
        EXPECT_EQ(refused.exitCode, 1);
        // As a refused picture: the run's and the widget's places, then the message.
        EXPECT_TRUE(refused.out.ends_with("] Font file not loaded : " + font + "\n\n"))
            << refused.out;
        EXPECT_TRUE(readFileText(target) == readFileText(input));
    }
}

// ---- incremental updates -------------------------------------------------------------------

namespace {

std::vector<std::string> pdfsigVerdicts(SigningSetup& setup, const std::string& file) {
    std::vector<std::string> verdicts;
    std::istringstream lines(setup.pdfsig(file));
    std::string line;
    while (std::getline(lines, line))
        if (const auto at = line.find("Signature Validation: "); at != std::string::npos)
            verdicts.push_back(line.substr(at + 22));
    return verdicts;
}

bool isPrefix(const std::string& before, const std::string& after) {
    return after.size() > before.size() && after.compare(0, before.size(), before) == 0;
}

// A file signed by someone: some /ByteRange with a positive length.
bool carriesSignature(const std::string& bytes) {
    return std::regex_search(bytes, std::regex(R"(/ByteRange\s*\[\s*\d+\s+[1-9])"));
}

} // namespace

TEST(SigningEndToEnd, CountersignaturesKeepEarlierSignatures) {
    SigningSetup first;
    SigningSetup second("signer-ec");
    const std::string file = first.dir + "/contract.pdf";
    ASSERT_EQ(first.sign(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", file).out, "Success\n");
    const std::string once = readFileText(file);
    ASSERT_EQ(
        second.sign(file, file, {"/width", "180", "/height", "60", "/show-cert-name", "y"}).out,
        "Success\n");
    const std::string twice = readFileText(file);
    EXPECT_TRUE(isPrefix(once, twice));
    EXPECT_EQ(pdfsigVerdicts(first, file),
              (std::vector<std::string>{"Signature is Valid.", "Signature is Valid."}));
    const std::string report = first.pdfsig(file);
    EXPECT_EQ(report.find("Not total document signed"), report.rfind("Not total document signed"));
    EXPECT_NE(report.find("Total document signed"), std::string::npos);
    // The update chains to the section before it and keeps the file's first /ID.
    const std::string update = twice.substr(once.size());
    EXPECT_NE(update.find("/Prev "), std::string::npos);
    std::smatch id1, id2;
    ASSERT_TRUE(std::regex_search(once, id1, std::regex(R"(/ID \[<([0-9a-f]+)>)")));
    ASSERT_TRUE(std::regex_search(update, id2, std::regex(R"(/ID \[<([0-9a-f]+)>)")));
    EXPECT_EQ(id1[1].str(), id2[1].str());

    // A third signature over the two.
    ASSERT_EQ(first.sign(file, file, {"/reason", "Third"}).out, "Success\n");
    EXPECT_TRUE(isPrefix(twice, readFileText(file)));
    EXPECT_EQ(pdfsigVerdicts(first, file), std::vector<std::string>(3, "Signature is Valid."));
    std::string check;
    EXPECT_EQ(qpdfCheck(file, &check), 0) << check;
    const std::string mutool = mutoolVerify(file);
    EXPECT_EQ(mutool.find("Digest error"), std::string::npos) << mutool;
    EXPECT_EQ(mutool.find("Verification error"), std::string::npos) << mutool;
}

TEST(SigningEndToEnd, DocumentsSignedElsewhereKeepTheirVerdicts) {
    const std::string corpus = VK_CORPUS_DIR;
    if (corpus.empty())
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;
    int signedElsewhere = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (entry.path().extension() != ".pdf")
            continue;
        const std::string original = readFileText(entry.path());
        if (!carriesSignature(original) ||
            original.find("/Encrypt") != std::string::npos) // covered with our own files below
            continue;
        SCOPED_TRACE(entry.path().string());
        ++signedElsewhere;
        const std::string out = setup.dir + "/" + entry.path().filename().string();
        const auto before = pdfsigVerdicts(setup, entry.path());
        const auto run = setup.sign(entry.path(), out, {"/reason", "Countersigned"});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        EXPECT_TRUE(isPrefix(original, readFileText(out)));
        auto expected = before;
        expected.push_back("Signature is Valid.");
        EXPECT_EQ(pdfsigVerdicts(setup, out), expected);
        EXPECT_EQ(qpdfCheck(out), 0);
    }
    EXPECT_GE(signedElsewhere, 5);
}

TEST(SigningEndToEnd, CertifiedDocumentsFollowTheirPermission) {
    SigningSetup certifier;
    SigningSetup counter("signer-ec");
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const std::string file = certifier.dir + "/certified" + std::to_string(level) + ".pdf";
        ASSERT_EQ(
            certifier.sign(sample, file, {"/certified-permission", std::to_string(level)}).out,
            "Success\n");
        const std::string certified = readFileText(file);
        const auto run = counter.sign(file, file);
        if (level == 1) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.out.find("certified with no changes allowed"), std::string::npos)
                << run.out;
            EXPECT_TRUE(readFileText(file) == certified);
            continue;
        }
        ASSERT_EQ(run.out, "Success\n") << run.err;
        EXPECT_TRUE(isPrefix(certified, readFileText(file)));
        EXPECT_EQ(pdfsigVerdicts(certifier, file),
                  std::vector<std::string>(2, "Signature is Valid."));
    }
    // Certification must be the first signature.
    const std::string file = certifier.dir + "/signed.pdf";
    ASSERT_EQ(certifier.sign(sample, file).out, "Success\n");
    const std::string signedOnce = readFileText(file);
    const auto run = counter.sign(file, file, {"/certified-permission", "2"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("first signature"), std::string::npos) << run.out;
    EXPECT_TRUE(readFileText(file) == signedOnce);
}

// Objects of a later generation ("3 1 obj") keep it in the update: in their headers, in the
// cross-reference rows and in every reference to them, or readers lose the page.
TEST(SigningEndToEnd, UpdateKeepsGenerationNumbers) {
    const std::string input =
        std::string(VK_CORPUS_DIR) + "/incremental/pdfium_generation_numbers2.pdf";
    if (std::string(VK_CORPUS_DIR).empty() || !fs::exists(input))
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;
    const std::string file = setup.dir + "/generations.pdf";
    const auto run =
        setup.sign(input, file,
                   {"/incremental", "y", "/width", "150", "/height", "50", "/show-cert-name", "y"});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string original = readFileText(input);
    const std::string bytes = readFileText(file);
    ASSERT_TRUE(isPrefix(original, bytes));
    const std::string update = bytes.substr(original.size());
    EXPECT_NE(update.find("\n3 1 obj"), std::string::npos) << update.substr(0, 400);
    EXPECT_NE(update.find("/Contents 6 1 R"), std::string::npos);
    EXPECT_NE(update.find("/P 3 1 R"), std::string::npos);
    EXPECT_FALSE(std::regex_search(update, std::regex(R"([^0-9][36] 0 R)")));
    std::string check;
    EXPECT_EQ(qpdfCheck(file, &check), 0) << check;
    const auto text = runProcess({"/usr/bin/pdftotext", file, "-"});
    EXPECT_NE(text.out.find("Hello, world!"), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find("Error"), std::string::npos) << text.err;
    EXPECT_EQ(pdfsigVerdicts(setup, file), std::vector<std::string>{"Signature is Valid."});
}

TEST(SigningEndToEnd, IncrementalOptionKeepsOriginalBytesAndEncryption) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string plainText = runProcess({"/usr/bin/pdftotext", sample, "-"}).out;
    struct Case {
        const char* label;
        std::vector<std::string> qpdf; // arguments that make the input from the sample
        const char* encryption;        // what qpdf --show-encryption says afterwards
        bool xrefStream;
    } cases[] = {
        {"plain", {}, "File is not encrypted", false},
        {"object streams", {"--object-streams=generate"}, "File is not encrypted", true},
        {"RC4-128", {"--encrypt", "", "owner", "128", "--use-aes=n", "--"}, "R = 3", false},
        {"AES-128",
         {"--encrypt", "", "owner", "128", "--use-aes=y", "--"},
         "stream encryption method: AESv2",
         false},
        {"AES-128, object streams",
         {"--object-streams=generate", "--encrypt", "", "owner", "128", "--use-aes=y", "--"},
         "stream encryption method: AESv2",
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/incremental" + std::to_string(index++) + ".pdf";
        std::vector<std::string> argv = {"/usr/bin/qpdf", "--allow-weak-crypto", sample};
        argv.insert(argv.end(), c.qpdf.begin(), c.qpdf.end());
        argv.push_back(file);
        const auto made = runProcess(argv);
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.err;
        const std::string original = readFileText(file);
        const auto run = setup.sign(file, file,
                                    {"/incremental", "y", "/width", "150", "/height", "50",
                                     "/show-cert-name", "y", "/reason", "Geprüft"});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string bytes = readFileText(file);
        EXPECT_TRUE(isPrefix(original, bytes));
        const std::string update = bytes.substr(original.size());
        EXPECT_EQ(update.find("/Type /XRef") != std::string::npos, c.xrefStream);
        EXPECT_EQ(update.find("\nxref\n") != std::string::npos, !c.xrefStream);
        EXPECT_EQ(pdfsigVerdicts(setup, file), std::vector<std::string>{"Signature is Valid."});
        const auto shown = runProcess({"/usr/bin/qpdf", "--show-encryption", file});
        EXPECT_NE(shown.out.find(c.encryption), std::string::npos) << shown.out;
        std::string check;
        EXPECT_EQ(qpdfCheck(file, &check), 0) << check;
        // The page's own text, and the signer's name drawn in the box (decrypted like the
        // rest of the document).
        const std::string text = runProcess({"/usr/bin/pdftotext", file, "-"}).out;
        EXPECT_NE(text.find(plainText.substr(0, plainText.find('\f'))), std::string::npos) << text;
        EXPECT_NE(text.find("Test Signer"), std::string::npos) << text;
        const auto drawn =
            runProcess({"/usr/bin/mutool", "draw", "-o", setup.dir + "/page.png", file, "1"});
        EXPECT_EQ(drawn.err.find("error"), std::string::npos) << drawn.err;
        // The signature's strings were encrypted with the document's key: read back in clear.
        const auto json = runProcess({"/usr/bin/qpdf", "--json=1", "--json-key=objects", file});
        EXPECT_NE(json.out.find("Geprüft"), std::string::npos);
    }
}

TEST(SigningEndToEnd, TaggedPagesKeepStructParentsThroughRewrite) {
    SigningSetup setup;
    const std::string file = setup.dir + "/tagged.pdf";
    const auto run =
        setup.sign(std::string(VK_SOURCE_DIR) + "/tests/data/reader/untyped_catalog.pdf", file);
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string bytes = readFileText(file);
    EXPECT_NE(bytes.find("/StructParents 0"), std::string::npos);
    EXPECT_NE(bytes.find("/PieceInfo"), std::string::npos);
    EXPECT_EQ(pdfsigVerdicts(setup, file), std::vector<std::string>{"Signature is Valid."});
}

// Entries whose value is null, or a reference to an object that is not there, read as
// absent: the page gets its box from its parent, the annotation a new /Annots, the visible
// box new /Resources, whether the document is rewritten or updated.
TEST(SigningEndToEnd, NullEntriesReadAsAbsent) {
    SigningSetup setup;
    const std::string input = setup.dir + "/nulls.pdf";
    vktest::writeFileText(
        input,
        vktest::buildPdf({"<< /Type /Catalog /Pages 2 0 R /AcroForm null >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 300 400] >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox null /Annots null "
                          "/Resources null /Rotate 9 0 R /Contents 4 0 R >>",
                          "<< /Length 8 >>\nstream\n0 0 m S\n\nendstream"},
                         "/Root 1 0 R"));
    const std::vector<std::vector<std::string>> runs = {
        {}, {"/incremental", "y"}, {"/width", "100", "/height", "50"}};
    for (const auto& extra : runs) {
        const std::string label = extra.empty() ? "rewrite" : extra[0];
        const std::string file = setup.dir + "/signed.pdf";
        const auto run = setup.sign(input, file, extra);
        ASSERT_EQ(run.out, "Success\n") << label << "\n" << run.err;
        EXPECT_EQ(pdfsigVerdicts(setup, file), std::vector<std::string>{"Signature is Valid."})
            << label;
        std::string check;
        const int status = qpdfCheck(file, &check);
        EXPECT_TRUE(status == 0 || status == 3) << label << "\n" << check;
        const auto info = runProcess({"/usr/bin/pdfinfo", file});
        EXPECT_NE(info.out.find(" 300 x 400 pts"), std::string::npos) << label << "\n" << info.out;
    }
}

namespace {

std::string sha256HexOfFile(const std::string& path) {
    const auto r = runProcess({"/usr/bin/openssl", "dgst", "-sha256", "-r", path});
    std::string hex = r.out.substr(0, r.out.find(' '));
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The signed attributes' object names as `openssl cms -print` lists them, in order.
std::vector<std::string> signedAttributeNames(const std::string& printed) {
    std::vector<std::string> names;
    const size_t start = printed.find("signedAttrs:");
    const size_t end = printed.find("signatureAlgorithm:", start);
    if (start == std::string::npos || end == std::string::npos)
        return names;
    const std::string part = printed.substr(start, end - start);
    const std::regex object(R"(object: ([^\s]+))");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), object);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    return names;
}

// Writes the signed bytes and the CMS of `file` into dir and has OpenSSL verify them.
vktest::ProcessResult opensslVerify(const std::string& file, const std::string& dir,
                                    const std::string& rootPem) {
    const std::string bytes = readFileText(file);
    const auto parts = vktest::signedParts(file);
    vktest::writeFileText(
        dir + "/content.bin",
        bytes.substr(0, static_cast<size_t>(parts.range[1])) +
            bytes.substr(static_cast<size_t>(parts.range[2]), static_cast<size_t>(parts.range[3])));
    vktest::writeFileText(dir + "/cms.der", std::string(parts.cms.begin(), parts.cms.end()));
    return runProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                       dir + "/cms.der", "-content", dir + "/content.bin", "-CAfile", rootPem,
                       "-out", "/dev/null"});
}

// The timestamp token of a CMS (the value of its unsigned timestamp attribute) and the
// signature value it stamps; empty when there is none.
void timestampParts(const std::vector<uint8_t>& cms, std::string& token, std::string& value) {
    const pdflib::AsnNode root(cms);
    const pdflib::AsnNode& signerInfo = root.getChild(1).getChild(0).getChild(4).getChild(0);
    const pdflib::AsnNode& last = signerInfo.getChild(signerInfo.childCount() - 1);
    if (last.tag() != 0xA1)
        return;
    const auto tokenBytes = last.getChild(0).getChild(1).getChild(0).encoded();
    token.assign(tokenBytes.begin(), tokenBytes.end());
    const auto valueBytes = signerInfo.getChild(signerInfo.childCount() - 2).contentBytes();
    value.assign(valueBytes.begin(), valueBytes.end());
}

} // namespace

TEST(SigningEndToEnd, PadesBaselineSignatures) {
    SigningSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    runProcess({"/usr/bin/openssl", "x509", "-in", setup.pki.cert("signer"), "-outform", "DER",
                "-out", setup.dir + "/signer.der"});
    const std::string signerHash = sha256HexOfFile(setup.dir + "/signer.der");
    // hashAlgo=sha1 does not weaken a PAdES signature.
    setup.setRegistry("hashAlgo=sha1\n");

    struct Case {
        const char* label;
        std::vector<std::string> extra;
        bool timestamp;
    } cases[] = {
        {"B-B", {"/pades", "y"}, false},
        {"B-T", {"/pades", "y", "/timestamp-url", tsa.url()}, true},
        {"B-T certifying",
         {"/pades", "Y", "/timestamp-url", tsa.url(), "/certified-permission", "2"},
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = setup.dir + "/pades" + std::to_string(index++) + ".pdf";
        const auto run = setup.sign(sample, out, c.extra);
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string bytes = readFileText(out);
        EXPECT_NE(bytes.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
        const std::string sig = setup.pdfsig(out, true);
        EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
        EXPECT_NE(sig.find("ETSI.CAdES.detached"), std::string::npos) << sig;
        EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;

        const auto verify = opensslVerify(out, setup.dir, setup.pki.cert("root"));
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        // DER: OpenSSL's own DER encoding of what it read is the same bytes.
        runProcess({"/usr/bin/openssl", "cms", "-cmsout", "-inform", "DER", "-in",
                    setup.dir + "/cms.der", "-outform", "DER", "-out", setup.dir + "/der.der"});
        EXPECT_TRUE(readFileText(setup.dir + "/der.der") == readFileText(setup.dir + "/cms.der"));

        const auto parts = vktest::signedParts(out);
        const std::string printed = cmsPrint(parts.cms, setup.dir);
        EXPECT_EQ(signedAttributeNames(printed),
                  (std::vector<std::string>{"contentType", "messageDigest",
                                            "id-smime-aa-signingCertificateV2"}))
            << printed;
        EXPECT_NE(printed.find("sha256"), std::string::npos);
        EXPECT_EQ(printed.find("sha1"), std::string::npos) << printed;
        // The ESS certificate hash is the SHA-256 of the signer's certificate.
        const auto dump = runProcess(
            {"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", setup.dir + "/cms.der"});
        EXPECT_NE(dump.out.find("[HEX DUMP]:" + signerHash), std::string::npos) << dump.out;

        std::string token, value;
        timestampParts(parts.cms, token, value);
        EXPECT_EQ(!token.empty(), c.timestamp);
        if (!token.empty()) {
            vktest::writeFileText(setup.dir + "/token.der", token);
            vktest::writeFileText(setup.dir + "/value.bin", value);
            const auto ts = runProcess({"/usr/bin/openssl", "ts", "-verify", "-token_in", "-in",
                                        setup.dir + "/token.der", "-data", setup.dir + "/value.bin",
                                        "-CAfile", tsa.caFile(), "-untrusted", tsa.chainFile()});
            EXPECT_NE((ts.out + ts.err).find("Verification: OK"), std::string::npos)
                << ts.out << ts.err;
            const auto info = runProcess({"/usr/bin/openssl", "ts", "-reply", "-token_in", "-in",
                                          setup.dir + "/token.der", "-text"});
            EXPECT_NE(info.out.find("Hash Algorithm: sha256"), std::string::npos) << info.out;
        }
        if (c.extra.size() > 4) {
            EXPECT_NE(bytes.find("/DocMDP"), std::string::npos);
        }
    }
}

namespace {

// The decoded stream of element i (from 0) of an array below the store, as mutool resolves
// it (its paths count array elements from 1).
std::string mutoolStream(const std::string& file, const std::string& array, int i) {
    return runProcess({"/usr/bin/mutool", "show", "-b", file,
                       "trailer/Root/DSS/" + array + "/" + std::to_string(i + 1)})
        .out;
}

int mutoolArrayLength(const std::string& file, const std::string& path) {
    const std::string text =
        runProcess({"/usr/bin/mutool", "show", file, "trailer/Root/DSS/" + path}).out;
    const std::regex ref(R"(\d+ 0 R)");
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), ref), std::sregex_iterator()));
}

// The test PKI's timestamp authority: issued by the intermediate, with OCSP and CRL
// addresses, as real authorities have.
vktest::TestTsa::Given pkiTsa(const TestPki& pki) {
    return {pki.cert("root"), pki.cert("tsa"), pki.key("tsa"), pki.chainFile()};
}

// Every entry of the file's /DSS parses with OpenSSL, the store holds each named test PKI
// certificate, and each of them (all are below the root) is covered by an OCSP response that
// OpenSSL verifies and that says "good" for it, or by a CRL of its issuer that verifies.
void expectStoreCovers(const SigningSetup& setup, const std::string& file,
                       const std::vector<std::string>& names) {
    const std::string& dir = setup.dir;
    std::string subjects;
    const int certCount = mutoolArrayLength(file, "Certs");
    for (int i = 0; i < certCount; ++i) {
        vktest::writeFileText(dir + "/c.der", mutoolStream(file, "Certs", i));
        const auto x = runProcess({"/usr/bin/openssl", "x509", "-inform", "DER", "-in",
                                   dir + "/c.der", "-noout", "-subject"});
        EXPECT_EQ(x.exitCode, 0) << x.err;
        subjects += x.out;
    }
    const int ocspCount = mutoolArrayLength(file, "OCSPs");
    const int crlCount = mutoolArrayLength(file, "CRLs");
    std::vector<std::string> crlIssuers;
    for (int i = 0; i < crlCount; ++i) {
        const std::string path = dir + "/crl" + std::to_string(i) + ".der";
        vktest::writeFileText(path, mutoolStream(file, "CRLs", i));
        const auto r = runProcess({"/usr/bin/openssl", "crl", "-inform", "DER", "-in", path,
                                   "-CAfile", setup.pki.chainFile(), "-noout", "-issuer"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("verify OK"), std::string::npos) << r.err;
        crlIssuers.push_back(r.out.substr(r.out.find('=') + 1));
    }
    for (int i = 0; i < ocspCount; ++i) {
        vktest::writeFileText(dir + "/ocsp" + std::to_string(i) + ".der",
                              mutoolStream(file, "OCSPs", i));
        const auto o =
            runProcess({"/usr/bin/openssl", "ocsp", "-respin",
                        dir + "/ocsp" + std::to_string(i) + ".der", "-resp_text", "-noverify"});
        EXPECT_NE(o.out.find("OCSP Response Status: successful"), std::string::npos) << o.out;
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string pem = setup.pki.cert(name);
        const auto subject =
            runProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-subject"});
        EXPECT_NE(subjects.find(subject.out), std::string::npos) << subjects;
        if (name == "root")
            continue;
        const std::string issuerPem = setup.pki.cert(name == "ca" ? "root" : "ca");
        bool covered = false;
        for (int i = 0; i < ocspCount && !covered; ++i) {
            // The responses answer requests with a nonce; only the response is at hand here.
            const auto o = runProcess({"/usr/bin/openssl", "ocsp", "-respin",
                                       dir + "/ocsp" + std::to_string(i) + ".der", "-issuer",
                                       issuerPem, "-cert", pem, "-CAfile", setup.pki.cert("root"),
                                       "-VAfile", setup.pki.cert("ocsp"), "-no_nonce"});
            covered = o.out.find(pem + ": good") != std::string::npos &&
                      o.err.find("Response verify OK") != std::string::npos;
        }
        const auto issuer =
            runProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-issuer"});
        const std::string issuerName = issuer.out.substr(issuer.out.find('=') + 1);
        for (const auto& crlIssuer : crlIssuers)
            covered = covered || crlIssuer == issuerName;
        EXPECT_TRUE(covered) << "no OCSP response or CRL for " << name;
    }
}

} // namespace

TEST(SigningEndToEnd, PadesLongTermAppendsTheValidationData) {
    SigningSetup setup;
    vktest::TestTsa tsa(pkiTsa(setup.pki));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/lt.pdf";
    const auto run = setup.sign(sample, out, {"/pades", "lt", "/timestamp-url", tsa.url()});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    const std::string bytes = readFileText(out);
    EXPECT_EQ(qpdfCheck(out), 0);
    const std::string sig = setup.pdfsig(out, true);
    EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
    EXPECT_NE(sig.find("ETSI.CAdES.detached"), std::string::npos) << sig;

    // The signed revision ends where the byte range ends, and stands on its own.
    const auto parts = vktest::signedParts(out);
    const auto signedEnd = static_cast<size_t>(parts.range[2] + parts.range[3]);
    ASSERT_LT(signedEnd, bytes.size());
    const std::string signedRevision = bytes.substr(0, signedEnd);
    EXPECT_TRUE(signedRevision.ends_with("%%EOF\n"));
    EXPECT_EQ(bytes.find("/DSS"), bytes.find("/DSS", signedEnd)) << "the store is outside";
    vktest::writeFileText(setup.dir + "/signed.pdf", signedRevision);
    EXPECT_NE(setup.pdfsig(setup.dir + "/signed.pdf").find("Signature is Valid."),
              std::string::npos);
    EXPECT_EQ(opensslVerify(out, setup.dir, setup.pki.cert("root")).exitCode, 0);

    // The chains of the signer and of the timestamp authority, each certificate below the
    // root with its revocation data.
    expectStoreCovers(setup, out, {"signer", "ca", "root", "tsa"});

    // Certificates: the chain (signer, intermediate, root) and the timestamp authority's.
    std::string subjects;
    const int certCount = mutoolArrayLength(out, "Certs");
    EXPECT_GE(certCount, 4);
    for (int i = 0; i < certCount; ++i) {
        vktest::writeFileText(setup.dir + "/c.der", mutoolStream(out, "Certs", i));
        const auto x = runProcess({"/usr/bin/openssl", "x509", "-inform", "DER", "-in",
                                   setup.dir + "/c.der", "-noout", "-subject", "-serial"});
        EXPECT_EQ(x.exitCode, 0) << x.err;
        subjects += x.out;
    }
    for (const char* name : {"signer", "ca", "root"}) {
        const auto x = runProcess(
            {"/usr/bin/openssl", "x509", "-in", setup.pki.cert(name), "-noout", "-subject"});
        EXPECT_NE(subjects.find(x.out), std::string::npos) << name << "\n" << subjects;
    }
    const std::string tsaSubject =
        runProcess({"/usr/bin/openssl", "x509", "-in", tsa.chainFile(), "-noout", "-subject"}).out;
    EXPECT_NE(subjects.find(tsaSubject), std::string::npos) << subjects;

    // Revocation data: every chain element below the root is covered by an OCSP response
    // naming its serial number or by a CRL of its issuer.
    std::string revocation;
    const int ocspCount = mutoolArrayLength(out, "OCSPs");
    for (int i = 0; i < ocspCount; ++i) {
        vktest::writeFileText(setup.dir + "/o.der", mutoolStream(out, "OCSPs", i));
        const auto o = runProcess({"/usr/bin/openssl", "ocsp", "-respin", setup.dir + "/o.der",
                                   "-resp_text", "-noverify"});
        EXPECT_NE(o.out.find("OCSP Response Status: successful"), std::string::npos) << o.out;
        revocation += o.out;
    }
    const int crlCount = mutoolArrayLength(out, "CRLs");
    for (int i = 0; i < crlCount; ++i) {
        vktest::writeFileText(setup.dir + "/r.der", mutoolStream(out, "CRLs", i));
        const auto r = runProcess({"/usr/bin/openssl", "crl", "-inform", "DER", "-in",
                                   setup.dir + "/r.der", "-noout", "-issuer"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        revocation += "CRL " + r.out;
    }
    EXPECT_GT(ocspCount + crlCount, 0);
    for (const char* name : {"signer", "ca"}) {
        const auto serial = runProcess(
            {"/usr/bin/openssl", "x509", "-in", setup.pki.cert(name), "-noout", "-serial"});
        std::string hex = serial.out.substr(serial.out.find('=') + 1);
        hex.erase(hex.find_last_not_of('\n') + 1);
        const auto issuer = runProcess(
            {"/usr/bin/openssl", "x509", "-in", setup.pki.cert(name), "-noout", "-issuer"});
        const std::string issuerName = issuer.out.substr(issuer.out.find('=') + 1);
        const bool byOcsp = revocation.find("Serial Number: " + hex) != std::string::npos;
        const bool byCrl = revocation.find("CRL issuer=" + issuerName) != std::string::npos;
        EXPECT_TRUE(byOcsp || byCrl) << name << " " << hex << "\n" << revocation;
    }

    // The /VRI entry is keyed by the SHA-1 of the /Contents bytes, padding included.
    const std::string hole = bytes.substr(static_cast<size_t>(parts.range[1]) + 1,
                                          static_cast<size_t>(parts.range[2] - parts.range[1]) - 2);
    std::string contents;
    for (size_t i = 0; i + 1 < hole.size(); i += 2)
        contents += static_cast<char>(std::stoi(hole.substr(i, 2), nullptr, 16));
    vktest::writeFileText(setup.dir + "/contents.bin", contents);
    const auto sha1 =
        runProcess({"/usr/bin/openssl", "dgst", "-sha1", "-r", setup.dir + "/contents.bin"});
    std::string key = sha1.out.substr(0, 40);
    for (char& ch : key)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string vri =
        runProcess({"/usr/bin/mutool", "show", out, "trailer/Root/DSS/VRI"}).out;
    EXPECT_NE(vri.find("/" + key), std::string::npos) << key << "\n" << vri;
}

TEST(SigningEndToEnd, PadesLongTermRefusalsLeaveTheFileUntouched) {
    SigningSetup setup;
    SigningSetup norev("norev");
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string original = readFileText(sample);
    struct Case {
        const char* label;
        SigningSetup* setup;
        std::vector<std::string> extra;
        const char* expected; // a regular expression for the whole output
    } cases[] = {
        {"no timestamp server",
         &setup,
         {"/pades", "lt"},
         "PAdES B-LT needs a timestamp: give /timestamp-url\n"},
        {"unknown level",
         &setup,
         {"/pades", "ltv"},
         "invalid value for /pades: ltv \\(y, lt, lta, extend or n\\)\n"},
        {"no revocation data for the chain",
         &norev,
         {"/pades", "lt", "/timestamp-url", tsa.url()},
         R"([^\n]*PAdES B-LT needs the chain's revocation data: [^\n]*No Revocation Signer[^\n]*\n\n)"},
        {"no revocation data for the timestamp authority (its certificate names no service)",
         &setup,
         {"/pades", "lt", "/timestamp-url", tsa.url()},
         R"([\s\S]*PAdES B-LT needs the timestamp authority's revocation data: none was found for "CN=Vellumkeep Test TSA"[\s\S]*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = c.setup->dir + "/refused.pdf";
        const auto run = c.setup->sign(sample, out, c.extra);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.expected))) << run.out;
        EXPECT_TRUE(readFileText(out) == original);
    }
}

// Hostile and broken pictures are refused before anything is written.
TEST(SigningEndToEnd, UnusablePicturesAreRefused) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string original = readFileText(sample);
    const std::string images = std::string(VK_TEST_DATA_DIR) + "/images/";
    for (const char* name : {"bad_headers_only.jpg", "bad_huge.gif", "bad_offset.bmp",
                             "bad_crc.png", "bad_unknown.img", "missing.png"}) {
        SCOPED_TRACE(name);
        const std::string out = setup.dir + "/refused.pdf";
        const auto run = setup.sign(
            sample, out, {"/image-file", images + name, "/width", "200", "/height", "100"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(std::regex_match(
            run.out,
            std::regex(R"(\[signingrun\.cpp:\d+\] addSignature failed - \[sigannot\.cpp:\d+\] )"
                       "Image file not loaded : " +
                       images + name + "\n\n")))
            << run.out;
        EXPECT_TRUE(readFileText(out) == original);
    }
}

namespace {

// The image rows of `pdfimages -list` for page 1: type, width, height, colour, bpc, encoding
// and object number, in listing order.
struct ListedImage {
    std::string type, color, enc;
    int width = 0, height = 0, bpc = 0, object = 0;
};

std::vector<ListedImage> listImages(const std::string& file) {
    const auto r = runProcess({"/usr/bin/pdfimages", "-list", "-f", "1", "-l", "1", file});
    std::vector<ListedImage> rows;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        ListedImage row;
        std::string page, num, comp, interp;
        cols >> page >> num >> row.type >> row.width >> row.height >> row.color >> comp >>
            row.bpc >> row.enc >> interp >> row.object;
        rows.push_back(row);
    }
    return rows;
}

} // namespace

// Pictures of each kind in a visible box of a real document: the image kinds poppler lists,
// the pixels pdfimages extracts against ImageMagick's reading of the source, a valid
// signature, and the picture visible in the rendered page.
TEST(SigningEndToEnd, PicturesInTheVisibleBox) {
    const std::string corpus = VK_CORPUS_DIR;
    if (corpus.empty())
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    const std::string input = corpus + "/xref-classic/samplefiles_libreoffice-writer.pdf";
    const std::string images = std::string(VK_TEST_DATA_DIR) + "/images/";
    SigningSetup setup;
    struct Case {
        const char* file;
        const char* type;  // pdfimages: image, stencil
        const char* color; // rgb, index, -
        int bpc;
        const char* enc;  // jpeg, image (Flate)
        bool exactPixels; // the extracted pixels equal ImageMagick's reading
        bool softMask;
    } cases[] = {
        {"photo.jpg", "image", "rgb", 8, "jpeg", false, false},
        {"rgb24.bmp", "image", "rgb", 8, "jpeg", false, false},
        {"pal4.bmp", "image", "index", 4, "image", true, false},
        {"pal8.bmp", "image", "index", 8, "image", true, false},
        {"pal.gif", "image", "index", 8, "image", true, false},
        {"mono.bmp", "stencil", "-", 1, "image", false, false},
        {"alpha.png", "image", "rgb", 8, "jpeg", false, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = setup.dir + "/img" + std::to_string(index++) + ".pdf";
        const auto run = setup.sign(input, out,
                                    {"/image-file", images + c.file, "/width", "200", "/height",
                                     "120", "/position", "topleft"});
        ASSERT_EQ(run.out, "Success\n");
        EXPECT_NE(setup.pdfsig(out).find("Signature is Valid"), std::string::npos);
        const auto listed = listImages(out);
        ASSERT_FALSE(listed.empty());
        const ListedImage& image = listed[0];
        EXPECT_EQ(image.type, c.type);
        EXPECT_EQ(image.width, 40);
        EXPECT_EQ(image.height, 24);
        EXPECT_EQ(image.color, c.color);
        EXPECT_EQ(image.bpc, c.bpc);
        EXPECT_EQ(image.enc, c.enc);
        EXPECT_EQ(listed.size() > 1 && listed[1].type == "smask", c.softMask);
        if (c.exactPixels) {
            const std::string prefix = setup.dir + "/x" + std::to_string(index);
            runProcess({"/usr/bin/pdfimages", "-png", "-f", "1", "-l", "1", out, prefix});
            const auto rgb =
                runProcess({"/usr/bin/convert", prefix + "-000.png", "-depth", "8", "rgb:-"});
            EXPECT_TRUE(rgb.out == readFileText(images + c.file + ".rgb"));
        }
        // The page's top-left corner now shows the picture: not all white any more.
        const std::string before = renderFirstPage(input, setup.dir + "/before");
        const std::string after = renderFirstPage(out, setup.dir + "/after");
        EXPECT_FALSE(after.empty());
        EXPECT_NE(before, after);
    }
}

// An incremental update of an AES-256 document keeps it encrypted: the appended objects are
// AES-256 (/AESV3) encrypted with the document's file key, and the signature stays valid.
TEST(SigningEndToEnd, Aes256IncrementalUpdateStaysEncrypted) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string plainText = runProcess({"/usr/bin/pdftotext", sample, "-"}).out;
    for (const char* revision : {"6", "5"}) {
        SCOPED_TRACE(revision);
        const std::string encrypted = setup.dir + "/aes256-r" + revision + ".pdf";
        std::vector<std::string> argv = {"/usr/bin/qpdf", sample, "--encrypt", "", "owner", "256"};
        if (std::string(revision) == "5")
            argv.push_back("--force-R5");
        argv.insert(argv.end(), {"--", encrypted});
        const auto made = runProcess(argv);
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.err;
        const std::string before = readFileText(encrypted);
        const auto run = setup.sign(encrypted, encrypted, {"/incremental", "y"});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string after = readFileText(encrypted);
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier bytes changed";
        const auto shown = runProcess({"/usr/bin/qpdf", "--show-encryption", encrypted});
        EXPECT_NE(shown.out.find(std::string("R = ") + revision), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("stream encryption method: AESv3"), std::string::npos)
            << shown.out;
        EXPECT_EQ(qpdfCheck(encrypted), 0);
        EXPECT_EQ(runProcess({"/usr/bin/pdftotext", encrypted, "-"}).out, plainText);
        EXPECT_NE(setup.pdfsig(encrypted).find("Signature is Valid."), std::string::npos);
    }
}

// A damaged encryption dictionary is refused by name, with the file untouched.
TEST(SigningEndToEnd, DamagedEncryptionDictionaryIsNamed) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const struct {
        const char* label;
        const char* bits;
        std::string from, to;
    } cases[] = {
        {"AES-128 without /O", "128", "/O <", "/X <"},
        {"AES-256 without /UE", "256", "/UE <", "/XE <"},
        {"AES-256 /Perms not matching /P", "256", "/P -4", "/P -8"},
        {"encryption object unreadable", "128", "/Filter /Standard", "/Filter <<Standard"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = setup.dir + "/damaged-enc" + std::to_string(index++) + ".pdf";
        std::vector<std::string> argv = {"/usr/bin/qpdf", sample, "--encrypt", "", "owner", c.bits};
        if (std::string(c.bits) == "128")
            argv.push_back("--use-aes=y");
        argv.insert(argv.end(), {"--", path});
        const auto made = runProcess(argv);
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.err;
        std::string bytes = readFileText(path);
        const size_t at = bytes.find(c.from);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, c.from.size(), c.to);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        const auto run = setup.sign(path, path);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "Could not open file: " + path +
                               "\nIt is damaged beyond repair: its encryption dictionary is "
                               "damaged.\n");
        EXPECT_TRUE(readFileText(path) == bytes);
    }
}

// Damaged copies of the corpus files (a fixed seed): every copy in which qpdf finds a page is
// signed with a valid signature, unless the document's permissions forbid it; no copy
// crashes, hangs or is reported signed without a valid signature.
TEST(SigningEndToEnd, DamagedCopiesSignWheneverQpdfFindsPages) {
    std::vector<CorpusFile> files;
    for (auto& f : signableCorpusFiles())
        if (!(f.encrypted && formsForbidden(f.path)))
            files.push_back(std::move(f));
    if (files.empty())
        GTEST_SKIP() << "no corpus (VK_CORPUS_DIR)";
    SigningSetup setup;
    constexpr int kCases = 300;
    std::mt19937 rng(20261213);
    int both = 0, onlyOurs = 0, onlyQpdf = 0, neither = 0;
    for (int i = 0; i < kCases; ++i) {
        const CorpusFile& source = files[rng() % files.size()];
        const int kind = i % 5;
        const std::string damaged = vktest::mutate(readFileText(source.path), kind, rng);
        const std::string path = setup.dir + "/damaged" + std::to_string(i) + ".pdf";
        vktest::writeFileText(path, damaged);
        const std::string label =
            "case " + std::to_string(i) + " kind " + std::to_string(kind) + " of " + source.path;

        const auto shown =
            runProcess({"/usr/bin/timeout", "60", "/usr/bin/qpdf", "--show-npages", path});
        const bool qpdfPages =
            (shown.exitCode == 0 || shown.exitCode == 3) && std::atoi(shown.out.c_str()) > 0;
        const auto run = runProcess(
            {"/usr/bin/timeout", "60", VK_SIGN_BIN, "/f", path, "/sha1", setup.thumbprint},
            {{"VELLUMKEEP_HOME", setup.home}, {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv}});
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1)
            << label << ": exit " << run.exitCode << " (crash or hang)";
        bool ours = false;
        if (run.out == "Success\n" && run.exitCode == 0) {
            const std::string sig = setup.pdfsig(path);
            ours = sig.find("Signature is Valid.") != std::string::npos;
            EXPECT_TRUE(ours) << label << ": reported signed, but " << sig;
        } else {
            EXPECT_TRUE(readFileText(path) == damaged) << label << ": refused but changed";
        }
        const bool permissions = run.out.find("Cannot enter password") != std::string::npos;
        if (qpdfPages && !ours && !permissions) {
            // Kept in the build folder for a closer look.
            const fs::path keep = fs::path(VK_BINARY_DIR) / "damaged-copies";
            fs::create_directories(keep);
            vktest::writeFileText((keep / ("damaged" + std::to_string(i) + ".pdf")).string(),
                                  damaged);
            ADD_FAILURE() << label << ": qpdf finds " << shown.out << " pages, we say " << run.out;
        }
        (ours ? (qpdfPages ? both : onlyOurs) : (qpdfPages ? onlyQpdf : neither))++;
    }
    std::printf("damaged copies: %d cases, signed by both-qpdf-and-us %d, only us %d, only qpdf "
                "%d, neither %d\n",
                kCases, both, onlyOurs, onlyQpdf, neither);
}

// ---- what an update may change -------------------------------------------------------------

namespace {

// What the update from `earlier` to `later` changed beyond what a new signature, a document
// security store or a document timestamp may change (tests/support/revisiondiff.py): one
// line per object, empty when nothing else changed.
std::string forbiddenChanges(const std::string& earlier, const std::string& later) {
    const auto r =
        runProcess({"/usr/bin/python3",
                    std::string(VK_SOURCE_DIR) + "/tests/support/revisiondiff.py", earlier, later});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// One page under a /Pages node that gives it its /MediaBox, /Resources and /Rotate 0; the
// page itself holds only /Type, /Parent and /Contents.
std::string inheritedBoxesPdf() {
    return vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 400 300] /Rotate 0 "
         "/Resources << /Font << /F1 5 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
         "<< /Length 40 >>\nstream\nBT /F1 24 Tf 40 150 Td (Inherited) Tj ET\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
        "/Root 1 0 R");
}

// A document with one signed field (a placeholder signature: the verdict does not matter
// here) whose field carries `lock` and whose signature dictionary carries `reference`.
std::string lockedFieldPdf(const std::string& lock, const std::string& reference) {
    return vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 400 300] >>",
         "<< /Type /Page /Parent 2 0 R /Annots [4 0 R] >>",
         "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Locked) /Rect [0 0 0 0] /P 3 0 R "
         "/V 5 0 R " +
             lock + " >>",
         "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
         "/ByteRange [0 10 20 30] /Contents <3082> " +
             reference + " >>"},
        "/Root 1 0 R");
}

} // namespace

// Each update keeps every object of the earlier revision as it was, but for what the new
// signature adds: its field in /Fields, its widget in the page's /Annots. Pages keep exactly
// their own keys (nothing they inherit is written into them), and invisible signatures have
// an empty box.
TEST(SigningEndToEnd, UpdatesChangeOnlyWhatTheSignatureAdds) {
    SigningSetup first;
    SigningSetup second("signer-ec");
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string inherited = first.dir + "/inherited.pdf";
    vktest::writeFileText(inherited, inheritedBoxesPdf());
    const std::string locked2 = first.dir + "/locked2.pdf";
    vktest::writeFileText(locked2,
                          lockedFieldPdf("/Lock << /Type /SigFieldLock /Action /All /P 2 >>", ""));
    const std::string listed = first.dir + "/listed.pdf";
    vktest::writeFileText(
        listed,
        lockedFieldPdf("/Lock << /Type /SigFieldLock /Action /Include /Fields [(a)] >>", ""));
    const std::string picture = std::string(VK_TEST_DATA_DIR) + "/images/alpha.png";
    const std::vector<std::string> visible = {"/width",      "150",   "/height",         "60",
                                              "/image-file", picture, "/show-cert-name", "y"};
    struct Case {
        std::string label;
        std::string input;
        std::vector<std::vector<std::string>> before; // signings by the first signer
        std::vector<std::string> last;                // the update under test
        bool invisible;
    };
    std::vector<Case> cases = {
        {"second approval signature", sample, {{}}, {}, true},
        {"visible with picture on a page with inherited boxes",
         inherited,
         {{"/incremental", "y"}},
         visible,
         false},
        {"first signature appended to a page with inherited boxes",
         inherited,
         {},
         {"/incremental", "y"},
         true},
        {"certified for form filling, then an approval",
         sample,
         {{"/certified-permission", "2"}},
         {},
         true},
        {"certified for annotations, then an approval",
         sample,
         {{"/certified-permission", "3"}},
         {},
         true},
        {"field lock with permission 2", locked2, {}, {}, true},
        {"field lock listing fields only", listed, {}, {}, true},
    };
    const std::string corpus = VK_CORPUS_DIR;
    if (!corpus.empty()) {
        cases.push_back({"page tree with inherited boxes",
                         corpus + "/pages/pdfium_annots.pdf",
                         {{"/incremental", "y"}},
                         {"/page", "2", "/width", "120", "/height", "40", "/show-date", "y"},
                         false});
        // The file's cross-reference stream is object 4341 while its /Size is 4341: new
        // objects must not take that number (the stream would be redefined).
        cases.push_back({"cross-reference stream outside /Size",
                         corpus + "/xref-stream/pdfplumber_scotus-transcript-p1.pdf",
                         {},
                         {"/incremental", "y"},
                         true});
        for (const char* name : {"pyhanko_minimal-signed-twice-both-created.pdf",
                                 "qpdf_digitally-signed.pdf", "pdfjs_signed_verified.pdf"})
            cases.push_back({std::string("signed elsewhere: ") + name,
                             corpus + "/signed/" + name,
                             {},
                             {},
                             true});
    }
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = first.dir + "/update" + std::to_string(index) + ".pdf";
        const std::string earlier = first.dir + "/earlier" + std::to_string(index++) + ".pdf";
        fs::copy_file(c.input, file, fs::copy_options::overwrite_existing);
        for (const auto& args : c.before)
            ASSERT_EQ(first.sign(file, file, args).out, "Success\n");
        fs::copy_file(file, earlier, fs::copy_options::overwrite_existing);
        const auto verdictsBefore = pdfsigVerdicts(first, earlier);
        const auto run = second.sign(file, file, c.last);
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string before = readFileText(earlier);
        const std::string after = readFileText(file);
        ASSERT_TRUE(isPrefix(before, after));
        EXPECT_EQ(forbiddenChanges(earlier, file), "");
        auto expected = verdictsBefore;
        expected.push_back("Signature is Valid.");
        EXPECT_EQ(pdfsigVerdicts(first, file), expected);
        const std::string update = after.substr(before.size());
        const bool emptyBox = std::regex_search(
            update, std::regex(R"(/Rect \[0(\.0+)? 0(\.0+)? 0(\.0+)? 0(\.0+)? ?\])"));
        EXPECT_EQ(emptyBox, c.invisible) << update.substr(0, 2000);
        EXPECT_EQ(qpdfCheck(file), 0);
    }
}

// An earlier signature whose field lock (or FieldMDP reference) allows no changes refuses a
// new signature, as a certification with permission 1 does; the file stays as it was.
TEST(SigningEndToEnd, FieldLocksWithPermissionOneRefuseNewSignatures) {
    SigningSetup setup;
    const struct {
        const char* label;
        std::string pdf;
    } cases[] = {
        {"/Lock", lockedFieldPdf("/Lock << /Type /SigFieldLock /Action /All /P 1 >>", "")},
        {"FieldMDP reference",
         lockedFieldPdf("", "/Reference [<< /Type /SigRef /TransformMethod /FieldMDP "
                            "/TransformParams << /Type /TransformParams /Action /All /P 1 "
                            "/V /1.2 >> >>]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/locked.pdf";
        vktest::writeFileText(file, c.pdf);
        const auto run = setup.sign(file, file, {"/incremental", "y"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find("signature field lock allows no changes"), std::string::npos)
            << run.out;
        EXPECT_TRUE(readFileText(file) == c.pdf);
    }
}

// ---- long-term archiving: document timestamps and renewal ----------------------------------

namespace {

// The document timestamp that ends the file: its dictionary's type and subfilter, and its
// token verified by OpenSSL over the byte ranges with the test root.
void expectEndsWithDocumentTimestamp(const SigningSetup& setup, const std::string& file) {
    const std::string bytes = readFileText(file);
    const auto parts = vktest::signedParts(file);
    ASSERT_TRUE(parts.found);
    EXPECT_EQ(parts.range[2] + parts.range[3], static_cast<long long>(bytes.size()));
    // The entries around the hole (the writer puts /Contents first).
    const size_t holeStart = static_cast<size_t>(parts.range[1]);
    const std::string dict = bytes.substr(holeStart > 300 ? holeStart - 300 : 0, 300) +
                             bytes.substr(static_cast<size_t>(parts.range[2]), 300);
    EXPECT_NE(dict.find("/Type /DocTimeStamp"), std::string::npos) << dict;
    EXPECT_NE(dict.find("/SubFilter /ETSI.RFC3161"), std::string::npos) << dict;
    vktest::writeFileText(
        setup.dir + "/ranges.bin",
        bytes.substr(0, static_cast<size_t>(parts.range[1])) +
            bytes.substr(static_cast<size_t>(parts.range[2]), static_cast<size_t>(parts.range[3])));
    vktest::writeFileText(setup.dir + "/doctoken.der",
                          std::string(parts.cms.begin(), parts.cms.end()));
    const auto verify =
        runProcess({"/usr/bin/openssl", "ts", "-verify", "-data", setup.dir + "/ranges.bin", "-in",
                    setup.dir + "/doctoken.der", "-token_in", "-CAfile", setup.pki.cert("root"),
                    "-untrusted", setup.pki.chainFile()});
    EXPECT_NE(verify.out.find("Verification: OK"), std::string::npos) << verify.out << verify.err;
}

// A renewal run: no /sha1, only the file, the level and the timestamp server.
vktest::ProcessResult renew(const SigningSetup& setup, const std::string& file,
                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {VK_SIGN_BIN, "/f", file, "/pades", "extend"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, {{"VELLUMKEEP_HOME", setup.home}});
}

} // namespace

// B-LTA: the signed revision, then the validation data of the signer and of the timestamp
// authority, then a document timestamp over all of it; nothing of the signed revision changes.
TEST(SigningEndToEnd, PadesArchiveEndsWithADocumentTimestamp) {
    SigningSetup setup;
    vktest::TestTsa tsa(pkiTsa(setup.pki));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const std::string out = setup.dir + "/lta.pdf";
    const auto run = setup.sign(sample, out, {"/pades", "lta", "/timestamp-url", tsa.url()});
    ASSERT_EQ(run.out, "Success\n") << run.err;
    EXPECT_EQ(qpdfCheck(out), 0);
    EXPECT_EQ(pdfsigVerdicts(setup, out).front(), "Signature is Valid.");
    expectStoreCovers(setup, out, {"signer", "ca", "root", "tsa"});
    expectEndsWithDocumentTimestamp(setup, out);

    // The signature's revision, cut where its byte range ends, changes only by the store and
    // the document timestamp's field.
    const std::string bytes = readFileText(out);
    std::smatch range;
    ASSERT_TRUE(std::regex_search(bytes, range, std::regex(R"(/ByteRange \[0 (\d+) (\d+) (\d+))")));
    const size_t signedEnd = std::stoull(range[2]) + std::stoull(range[3]);
    vktest::writeFileText(setup.dir + "/signed.pdf", bytes.substr(0, signedEnd));
    EXPECT_EQ(forbiddenChanges(setup.dir + "/signed.pdf", out), "");
}

// Renewal of documents signed by us or elsewhere: one update with the validation data of
// every signature, then a document timestamp; every earlier verdict stays.
TEST(SigningEndToEnd, RenewalAddsValidationDataAndADocumentTimestamp) {
    SigningSetup setup;
    vktest::TestTsa tsa(pkiTsa(setup.pki));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    std::vector<std::pair<std::string, std::string>> inputs; // label, file
    const std::string ours = setup.dir + "/ours.pdf";
    ASSERT_EQ(setup.sign(sample, ours, {"/pades", "y", "/timestamp-url", tsa.url()}).out,
              "Success\n");
    inputs.emplace_back("signed here (B-T)", ours);
    const std::string corpus = VK_CORPUS_DIR;
    if (!corpus.empty())
        for (const char* name :
             {"pyhanko_minimal-signed-twice-both-created.pdf", "qpdf_digitally-signed.pdf"})
            inputs.emplace_back(name, corpus + "/signed/" + name);
    int index = 0;
    for (const auto& [label, input] : inputs) {
        SCOPED_TRACE(label);
        const std::string file = setup.dir + "/renewed" + std::to_string(index) + ".pdf";
        const std::string earlier = setup.dir + "/before" + std::to_string(index++) + ".pdf";
        fs::copy_file(input, file, fs::copy_options::overwrite_existing);
        fs::copy_file(input, earlier, fs::copy_options::overwrite_existing);
        const auto before = pdfsigVerdicts(setup, earlier);
        const auto run = renew(setup, file, {"/timestamp-url", tsa.url()});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        EXPECT_TRUE(isPrefix(readFileText(earlier), readFileText(file)));
        auto verdicts = pdfsigVerdicts(setup, file);
        ASSERT_EQ(verdicts.size(), before.size() + 1);
        verdicts.pop_back(); // the document timestamp: pdfsig does not check those
        EXPECT_EQ(verdicts, before);
        EXPECT_EQ(forbiddenChanges(earlier, file), "");
        EXPECT_EQ(qpdfCheck(file), 0);
        expectEndsWithDocumentTimestamp(setup, file);
        if (input == ours)
            expectStoreCovers(setup, file, {"signer", "ca", "root", "tsa"});
    }

    // Refused before anything is written: an unsigned document, a missing server.
    const std::string unsignedCopy = setup.dir + "/unsigned.pdf";
    fs::copy_file(sample, unsignedCopy, fs::copy_options::overwrite_existing);
    const std::string original = readFileText(unsignedCopy);
    auto refused = renew(setup, unsignedCopy, {"/timestamp-url", tsa.url()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("carries no signature"), std::string::npos) << refused.out;
    refused = renew(setup, ours, {});
    EXPECT_EQ(refused.out, "PAdES renewal needs a timestamp: give /timestamp-url\n");
    EXPECT_TRUE(readFileText(unsignedCopy) == original);
}

// The validation data of an encrypted document goes into an encrypted update, like the
// signature before it, whatever the cipher; rewritten (an empty user password, no
// /incremental), the document is saved in clear with its store and timestamp.
TEST(SigningEndToEnd, PadesLongTermOnEncryptedDocuments) {
    SigningSetup setup;
    vktest::TestTsa tsa(pkiTsa(setup.pki));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    const struct {
        const char* label;
        std::vector<std::string> encrypt; // qpdf --encrypt key length and options
        bool incremental;
        const char* encryption; // what qpdf --show-encryption says afterwards
    } cases[] = {
        {"RC4-128", {"128", "--use-aes=n"}, true, "R = 3"},
        {"AES-128", {"128", "--use-aes=y"}, true, "stream encryption method: AESv2"},
        {"AES-256", {"256"}, true, "stream encryption method: AESv3"},
        {"RC4-128 rewritten", {"128", "--use-aes=n"}, false, "File is not encrypted"},
        {"AES-128 rewritten", {"128", "--use-aes=y"}, false, "File is not encrypted"},
        {"AES-256 rewritten", {"256"}, false, "File is not encrypted"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/encrypted" + std::to_string(index++) + ".pdf";
        std::vector<std::string> argv = {
            "/usr/bin/qpdf", "--allow-weak-crypto", sample, "--encrypt", "", "owner"};
        argv.insert(argv.end(), c.encrypt.begin(), c.encrypt.end());
        argv.insert(argv.end(), {"--", file});
        const auto made = runProcess(argv);
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.err;
        const std::string original = readFileText(file);
        std::vector<std::string> options = {"/pades", "lta", "/timestamp-url", tsa.url()};
        if (c.incremental)
            options.insert(options.end(), {"/incremental", "y"});
        const auto run = setup.sign(file, file, options);
        ASSERT_EQ(run.out, "Success\n") << run.err;
        EXPECT_EQ(isPrefix(original, readFileText(file)), c.incremental);
        EXPECT_EQ(pdfsigVerdicts(setup, file).front(), "Signature is Valid.");
        std::string check;
        EXPECT_EQ(qpdfCheck(file, &check), 0) << check;
        const auto shown = runProcess({"/usr/bin/qpdf", "--show-encryption", file});
        EXPECT_NE(shown.out.find(c.encryption), std::string::npos) << shown.out;
        // Read with the document's (empty) user password when encrypted.
        expectStoreCovers(setup, file, {"signer", "ca", "root", "tsa"});
        expectEndsWithDocumentTimestamp(setup, file);
    }
}

namespace {

// Names of unfinished temporary files in a folder.
std::vector<std::string> unfinishedFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".vellumkeep-unfinished-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// Several approvers (or a script started twice) sign one file at the same time, while other
// files are signed in the same home: every run succeeds and every signature is in the file,
// each one valid.
TEST(SigningEndToEnd, ConcurrentRunsOnOneFileKeepEverySignature) {
    SigningSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    for (const int runs : {4, 12}) {
        SCOPED_TRACE(runs);
        const std::string shared = setup.dir + "/shared" + std::to_string(runs) + ".pdf";
        fs::copy_file(sample, shared);
        std::vector<std::string> files(static_cast<size_t>(runs), shared);
        for (int i = 0; i < 2; ++i) {
            files.push_back(setup.dir + "/other" + std::to_string(runs) + "-" + std::to_string(i) +
                            ".pdf");
            fs::copy_file(sample, files.back());
        }
        std::vector<vktest::ProcessResult> results(files.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < files.size(); ++i)
            threads.emplace_back([&, i] {
                results[i] = runProcess({VK_SIGN_BIN, "/f", files[i], "/sha1", setup.thumbprint,
                                         "/timestamp-url", tsa.url(), "/reason",
                                         "approver " + std::to_string(i)},
                                        {{"VELLUMKEEP_HOME", setup.home}});
            });
        for (auto& thread : threads)
            thread.join();
        for (size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i].out, "Success\n") << "run " << i << ": " << results[i].err;

        const std::string sig = setup.pdfsig(shared);
        EXPECT_EQ(occurrences(sig, "Signature is Valid."), static_cast<size_t>(runs)) << sig;
        EXPECT_EQ(occurrences(sig, "Signer Certificate Common Name"), static_cast<size_t>(runs))
            << sig;
        // Each run's reason is in the file once: no run's signature replaced another's.
        const std::string bytes = readFileText(shared);
        for (int i = 0; i < runs; ++i)
            EXPECT_EQ(occurrences(bytes, "(approver " + std::to_string(i) + ")"), 1u) << i;
        std::string qpdfText;
        EXPECT_EQ(qpdfCheck(shared, &qpdfText), 0) << qpdfText;
        for (size_t i = static_cast<size_t>(runs); i < files.size(); ++i)
            EXPECT_EQ(occurrences(setup.pdfsig(files[i]), "Signature is Valid."), 1u);
        EXPECT_EQ(unfinishedFiles(setup.dir), std::vector<std::string>{});
    }
}

// An editor or a sync client replaces the file while a run waits on a slow timestamp server:
// the run refuses, their file stays byte for byte, nothing of the run is left.
TEST(SigningEndToEnd, FileReplacedDuringTheRunIsKept) {
    SigningSetup setup;
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const std::string file = setup.dir + "/doc.pdf";
    fs::copy_file(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", file);
    vktest::ProcessResult result;
    std::thread run([&] {
        result = runProcess(
            {VK_SIGN_BIN, "/f", file, "/sha1", setup.thumbprint, "/timestamp-url", tsa.url("slow")},
            {{"VELLUMKEEP_HOME", setup.home}});
    });
    // The run's temporary file exists once the document is read and being written, while the
    // timestamp server is asked.
    bool writing = false;
    for (int i = 0; i < 6000 && !writing; ++i) {
        writing = !unfinishedFiles(setup.dir).empty();
        if (!writing)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string theirs = readFileText(file) + "% their edit\n";
    vktest::writeFileText(setup.dir + "/theirs.tmp", theirs);
    fs::rename(setup.dir + "/theirs.tmp", file);
    run.join();
    ASSERT_TRUE(writing);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Unable to save file [" + file + "] - " + file +
                              " changed while it was being signed; nothing was written\n");
    EXPECT_TRUE(readFileText(file) == theirs);
    EXPECT_EQ(unfinishedFiles(setup.dir), std::vector<std::string>{});
}
