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
#include <vector>

#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"
#include "support/testtsa.h"

namespace fs = std::filesystem;
using vktest::readFileBytes;
using vktest::runProcess;
using vktest::TestPki;

namespace {

std::string makeTempDir(const char* tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string("vk-") + tag + "-XXXXXX"));
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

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
    explicit SigningSetup(const std::string& signerName = "signer") : pki(TestPki::shared()) {
        dir = makeTempDir("sign");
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
    ~SigningSetup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Copies input into the scratch folder and signs the copy.
    vktest::ProcessResult sign(const std::string& input, const std::string& output,
                               const std::vector<std::string>& extra = {}) {
        std::error_code ec;
        if (!fs::equivalent(input, output, ec))
            fs::copy_file(input, output, fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", output, "/sha1", thumbprint};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv,
                          {{"VELLUMKEEP_HOME", home}, {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv}});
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
    vktest::writeFileBytes(path, std::string(der.begin(), der.end()));
    auto r =
        runProcess({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path});
    return r.out + r.err;
}

// The byte range covers the whole file but the hole, and the hole is exactly "<hex>".
void expectWholeFileCovered(const std::string& file) {
    const std::string bytes = readFileBytes(file);
    const auto parts = vktest::signedParts(file);
    ASSERT_TRUE(parts.found) << file;
    EXPECT_EQ(parts.range[0], 0);
    const long long holeStart = parts.range[1];
    const long long holeEnd = parts.range[2];
    EXPECT_EQ(bytes[static_cast<size_t>(holeStart)], '<');
    EXPECT_EQ(bytes[static_cast<size_t>(holeEnd - 1)], '>');
    EXPECT_EQ(parts.range[2] + parts.range[3], static_cast<long long>(bytes.size()));
}

// First page rendered small, as PPM bytes.
std::string renderFirstPage(const std::string& file, const std::string& prefix) {
    runProcess(
        {"/usr/bin/pdftoppm", "-r", "20", "-f", "1", "-l", "1", "-singlefile", file, prefix});
    return readFileBytes(prefix + ".ppm");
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
        // Files nobody can open and files that need a password are covered by the reader's
        // and the decryption tests.
        if (damaged.rfind("UNRECOVERABLE", 0) == 0 || needsPassword.rfind("yes", 0) == 0)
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
            EXPECT_TRUE(readFileBytes(out) == readFileBytes(file.path));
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
    const std::string bytes = readFileBytes(out);
    const std::string signedBytes =
        bytes.substr(0, static_cast<size_t>(parts.range[1])) +
        bytes.substr(static_cast<size_t>(parts.range[2]), static_cast<size_t>(parts.range[3]));
    vktest::writeFileBytes(setup.dir + "/content.bin", signedBytes);
    vktest::writeFileBytes(setup.dir + "/cms.der", std::string(parts.cms.begin(), parts.cms.end()));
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
    EXPECT_NE(readFileBytes(setup.home + "/registry").find("certSizeCache"), std::string::npos);
}

TEST(SigningEndToEnd, CertificationLevelsAndDigestChoice) {
    SigningSetup setup;
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const std::string out = setup.dir + "/cert" + std::to_string(level) + ".pdf";
        const auto run = setup.sign(sample, out, {"/certified-permission", std::to_string(level)});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string bytes = readFileBytes(out);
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
    EXPECT_EQ(readFileBytes(plain).find("/DocMDP"), std::string::npos);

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
    const std::string original = readFileBytes(sample);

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
        EXPECT_TRUE(readFileBytes(out) == original);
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
    EXPECT_TRUE(readFileBytes(tiny) == original);
    EXPECT_EQ(readFileBytes(setup.home + "/registry").find(setup.thumbprint + "-1;10;"),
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
        const std::string before = readFileBytes(encrypted);
        const auto run = setup.sign(encrypted, encrypted);
        if (!c.signs) {
            EXPECT_EQ(run.exitCode, 1) << run.out;
            EXPECT_TRUE(readFileBytes(encrypted) == before);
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
        const std::string before = readFileBytes(encrypted);
        const auto run = setup.sign(encrypted, encrypted, {"/incremental", "y"});
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string after = readFileBytes(encrypted);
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
        std::string bytes = readFileBytes(path);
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
                               " - the document's encryption dictionary is damaged\n");
        EXPECT_TRUE(readFileBytes(path) == bytes);
    }
}

namespace {

// One damaged copy of a file: kind 0 cuts it short, 1 flips bits, 2 zeroes a range, 3
// duplicates a range in place, 4 flips a byte of a page-tree key (/Kids, /Type, /Count,
// /Pages) or of an object header. Only the raw outputs of the generator are used, so the
// copies are the same on every platform.
std::string mutate(std::string bytes, int kind, std::mt19937& rng) {
    const size_t size = bytes.size();
    if (size < 2)
        return bytes;
    switch (kind) {
    case 0:
        bytes.resize(size / 4 + rng() % (size - size / 4));
        break;
    case 1:
        for (int i = 1 + int(rng() % 4); i > 0; --i)
            bytes[rng() % size] ^= char(1u << (rng() % 8));
        break;
    case 2: {
        const size_t at = rng() % size;
        const size_t n = std::min<size_t>(1 + rng() % 64, size - at);
        std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n), '\0');
        break;
    }
    case 3: {
        const size_t at = rng() % size;
        const size_t n = std::min<size_t>(1 + rng() % 256, size - at);
        bytes.insert(at + n, bytes.substr(at, n));
        break;
    }
    default: {
        std::vector<std::pair<size_t, size_t>> spots;
        for (const char* key : {"/Kids", "/Type", "/Count", "/Pages", " 0 obj"})
            for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1))
                spots.emplace_back(at, std::strlen(key));
        if (spots.empty())
            return mutate(std::move(bytes), 1, rng);
        const auto [at, n] = spots[rng() % spots.size()];
        bytes[at + 1 + rng() % (n - 1)] ^= char(1u << (rng() % 8));
        break;
    }
    }
    return bytes;
}

} // namespace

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
    // Cases where qpdf finds pages and we do not, with the reason.
    const std::map<int, const char*> kKnown = {
        // The trailer's /Info names an object that does not exist: saving refuses it on
        // purpose ("invalid /Info object number").
        {151, "/Info names a missing object"},
        // The compressed object stream holding the catalog does not inflate.
        {256, "catalog in an object stream that does not decode"},
        // An unterminated string in the only page swallows the rest of the file.
        {296, "page dictionary cut by an unterminated string"},
    };
    std::mt19937 rng(20261213);
    int both = 0, onlyOurs = 0, onlyQpdf = 0, neither = 0;
    for (int i = 0; i < kCases; ++i) {
        const CorpusFile& source = files[rng() % files.size()];
        const int kind = i % 5;
        const std::string damaged = mutate(readFileBytes(source.path), kind, rng);
        const std::string path = setup.dir + "/damaged" + std::to_string(i) + ".pdf";
        vktest::writeFileBytes(path, damaged);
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
            EXPECT_TRUE(readFileBytes(path) == damaged) << label << ": refused but changed";
        }
        const bool permissions = run.out.find("Cannot enter password") != std::string::npos;
        if (qpdfPages && !ours && !permissions && kKnown.count(i) == 0) {
            // Kept in the build folder for a closer look.
            const fs::path keep = fs::path(VK_BINARY_DIR) / "damaged-copies";
            fs::create_directories(keep);
            vktest::writeFileBytes((keep / ("damaged" + std::to_string(i) + ".pdf")).string(),
                                   damaged);
            ADD_FAILURE() << label << ": qpdf finds " << shown.out << " pages, we say " << run.out;
        }
        (ours ? (qpdfPages ? both : onlyOurs) : (qpdfPages ? onlyQpdf : neither))++;
    }
    std::printf("damaged copies: %d cases, signed by both-qpdf-and-us %d, only us %d, only qpdf "
                "%d, neither %d\n",
                kCases, both, onlyOurs, onlyQpdf, neither);
}
