// Signing real documents through the real VellumkeepSign binary, with a local PKI (OCSP and
// CRL server, RFC 3161 server on 127.0.0.1), checked by poppler's pdfsig, MuPDF, qpdf and
// OpenSSL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;
using vktest::TestPki;

namespace {

std::string thumbprintOf(const std::string& pem) {
    auto r =
        runProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
    std::string text = r.out.substr(r.out.find('=') + 1);
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    return hex;
}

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
        thumbprint = thumbprintOf(pki.cert(signerName));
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
    const std::string corpus = VK_CORPUS_DIR;
    if (corpus.empty())
        return files;
    std::ifstream manifest(corpus + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line); // header
    while (std::getline(manifest, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        if (cols.size() < 12)
            continue;
        const std::string& encryption = cols[7];
        const std::string& needsPassword = cols[8];
        const std::string& damaged = cols[11];
        // Files nobody can open, files that need a password, and AES-256 files (refused by
        // design) are covered by the reader's and the decryption tests.
        if (damaged.rfind("UNRECOVERABLE", 0) == 0 || needsPassword.rfind("yes", 0) == 0 ||
            encryption.find("AES-256") != std::string::npos ||
            encryption.find("R5") != std::string::npos ||
            encryption.find("R6") != std::string::npos)
            continue;
        files.push_back({corpus + "/" + cols[0], line, encryption.rfind("none", 0) != 0});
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

        const std::string mu = mutoolVerify(out);
        EXPECT_EQ(mu.find("Digest error"), std::string::npos) << mu;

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
    const std::string bytes = readFileText(out);
    const std::string signedBytes =
        bytes.substr(0, static_cast<size_t>(parts.range[1])) +
        bytes.substr(static_cast<size_t>(parts.range[2]), static_cast<size_t>(parts.range[3]));
    vktest::writeFileText(setup.dir + "/content.bin", signedBytes);
    vktest::writeFileText(setup.dir + "/cms.der", std::string(parts.cms.begin(), parts.cms.end()));
    const auto verify =
        runProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    setup.dir + "/cms.der", "-content", setup.dir + "/content.bin", "-CAfile",
                    setup.pki.cert("root"), "-out", "/dev/null"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE((verify.out + verify.err).find("Verification successful"), std::string::npos);

    // A second run uses the sizes measured by the first.
    const auto again = setup.sign(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", out,
                                  {"/timestamp-url", tsa.url()});
    EXPECT_EQ(again.out, "Success\n") << again.err;
    EXPECT_NE(readFileText(setup.home + "/registry").find("certSizeCache"), std::string::npos);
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
    const std::string original = readFileText(sample);

    // An encrypted copy of the signer's key, for the PIN cases.
    SigningSetup locked;
    fs::remove(locked.home + "/store/My/signer.key");
    runProcess({"/usr/bin/openssl", "pkcs8", "-topk8", "-in", locked.pki.key("signer"), "-out",
                locked.home + "/store/My/signer.key", "-passout", "pass:secret", "-v2",
                "aes-256-cbc"});

    struct Case {
        const char* label;
        SigningSetup* setup;
        std::vector<std::string> extra;
        std::string thumbprint; // empty: the setup's own
        const char* expected;   // a regular expression for the whole output
    } cases[] = {
        {"unknown thumbprint",
         &setup,
         {},
         "00112233445566778899aabbccddeeff00112233",
         R"(\[\w+\.cpp:\d+\] [^\n]+\n\n)"},
        {"encrypted key without /pass",
         &locked,
         {},
         "",
         R"(\[\w+\.cpp:\d+\] [^\n]*/pass[^\n]*\n\n)"},
        {"wrong /pass",
         &locked,
         {"/pass", "wrong"},
         "",
         "Failed to set password for private key\n"},
        {"unreachable timestamp server",
         &setup,
         {"/timestamp-url", vktest::TestTsa::deadUrl()},
         "",
         R"([\s\S]*Http request failed[\s\S]*\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = c.setup->dir + "/fail.pdf";
        fs::copy_file(sample, out, fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", out, "/sha1",
                                         c.thumbprint.empty() ? c.setup->thumbprint : c.thumbprint};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const auto run = runProcess(argv, {{"VELLUMKEEP_HOME", c.setup->home}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.expected))) << run.out;
        EXPECT_TRUE(readFileText(out) == original);
    }

    // The right PIN signs.
    const std::string good = locked.dir + "/good.pdf";
    EXPECT_EQ(locked.sign(sample, good, {"/pass", "secret"}).out, "Success\n");

    // A cached size far too small: refused, the cache is dropped, the next run succeeds.
    setup.setRegistry("certSizeCache=" + setup.thumbprint + "-1;10;\n");
    const std::string tiny = setup.dir + "/tiny.pdf";
    const auto run = setup.sign(sample, tiny);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("signature too large for estimated size"), std::string::npos) << run.out;
    EXPECT_TRUE(readFileText(tiny) == original);
    EXPECT_EQ(readFileText(setup.home + "/registry").find(setup.thumbprint + "-1;10;"),
              std::string::npos);
    EXPECT_EQ(setup.sign(sample, tiny).out, "Success\n");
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
        {"AES-256 R6", {"256"}, "", false},
        {"RC4 128-bit with a user password", {"128", "--use-aes=n"}, "user", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string encrypted = setup.dir + "/enc" + std::to_string(index++) + ".pdf";
        std::vector<std::string> argv = {"/usr/bin/qpdf", "--allow-weak-crypto", sample,
                                         "--encrypt",     c.userPassword,        "owner"};
        argv.insert(argv.end(), c.encrypt.begin(), c.encrypt.end());
        argv.insert(argv.end(), {"--", encrypted});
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
