// VellumkeepCerts end to end: the real binary on a temporary store, with PKCS#12 files made
// by `openssl pkcs12 -export` from the test PKI; VellumkeepSign's certificate code then
// finds and opens what was imported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "platform/syserror.h"
#include "platform/text.h"
#include "support/cryptotest.h"
#include "support/process.h"
#include "support/testpki.h"

using vktest::shellQuote;
using vktest::TestPki;
namespace fs = std::filesystem;

namespace {

// The tool binary's path in the build tree.
const std::string kTool = std::string(VK_BINARY_DIR) + "/tools/VellumkeepCerts";

// Runs the tool with VELLUMKEEP_HOME set to one temporary folder, so each test works on a store of
// its own and never on the user's.
class CertsTool {
public:
    explicit CertsTool(const vktest::TempDir& home) : m_home(home.str()) {}
    // The arguments come by value so the tool path can be put in front without touching the
    // caller's vector.
    vktest::ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), kTool);
        return vktest::runProcess(args, {{"VELLUMKEEP_HOME", m_home}});
    }

private:
    std::string m_home;
};

// Keeps only the hex digits after the '=' of openssl's "SHA1 Fingerprint=AB:CD:..." line, giving
// the 40-character form the tool prints as a thumbprint.
std::string fingerprint(const std::string& certFile) {
    const auto fp =
        vktest::runCommand("openssl x509 -noout -fingerprint -sha1 -in " + shellQuote(certFile));
    std::string hex;
    for (size_t i = fp.output.find('=') + 1; i < fp.output.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(fp.output[i])))
            hex += fp.output[i];
    return hex;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// Import, list, sign, trust and delete in one store, each step relying on the state left by the
// previous one.
TEST(VellumkeepCerts, ImportPkcs12ThenListAndSign) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir home("vkhome");
    const CertsTool tool(home);
    const std::string p12 = home.str("signer.p12");
    // The signer is exported together with the chain file (intermediate and root) under the
    // passphrase "secret".
    const auto exported = vktest::runCommand(
        "openssl pkcs12 -export -in " + shellQuote(pki.cert("signer")) + " -inkey " +
        shellQuote(pki.key("signer")) + " -certfile " + shellQuote(pki.chainFile()) +
        " -passout pass:secret -out " + shellQuote(p12));
    ASSERT_EQ(exported.exitCode, 0) << exported.output;
    const std::string thumbprint = fingerprint(pki.cert("signer"));

    // A wrong passphrase must exit with 1 and a single error line naming the file on standard
    // output.
    auto wrong = tool.run({"/import", p12, "/pass", "wrong"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.out, "Error: Wrong password for " + p12 + "\n");

    auto imported = tool.run({"/import", p12, "/pass", "secret"});
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    EXPECT_TRUE(contains(imported.out, "Imported certificate " + thumbprint + " into My\n"))
        << imported.out;
    // Only the intermediate's line is checked here, although every chain certificate of the file
    // is imported into CA.
    EXPECT_TRUE(contains(imported.out, "Imported chain certificate " + fingerprint(pki.cert("ca")) +
                                           " into CA\n"))
        << imported.out;

    auto listed = tool.run({"/list"});
    ASSERT_EQ(listed.exitCode, 0);
    EXPECT_TRUE(contains(listed.out, "Thumbprint: " + thumbprint + "\n")) << listed.out;
    EXPECT_TRUE(contains(listed.out,
                         "Subject:    E=signer@vellumkeep.test, CN=Test Signer, O=Vellumkeep Test, "
                         "C=DE\n"))
        << listed.out;
    EXPECT_TRUE(contains(listed.out,
                         "Issuer:     CN=Vellumkeep Test Intermediate, O=Vellumkeep Test, C=DE\n"))
        << listed.out;
    // Only the start of the expiry year is matched, not the full date.
    EXPECT_TRUE(contains(listed.out, "Expires:    20")) << listed.out;
    // The key is stored encrypted because /pass was given with the PKCS#12 file.
    EXPECT_TRUE(contains(listed.out, "Key:        present, encrypted\n")) << listed.out;
    // The key file is readable by its owner only.
    const auto keyFile = home.path() / "store" / "My" / (thumbprint + ".key");
    ASSERT_TRUE(fs::exists(keyFile));
    // Masking with perms::all drops the set-id and sticky bits, so exactly owner read and write
    // (0600) is required.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // What VellumkeepSign sees: the certificate, its chain (the root is not trusted yet),
    // and a key that opens with the PKCS#12 passphrase.
    {
        // ScopedEnv makes this process's own certificate code read the store the tool wrote.
        vktest::ScopedEnv env("VELLUMKEEP_HOME", home.str());
        pdflib::Certificate cert;
        cert.selectByThumbprint(platform::utf8ToUtf16(thumbprint));
        // The chain has three certificates: signer, intermediate and root.
        EXPECT_EQ(cert.chainCount(), 3u);
        // The root is only in CA so far, and nothing is in Root, so the chain ends in an untrusted
        // root.
        EXPECT_EQ(cert.chainPolicyStatus(), platform::syserr::kCertEUntrustedRoot);
        pdflib::PrivateKey key;
        key.aquireCertificatePrivateKey(cert);
        // An encrypted key stays closed until setPin gets the right passphrase; the wrong one is
        // refused first.
        EXPECT_FALSE(key.isOpen());
        EXPECT_FALSE(key.setPin("wrong"));
        EXPECT_TRUE(key.setPin("secret"));
        const std::string data = "signed";
        // Only the length of the signature is checked, not its content.
        EXPECT_EQ(key.sign(pdflib::DigestAlgorithm::Sha256,
                           std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
                      .size(),
                  256u);
    }

    // /trust puts the root into Root; after that the same chain must report status 0.
    auto trusted = tool.run({"/trust", pki.cert("root")});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.out;
    EXPECT_TRUE(contains(trusted.out, "Trusted root " + fingerprint(pki.cert("root"))));
    {
        vktest::ScopedEnv env("VELLUMKEEP_HOME", home.str());
        pdflib::Certificate cert;
        cert.selectByThumbprint(platform::utf8ToUtf16(thumbprint));
        EXPECT_EQ(cert.chainCount(), 3u);
        EXPECT_EQ(cert.chainPolicyStatus(), 0u) << cert.chainPolicyMessage();
    }

    // Deleting from My also removes the certificate's key file.
    auto deleted = tool.run({"/delete", thumbprint});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.out;
    EXPECT_EQ(deleted.out, "Deleted certificate " + thumbprint + " from My\n");
    EXPECT_FALSE(fs::exists(keyFile));
    listed = tool.run({"/list"});
    EXPECT_TRUE(contains(listed.out, "No certificates in My")) << listed.out;
    // A second delete of the same thumbprint finds nothing and exits with 1.
    auto again = tool.run({"/delete", thumbprint});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "Error: No certificate " + thumbprint + " in My\n");
}

// Import paths other than a modern PKCS#12: a legacy PKCS#12, DER and PEM certificates, and plain
// and encrypted PEM keys, each checked afterwards in /list.
TEST(VellumkeepCerts, LegacyPkcs12AndPemFiles) {
    TestPki& pki = TestPki::shared();
    vktest::TempDir home("vkhome");
    const CertsTool tool(home);

    // An old-style PKCS#12 (RC2-40 / 3DES) needs OpenSSL's legacy provider to read.
    const std::string legacy = home.str("legacy.p12");
    // -legacy writes the old ciphers, so the tool must load OpenSSL's legacy provider to read the
    // file.
    const auto exported = vktest::runCommand(
        "openssl pkcs12 -export -legacy -in " + shellQuote(pki.cert("signer-ec")) + " -inkey " +
        shellQuote(pki.key("signer-ec")) + " -passout pass:old -out " + shellQuote(legacy));
    ASSERT_EQ(exported.exitCode, 0) << exported.output;
    auto imported = tool.run({"/import", legacy, "/pass", "old"});
    EXPECT_EQ(imported.exitCode, 0) << imported.out;
    EXPECT_TRUE(
        contains(imported.out, "Imported certificate " + fingerprint(pki.cert("signer-ec"))));

    // A PEM key before its certificate is refused; after it, it is stored unencrypted.
    auto orphan = tool.run({"/import", pki.key("crlonly")});
    EXPECT_EQ(orphan.exitCode, 1);
    EXPECT_TRUE(contains(orphan.out, "No certificate in My belongs to the private key"))
        << orphan.out;
    // DER certificate.
    const std::string der = home.str("crlonly.der");
    // The crlonly certificate is converted to DER so the non-PEM reading path is used.
    ASSERT_EQ(vktest::runCommand("openssl x509 -outform DER -in " +
                                 shellQuote(pki.cert("crlonly")) + " -out " + shellQuote(der))
                  .exitCode,
              0);
    // Without /store the DER certificate goes into My, where the following key import finds its
    // owner.
    EXPECT_EQ(tool.run({"/import", der}).exitCode, 0);
    // The same key file that was refused above is now accepted, and stored unencrypted because no
    // /pass is given.
    auto key = tool.run({"/import", pki.key("crlonly")});
    EXPECT_EQ(key.exitCode, 0) << key.out;
    // An encrypted key needs its passphrase.
    const std::string encrypted = home.str("enc.key");
    // norev's key is rewritten as a PKCS#8 file encrypted with AES-256-CBC under "pw".
    ASSERT_EQ(vktest::runCommand("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in " +
                                 shellQuote(pki.key("norev")) + " -out " + shellQuote(encrypted))
                  .exitCode,
              0);
    // The certificate comes first so the encrypted key has an owner in My.
    EXPECT_EQ(tool.run({"/import", pki.cert("norev")}).exitCode, 0);
    auto noPass = tool.run({"/import", encrypted});
    EXPECT_EQ(noPass.exitCode, 1);
    EXPECT_TRUE(contains(noPass.out, "is encrypted: give its passphrase with /pass")) << noPass.out;
    EXPECT_EQ(tool.run({"/import", encrypted, "/pass", "pw"}).exitCode, 0);

    auto listed = tool.run({"/list"});
    EXPECT_EQ(listed.exitCode, 0);
    // Returns up to 400 characters from one certificate's thumbprint line on, enough to reach its
    // Key line; an empty string when the thumbprint is absent makes the check fail.
    const auto block = [&](const std::string& name) {
        const auto at = listed.out.find("Thumbprint: " + fingerprint(pki.cert(name)));
        return at == std::string::npos ? std::string() : listed.out.substr(at, 400);
    };
    // signer-ec's key came from the PKCS#12 with passphrase "old", so it is stored encrypted.
    EXPECT_TRUE(contains(block("signer-ec"), "Key:        present, encrypted")) << listed.out;
    EXPECT_TRUE(contains(block("crlonly"), "Key:        present, not encrypted")) << listed.out;
    // norev's key was imported with /pass "pw", so it is stored encrypted again.
    EXPECT_TRUE(contains(block("norev"), "Key:        present, encrypted")) << listed.out;
}

// Each case checks only the exit code and the first line of standard output; usage errors print
// the usage text after that line.
TEST(VellumkeepCerts, UsageAndBadArguments) {
    vktest::TempDir home("vkhome");
    const CertsTool tool(home);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
    };
    // The first and second halves cover the same rules in the slash spelling and the GNU spelling.
    const Case cases[] = {
        {{}, 1, "Error: Nothing to do"},
        {{"/help"}, 0, "Usage: VellumkeepCerts /list [/store My|CA|Root]"},
        {{"/list", "/import", "x.pem"}, 1, "Error: Give one of /list, /import, /trust, /delete"},
        {{"/frobnicate"}, 1, "Error: Unknown option: /frobnicate"},
        {{"/import"}, 1, "Error: Option /import needs a value"},
        {{"/list", "/store", "Elsewhere"}, 1, "Error: Unknown store: Elsewhere (My, CA or Root)"},
        {{"/delete", "12 34"}, 1, "Error: A thumbprint is 40 hexadecimal characters: 12 34"},
        {{"/import", "/nonexistent/file.pem"}, 1, "Error: Cannot read /nonexistent/file.pem"},
        {{"/trust", "/nonexistent/root.pem"}, 1, "Error: No certificate in /nonexistent/root.pem"},
        // The GNU spellings: the same actions and checks.
        {{"--help"}, 0, "Usage: VellumkeepCerts /list [/store My|CA|Root]"},
        {{"-h"}, 0, "Usage: VellumkeepCerts /list [/store My|CA|Root]"},
        {{"--list", "--store=Elsewhere"}, 1, "Error: Unknown store: Elsewhere (My, CA or Root)"},
        {{"--list", "--store", "Elsewhere"}, 1, "Error: Unknown store: Elsewhere (My, CA or Root)"},
        {{"--delete=12 34"}, 1, "Error: A thumbprint is 40 hexadecimal characters: 12 34"},
        {{"--import"}, 1, "Error: Option --import needs a value"},
        {{"--trust", "--list"}, 1, "Error: No certificate in --list"}, // a value, not a name
        {{"--list=x"}, 1, "Error: Option --list takes no value"},
        {{"--frobnicate"}, 1, "Error: Unknown option: --frobnicate"},
        {{"-x"}, 1, "Error: Unexpected argument: -x"},
        {{"/list", "--list"}, 1, "Error: Option given twice: --list"},
        {{"--version"}, 0, "VellumkeepCerts 1.0.0"},
        {{"/version"}, 0, "VellumkeepCerts 1.0.0"},
    };
    for (const auto& c : cases) {
        const auto result = tool.run(c.args);
        // The joined arguments name the failing case in the assertion message.
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(result.exitCode, c.exitCode) << "case " << joined;
        // When the output has no newline, substr with npos compares the whole output.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.firstLine) << "case " << joined;
    }
    // The version's second line names the OpenSSL library in use.
    const auto version = tool.run({"--version"});
    // The second line must show an OpenSSL 3 library.
    EXPECT_TRUE(contains(version.out, "\nOpenSSL 3.")) << version.out;
}
