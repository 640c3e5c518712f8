// Signing with keys on a hardware token: a SoftHSM2 token made at test time in a temporary
// folder, holding the test PKI's RSA and EC signers (key and certificate, same CKA_ID, put
// there with OpenSC's pkcs11-tool). The real VellumkeepSign and VellumkeepCerts binaries
// run against it; pdfsig and OpenSSL check what they sign.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

const std::string kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kCertsTool = std::string(VK_BINARY_DIR) + "/tools/VellumkeepCerts";
const std::string kPin = "4711-pin";
using Env = std::vector<std::pair<std::string, std::string>>;

// A home whose store has the test chain (CA, Root) but no signer in My, a SoftHSM2 token
// "vktoken" with the RSA signer (ID 01) and the EC signer (ID 02), and an NSS database
// trusting the test root.
class TokenSetup {
public:
    TokenSetup() : pki(TestPki::shared()) {
        std::string pattern = (fs::temp_directory_path() / "vk-token-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        home = dir + "/home";
        pki.fillStore(home + "/store", "signer");
        for (const auto& entry : fs::directory_iterator(home + "/store/My"))
            fs::remove(entry.path());
        tokens = dir + "/tokens";
        fs::create_directories(tokens);
        conf = dir + "/softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << tokens
                            << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        expectOk({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "vktoken", "--pin",
                  kPin, "--so-pin", "87654321"});
        importSigner("signer", "01");
        importSigner("signer-ec", "02");
        nss = dir + "/nss";
        fs::create_directories(nss);
        vktest::makeNssDb(nss, pki.cert("root"));
        sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    }
    ~TokenSetup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The environment of a run: this home and token folder, the module from extra.
    Env env(const Env& extra = {{"VELLUMKEEP_PKCS11_MODULE", kSoftHsm}}) const {
        Env all = {{"VELLUMKEEP_HOME", home},
                   {"SOFTHSM2_CONF", conf},
                   {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv},
                   {"VELLUMKEEP_PKCS11_MODULE", vktest::kUnsetEnv}};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Signs a fresh copy of the sample as name.pdf.
    vktest::ProcessResult sign(const std::string& name, const std::string& signer,
                               const std::vector<std::string>& extra, const Env& runEnv) {
        const std::string out = dir + "/" + name + ".pdf";
        fs::copy_file(sample, out, fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", out, "/sha1", pki.thumbprint(signer)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, runEnv);
    }

    std::string pdfsig(const std::string& file) const {
        auto r = runProcess({"/usr/bin/pdfsig", "-nssdir", "sql:" + nss, "-no-ocsp", file});
        return r.out + r.err;
    }

    // OpenSSL's verdict on the CMS over the two signed ranges, with the test chain.
    vktest::ProcessResult cmsVerify(const std::string& file) const {
        const auto parts = vktest::signedParts(file);
        const std::string bytes = readFileText(file);
        vktest::writeFileText(dir + "/content.bin",
                              bytes.substr(0, static_cast<size_t>(parts.range[1])) +
                                  bytes.substr(static_cast<size_t>(parts.range[2]),
                                               static_cast<size_t>(parts.range[3])));
        vktest::writeFileText(dir + "/cms.der", std::string(parts.cms.begin(), parts.cms.end()));
        return runProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                           dir + "/cms.der", "-content", dir + "/content.bin", "-CAfile",
                           pki.cert("root"), "-out", "/dev/null"});
    }

    TestPki& pki;
    std::string dir, home, tokens, conf, nss, sample;

private:
    void expectOk(const std::vector<std::string>& argv) const {
        const auto r = runProcess(argv, {{"SOFTHSM2_CONF", conf}});
        if (r.exitCode != 0)
            throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
    }

    void importSigner(const std::string& name, const std::string& id) const {
        for (const auto& [file, type] :
             {std::pair{pki.key(name), "privkey"}, std::pair{pki.cert(name), "cert"}})
            expectOk({"/usr/bin/pkcs11-tool", "--module", kSoftHsm, "--login", "--pin", kPin,
                      "--write-object", file, "--type", type, "--id", id, "--label", name});
    }
};

// p11-kit's proxy module, or empty when it is not installed.
std::string proxyModule() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"})
        if (fs::exists(std::string(dir) + "/p11-kit-proxy.so"))
            return std::string(dir) + "/p11-kit-proxy.so";
    return {};
}

bool haveTokenTools() {
    return fs::exists(kSoftHsm) && fs::exists("/usr/bin/softhsm2-util") &&
           fs::exists("/usr/bin/pkcs11-tool");
}

} // namespace

TEST(TokenSigning, ListShowsTokenCertificatesAndBothKeyTypesSign) {
    if (!haveTokenTools())
        GTEST_SKIP() << "softhsm2 and opensc are not installed";
    TokenSetup setup;

    const auto list = runProcess({kCertsTool, "/list"}, setup.env());
    ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
    for (const char* signer : {"signer", "signer-ec"})
        EXPECT_NE(list.out.find(setup.pki.thumbprint(signer)), std::string::npos) << signer << "\n"
                                                                                  << list.out;
    EXPECT_NE(list.out.find("Token:      token:vktoken"), std::string::npos) << list.out;

    // RSA with the chain's OCSP evidence and a timestamp, the trial signature of the size
    // estimate included: one login serves the whole run.
    vktest::TestTsa tsa(setup.pki.cert("root"), setup.pki.key("root"));
    const auto rsa =
        setup.sign("rsa", "signer", {"/pass", kPin, "/timestamp-url", tsa.url()}, setup.env());
    ASSERT_EQ(rsa.out, "Success\n") << rsa.err;
    const std::string rsaCheck = setup.pdfsig(setup.dir + "/rsa.pdf");
    EXPECT_NE(rsaCheck.find("Signature is Valid."), std::string::npos) << rsaCheck;
    EXPECT_NE(rsaCheck.find("Certificate is Trusted."), std::string::npos) << rsaCheck;
    const auto verify = setup.cmsVerify(setup.dir + "/rsa.pdf");
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    // EC, with the module named in the settings file instead of the environment.
    std::ofstream(setup.home + "/registry")
        << "[Software\\Vellumkeep]\npkcs11Module=" << kSoftHsm << "\nhashAlgo=sha256\n";
    const auto ec = setup.sign("ec", "signer-ec", {"/pass", kPin}, setup.env({}));
    ASSERT_EQ(ec.out, "Success\n") << ec.err;
    const std::string ecCheck = setup.pdfsig(setup.dir + "/ec.pdf");
    EXPECT_NE(ecCheck.find("Signature is Valid."), std::string::npos) << ecCheck;
    const auto ecVerify = setup.cmsVerify(setup.dir + "/ec.pdf");
    EXPECT_EQ(ecVerify.exitCode, 0) << ecVerify.out << ecVerify.err;
}

TEST(TokenSigning, P11KitProxyIsTheDefaultModule) {
    if (!haveTokenTools() || proxyModule().empty())
        GTEST_SKIP() << "softhsm2, opensc or the p11-kit proxy module is not installed";
    TokenSetup setup;
    // The proxy loads the system's registered modules, SoftHSM2 among them, which finds the
    // test token through SOFTHSM2_CONF.
    const auto run = setup.sign("proxy", "signer", {"/pass", kPin}, setup.env({}));
    ASSERT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(setup.dir + "/proxy.pdf").find("Signature is Valid."),
              std::string::npos);
}

TEST(TokenSigning, FailuresNameTheTokenAndLeaveTheFileUntouched) {
    if (!haveTokenTools())
        GTEST_SKIP() << "softhsm2 and opensc are not installed";
    TokenSetup setup;
    const std::string original = readFileText(setup.sample);
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        Env env;
        std::vector<std::string> expected; // every one appears in the output
        bool removeToken = false;
    };
    const Case cases[] = {
        {"wrong PIN",
         {"/pass", "1111-wrong"},
         {{"VELLUMKEEP_PKCS11_MODULE", kSoftHsm}},
         {"Wrong PIN for the token \"vktoken\"", "/pass"}},
        {"no /pass",
         {},
         {{"VELLUMKEEP_PKCS11_MODULE", kSoftHsm}},
         {"on the token \"vktoken\"", "/pass"}},
        {"module path wrong",
         {"/pass", kPin},
         {{"VELLUMKEEP_PKCS11_MODULE", "/nonexistent/pkcs11.so"}},
         {"Cannot load the PKCS#11 module /nonexistent/pkcs11.so", "VELLUMKEEP_PKCS11_MODULE",
          "the file does not exist"}},
        {"not a module",
         {"/pass", kPin},
         {{"VELLUMKEEP_PKCS11_MODULE", setup.sample}},
         {"Cannot load the PKCS#11 module", "not a PKCS#11 module"}},
        // Last: the token folder goes away.
        {"token removed",
         {"/pass", kPin},
         {{"VELLUMKEEP_PKCS11_MODULE", kSoftHsm}},
         {"has no token", "insert the token"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.removeToken)
            for (const auto& token : fs::directory_iterator(setup.tokens))
                fs::remove_all(token.path());
        const auto run = setup.sign("fail", "signer", c.extra, setup.env(c.env));
        EXPECT_EQ(run.exitCode, 1);
        for (const auto& text : c.expected)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        EXPECT_EQ(run.out.find(kPin), std::string::npos) << run.out;
        EXPECT_EQ(readFileText(setup.dir + "/fail.pdf"), original);
    }
}

TEST(TokenSigning, FileKeyRunNeverLoadsTheModule) {
    if (!haveTokenTools())
        GTEST_SKIP() << "softhsm2 and opensc are not installed";
    TokenSetup setup;
    setup.pki.fillStore(setup.home + "/store", "signer"); // the signer's key as a file too
    const auto run = setup.sign("file", "signer", {},
                                setup.env({{"VELLUMKEEP_PKCS11_MODULE", "/nonexistent/p11.so"}}));
    EXPECT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(setup.dir + "/file.pdf").find("Signature is Valid."), std::string::npos);
}

TEST(TokenSigning, CertificateInTheFoldersWithItsKeyOnTheToken) {
    if (!haveTokenTools())
        GTEST_SKIP() << "softhsm2 and opensc are not installed";
    TokenSetup setup;
    fs::copy_file(setup.pki.cert("signer"), setup.home + "/store/My/signer.pem");
    const auto run = setup.sign("mixed", "signer", {"/pass", kPin}, setup.env());
    ASSERT_EQ(run.out, "Success\n") << run.err;
    EXPECT_NE(setup.pdfsig(setup.dir + "/mixed.pdf").find("Signature is Valid."),
              std::string::npos);
}

// A batch on a token logs in once for all its documents: OpenSC's PKCS#11 spy, between the
// program and SoftHSM2, counts the calls.
TEST(TokenSigning, BatchLogsInOnce) {
    const std::string spy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
    if (!haveTokenTools() || !fs::exists(spy))
        GTEST_SKIP() << "softhsm2 and opensc are not installed";
    TokenSetup setup;
    std::vector<std::string> paths;
    std::string list, expected;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(setup.dir + "/batch-" + std::to_string(i) + ".pdf");
        fs::copy_file(setup.sample, paths.back());
        list += paths.back() + "\n";
        expected += "OK\t" + paths.back() + "\n";
    }
    vktest::writeFileText(setup.dir + "/list.txt", list);
    const std::string log = setup.dir + "/spy.log";
    const auto run = runProcess({VK_SIGN_BIN, "/batch", setup.dir + "/list.txt", "/sha1",
                                 setup.pki.thumbprint("signer"), "/pass", kPin, "/jobs", "2"},
                                setup.env({{"VELLUMKEEP_PKCS11_MODULE", spy},
                                           {"PKCS11SPY", kSoftHsm},
                                           {"PKCS11SPY_OUTPUT", log}}));
    EXPECT_EQ(run.out, expected + "Signed 4 of 4 documents\n") << run.err;
    const std::string calls = readFileText(log);
    size_t logins = 0;
    for (size_t at = calls.find("C_Login"); at != std::string::npos;
         at = calls.find("C_Login", at + 1))
        ++logins;
    EXPECT_EQ(logins, 1u);
    for (const auto& path : paths)
        EXPECT_NE(setup.pdfsig(path).find("Signature is Valid."), std::string::npos) << path;
}
