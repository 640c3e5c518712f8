// Password-protected documents, the reasons a file cannot be opened, and secrets read from
// outside the command line, through the real VellumkeepSign binary over files qpdf encrypts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/signedpdf.h"
#include "support/testpki.h"

namespace fs = std::filesystem;
using vktest::readFileText;
using vktest::runProcess;
using vktest::writeFileText;

namespace {

// The unencrypted sample from the source tree; every test copies or encrypts it into its own
// scratch folder and never writes to it.
const std::string kSample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";

// A home whose store holds the test signer (its key encrypted with "keypass" when asked),
// and an NSS database that trusts the test root.
class PasswordSetup {
public:
    // Builds My, CA and Root under the home's store and fills it with the signer; with
    // encryptedKey the plain key file is then replaced by a PKCS#8 copy encrypted with "keypass"
    // under AES-256-CBC, so the binary cannot use the key without that passphrase.
    explicit PasswordSetup(bool encryptedKey = false)
        : pki(vktest::TestPki::shared()), scratch("vk-pw"), dir(scratch.str()) {
        home = dir + "/home";
        for (const char* folder : {"/store/My", "/store/CA", "/store/Root"})
            fs::create_directories(home + folder);
        pki.fillStore(home + "/store", "signer");
        if (encryptedKey) {
            // The plain key goes first, so the encrypted copy openssl writes next is the only key
            // left at that path.
            fs::remove(home + "/store/My/signer.key");
            runProcess({"/usr/bin/openssl", "pkcs8", "-topk8", "-in", pki.key("signer"), "-out",
                        home + "/store/My/signer.key", "-passout", "pass:keypass", "-v2",
                        "aes-256-cbc"});
        }
        // Passed to /sha1 on every run, so the binary picks the test signer's certificate from the
        // store.
        thumbprint = pki.thumbprint("signer");
        nss = dir + "/nss";
        fs::create_directories(nss);
        // pdfsig checks against this database, which trusts the test root, so a good signature
        // reports "Signature is Valid.".
        vktest::makeNssDb(nss, pki.cert("root"));
    }

    // Every command names the document with /f and the signer with /sha1; the extra options follow
    // in the order given.
    std::vector<std::string> args(const std::string& file,
                                  const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", file, "/sha1", thumbprint};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    vktest::ProcessResult sign(const std::string& file, const std::vector<std::string>& extra = {},
                               std::vector<std::pair<std::string, std::string>> env = {}) const {
        // The home is appended after the caller's variables. VELLUMKEEP_DEBUG gets kUnsetEnv, the
        // value that keeps a variable out of the child (the refusal test below relies on it to
        // make VK_UNSET_VARIABLE "not set"), so the test's own environment cannot change output
        // the tests compare exactly.
        env.emplace_back("VELLUMKEEP_HOME", home);
        env.emplace_back("VELLUMKEEP_DEBUG", vktest::kUnsetEnv);
        return runProcess(args(file, extra), env);
    }
    // The same through /bin/sh, for redirections: `redirect` follows the command.
    vktest::ProcessResult signRedirected(const std::string& file,
                                         const std::vector<std::string>& extra,
                                         const std::string& redirect) const {
        // Each argument is wrapped in single quotes and followed by a space, so paths pass through
        // the shell whole, e.g. "'…/vksign' '/f' '…/src2.pdf' … 3<'…/secrets.txt'"; no argument
        // may itself hold a single quote.
        std::string command;
        for (const std::string& a : args(file, extra))
            command += "'" + a + "' ";
        return runProcess({"/bin/sh", "-c", command + redirect},
                          {{"VELLUMKEEP_HOME", home}, {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv}});
    }

    // -upw opens an encrypted document with its user password, and -no-ocsp keeps the check
    // offline; both streams are joined so one find covers everything pdfsig printed.
    std::string pdfsig(const std::string& file, const std::string& password) const {
        auto r = runProcess(
            {"/usr/bin/pdfsig", "-nssdir", "sql:" + nss, "-no-ocsp", "-upw", password, file});
        return r.out + r.err;
    }

    vktest::TestPki& pki;
    vktest::TempDir scratch;
    std::string dir, home, nss, thumbprint;
};

// qpdf --encrypt of the sample into path; false when qpdf failed.
bool encryptSample(const std::string& path, const std::string& user, const std::string& owner,
                   const std::vector<std::string>& options) {
    // --allow-weak-crypto lets qpdf write the RC4 handlers of kHandlers; the handler's options
    // follow the two passwords and "--" ends the encryption options before the output path.
    std::vector<std::string> argv = {
        "/usr/bin/qpdf", "--allow-weak-crypto", kSample, "--encrypt", user, owner};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", path});
    const int rc = runProcess(argv).exitCode;
    // qpdf exits with 3 when it succeeded with warnings, so that counts as written too.
    return rc == 0 || rc == 3;
}

// What qpdf says of a file's encryption (read with the owner password).
std::string showEncryption(const std::string& path, const std::string& password) {
    // Compared before and after signing: equal text means the update kept every encryption
    // parameter.
    return runProcess({"/usr/bin/qpdf", "--show-encryption", "--password=" + password, path}).out;
}

struct Handler {
    const char* label;
    std::vector<std::string> options;
};

// Each entry is qpdf's key length plus options: 40 gives RC4-40, 128 with --use-aes=n RC4-128,
// with =y AES-128, and 256 gives revision 6 unless --force-R5 asks for revision 5.
const Handler kHandlers[] = {
    {"RC4-40", {"40"}},
    {"RC4-128", {"128", "--use-aes=n"}},
    {"AES-128", {"128", "--use-aes=y"}},
    {"AES-256 R5", {"256", "--force-R5"}},
    {"AES-256 R6", {"256"}},
};

// The first line of every refusal; the path, a newline and the reason follow it.
const std::string kOpenFailed = "Could not open file: ";

} // namespace

// With the user password or the owner password each handler's document signs as an update
// that keeps the encryption as it was; a wrong or missing password is refused with its reason
// and the file stays as it was.
TEST(DocumentPassword, EveryHandlerSignsWithUserOrOwnerPasswordAndStaysEncrypted) {
    PasswordSetup setup;
    const std::string nonAscii = "g\xC3\xABheim\xE2\x82\xAC\xE4\xB8\xAD"; // "gëheim€中"
    struct Case {
        std::string label;
        std::vector<std::string> options;
        std::string user, owner, given;
    };
    std::vector<Case> cases;
    // Each of the five handlers is tried with the user password "secret" and with the owner
    // password "boss", ten cases, and one more below for a non-ASCII user password on AES-256 R6.
    for (const Handler& h : kHandlers)
        for (const char* given : {"secret", "boss"})
            cases.push_back(
                {std::string(h.label) + " with " + given, h.options, "secret", "boss", given});
    cases.push_back({"AES-256 R6, non-ASCII user password", {"256"}, nonAscii, "boss", nonAscii});
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new file per case, so no case signs a document an earlier case already changed.
        const std::string file = setup.dir + "/doc" + std::to_string(index++) + ".pdf";
        ASSERT_TRUE(encryptSample(file, c.user, c.owner, c.options));
        const std::string before = readFileText(file);
        const std::string encryption = showEncryption(file, c.owner);
        // Finding "R = " shows qpdf read the file as encrypted with the owner password before
        // anything else runs.
        ASSERT_NE(encryption.find("R = "), std::string::npos) << encryption;

        // Refused before anything is written: no password, a wrong one.
        auto run = setup.sign(file);
        // With no password the run stops with exit code 1 and the exact message naming both ways
        // to give one.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, kOpenFailed + file +
                               "\nIt is protected by a password: give it with "
                               "/document-password or /document-password-from.\n");
        run = setup.sign(file, {"/document-password", "wrong"});
        EXPECT_EQ(run.out, kOpenFailed + file + "\nThe password given does not open it.\n");
        // A refused password leaves every byte of the document unchanged.
        EXPECT_TRUE(readFileText(file) == before);

        // The reason carries a UTF-8 "ü", so non-ASCII text is written into an encrypted document
        // too.
        run = setup.sign(file, {"/document-password", c.given, "/reason",
                                "Gepr\xC3\xBC"
                                "ft"});
        // An ASSERT, since every check below reads the signed file.
        ASSERT_EQ(run.out, "Success\n") << run.err;
        const std::string after = readFileText(file);
        // The old bytes are a prefix of the new file: the signature was added as an incremental
        // update, never as a rewrite.
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier bytes changed";
        EXPECT_EQ(showEncryption(file, c.owner), encryption);
        EXPECT_NE(setup.pdfsig(file, c.user).find("Signature is Valid."), std::string::npos);
        // Exit 0 rather than 3: qpdf finds the signed file free of warnings as well as errors.
        EXPECT_EQ(runProcess({"/usr/bin/qpdf", "--check", "--password=" + c.user, file}).exitCode,
                  0);
    }
}

// A document whose permissions forbid filling in forms: the user password is refused as
// before, the owner password has every right; an empty owner password (AES-256: older
// revisions take the user password in its place) opens the document with those rights and
// its encryption is kept, as with a password.
TEST(DocumentPassword, OwnerPasswordGrantsEveryPermission) {
    PasswordSetup setup;
    // Every change that could cover adding a signature is forbidden, so only the owner password
    // can grant it.
    const std::vector<std::string> restricted = {
        "128", "--use-aes=y", "--form=n", "--modify-other=n", "--annotate=n", "--modify=none"};
    const std::string file = setup.dir + "/restricted.pdf";
    ASSERT_TRUE(encryptSample(file, "secret", "boss", restricted));
    const std::string before = readFileText(file);
    // The user password opens the file but its permissions refuse a signature; the run fails with
    // exit 1 and the file is left alone.
    auto run = setup.sign(file, {"/document-password", "secret"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Cannot enter password (the document's permissions do not allow "
                           "adding a signature)"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(readFileText(file) == before);
    run = setup.sign(file, {"/document-password", "boss"});
    EXPECT_EQ(run.out, "Success\n") << run.err;
    EXPECT_EQ(readFileText(file).compare(0, before.size(), before), 0);
    EXPECT_NE(setup.pdfsig(file, "secret").find("Signature is Valid."), std::string::npos);

    const std::string emptyOwner = setup.dir + "/empty-owner.pdf";
    // qpdf writes an empty owner password only with --allow-insecure; the user password stays
    // "secret".
    ASSERT_TRUE(encryptSample(emptyOwner, "secret", "",
                              {"256", "--form=n", "--modify-other=n", "--annotate=n",
                               "--modify=none", "--allow-insecure"}));
    const std::string original = readFileText(emptyOwner);
    const std::string encryption = showEncryption(emptyOwner, "secret");
    // No password is given: the empty owner password opens the document and the run must still
    // succeed and keep its encryption.
    run = setup.sign(emptyOwner);
    EXPECT_EQ(run.out, "Success\n") << run.err;
    EXPECT_EQ(readFileText(emptyOwner).compare(0, original.size(), original), 0);
    EXPECT_EQ(showEncryption(emptyOwner, "secret"), encryption);
    EXPECT_NE(setup.pdfsig(emptyOwner, "secret").find("Signature is Valid."), std::string::npos);
}

// Each reason a file cannot be opened, on the line after "Could not open file: <path>".
TEST(DocumentPassword, OpenFailuresSayWhy) {
    PasswordSetup setup;
    const std::string text = setup.dir + "/notes.pdf";
    writeFileText(text, "plain text, no PDF header");
    const std::string empty = setup.dir + "/empty.pdf";
    writeFileText(empty, "");
    const std::string damaged = setup.dir + "/damaged.pdf";
    // Starts with %PDF- but holds no objects, so it passes the header check and fails later for
    // lack of a catalog or page.
    writeFileText(damaged, "%PDF-1.7\n% nothing but a header and a comment\n%%EOF\n");
    const std::string folder = setup.dir + "/folder.pdf";
    fs::create_directories(folder);
    const std::string unreadable = setup.dir + "/unreadable.pdf";
    fs::copy_file(kSample, unreadable);
    // No rights at all, so opening fails with Permission denied for any user but root.
    fs::permissions(unreadable, fs::perms::none);
    const std::string protectedFile = setup.dir + "/protected.pdf";
    ASSERT_TRUE(encryptSample(protectedFile, "secret", "boss", {"128", "--use-aes=y"}));
    // Another security handler: the standard one's name replaced by one of the same length.
    const std::string other = setup.dir + "/other-handler.pdf";
    std::string bytes = readFileText(protectedFile);
    // "/Filter /Standard" and "/Filter /FooSecur" are both 17 bytes, so the swap keeps every
    // cross-reference offset valid.
    const size_t at = bytes.find("/Filter /Standard");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 17, "/Filter /FooSecur");
    writeFileText(other, bytes);

    struct Case {
        std::string label, path;
        std::vector<std::string> extra;
        std::string reason;
    } cases[] = {
        {"missing", setup.dir + "/missing.pdf", {}, "The file does not exist."},
        {"folder", folder, {}, "It is a folder, not a file."},
        {"unreadable", unreadable, {}, "The file cannot be read: Permission denied."},
        {"text file",
         text,
         {},
         "It is not a PDF file: there is no %PDF- header in its first 1024 bytes."},
        {"empty file",
         empty,
         {},
         "It is not a PDF file: there is no %PDF- header in its first 1024 bytes."},
        {"damaged",
         damaged,
         {},
         "It is damaged beyond repair: no document catalog or page could be found."},
        {"no password",
         protectedFile,
         {},
         "It is protected by a password: give it with /document-password or "
         "/document-password-from."},
        {"wrong password",
         protectedFile,
         {"/document-password", "guess"},
         "The password given does not open it."},
        {"character outside PDFDocEncoding",
         protectedFile,
         {"/document-password", "\xE4\xB8\xAD"},
         "The password given does not open it: the password has characters that documents "
         "encrypted with revision 4 cannot hold (Latin-1 and PDFDocEncoding characters only)."},
        {"other security handler",
         other,
         {},
         "It is encrypted with the security handler /FooSecur, which is not supported (only "
         "the standard one is)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Root ignores file permissions, so the unreadable case cannot fail for it and is skipped.
        if (c.path == unreadable && ::geteuid() == 0)
            continue; // root reads every file
        // A snapshot only of regular files the test can read; the missing file, the folder and the
        // unreadable file get none, and the empty file's empty snapshot also skips the unchanged
        // check.
        const std::string before = fs::is_regular_file(c.path) && c.path != unreadable
                                       ? readFileText(c.path)
                                       : std::string();
        const auto run = setup.sign(c.path, c.extra);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, kOpenFailed + c.path + "\n" + c.reason + "\n");
        if (!before.empty()) {
            EXPECT_TRUE(readFileText(c.path) == before);
        }
    }
    fs::permissions(unreadable, fs::perms::owner_all);
}

// /document-password-from and /pass-from read each kind of source; one descriptor gives the
// document password on its first line and the key passphrase on its second.
TEST(DocumentPassword, SecretsFromEnvironmentFileDescriptorAndStandardInput) {
    // The key is encrypted, so each run needs the passphrase from /pass-from as well as the
    // document password.
    PasswordSetup setup(true);
    const std::string secrets = setup.dir + "/secrets.txt";
    // The first line ends in "\r\n", so a successful run shows a trailing CR is not kept in the
    // document password; "keypass" is the second line and the third is never read.
    writeFileText(secrets, "secret\r\nkeypass\nleft over\n");
    const std::string keyOnly = setup.dir + "/key.txt";
    writeFileText(keyOnly, "keypass\n");
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        std::string redirect; // empty: no shell
    } cases[] = {
        {"environment",
         {"/document-password-from", "env:VK_DOC_PW", "/pass-from", "env:VK_KEY_PW"},
         ""},
        {"files",
         {"/document-password-from", "file:" + secrets, "/pass-from", "file:" + keyOnly},
         ""},
        {"descriptor",
         {"/document-password-from", "fd:3", "/pass-from", "fd:3"},
         "3<'" + secrets + "'"},
        {"standard input",
         {"/document-password-from", "stdin", "/pass-from", "stdin"},
         "<'" + secrets + "'"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = setup.dir + "/src" + std::to_string(index++) + ".pdf";
        ASSERT_TRUE(encryptSample(file, "secret", "boss", {"256"}));
        // Cases without a redirection run directly with both variables set; the descriptor and
        // standard-input cases need the shell for "3<" and "<".
        const auto run =
            c.redirect.empty()
                ? setup.sign(file, c.extra, {{"VK_DOC_PW", "secret"}, {"VK_KEY_PW", "keypass"}})
                : setup.signRedirected(file, c.extra, c.redirect);
        EXPECT_EQ(run.out, "Success\n") << run.err;
        EXPECT_NE(setup.pdfsig(file, "secret").find("Signature is Valid."), std::string::npos);
    }

    // Sources that give nothing stop the run before the document is touched.
    const std::string file = setup.dir + "/untouched.pdf";
    ASSERT_TRUE(encryptSample(file, "secret", "boss", {"256"}));
    const std::string before = readFileText(file);
    struct Refusal {
        std::vector<std::string> extra;
        std::string out;
    } refusals[] = {
        {{"/document-password-from", "env:VK_UNSET_VARIABLE"},
         "Could not read /document-password-from env:VK_UNSET_VARIABLE: the environment variable "
         "VK_UNSET_VARIABLE is not set\n"},
        {{"/pass-from", "file:" + setup.dir + "/none.txt"},
         "Could not read /pass-from file:" + setup.dir + "/none.txt: No such file or directory\n"},
        {{"/pass-from", "fd:x"}, "Could not read /pass-from fd:x: not a file descriptor number\n"},
        {{"/pass-from", "pass:keypass"},
         "Could not read /pass-from pass:keypass: unknown source (env:NAME, file:PATH, fd:N or "
         "stdin)\n"},
        {{"/pass-from", "stdin"}, "Could not read /pass-from stdin: nothing to read\n"},
        {{"/pass", "keypass", "/pass-from", "env:VK_KEY_PW"},
         "give either /pass or /pass-from, not both\n"},
    };
    for (const auto& r : refusals) {
        // The variable is removed from the child's environment, so "env:VK_UNSET_VARIABLE" names
        // nothing even if the test's environment sets it.
        const auto run = setup.sign(file, r.extra, {{"VK_UNSET_VARIABLE", vktest::kUnsetEnv}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, r.out);
        EXPECT_TRUE(readFileText(file) == before);
    }
}

// Without /pass an encrypted key's passphrase is asked for on the terminal, not echoed; the
// prompt goes to the terminal, never to standard output.
TEST(DocumentPassword, PassphrasePromptOnATerminal) {
    // The key is encrypted and no /pass or /pass-from is given, so the binary has to ask on its
    // terminal.
    PasswordSetup setup(true);
    // Runs the program on a new pseudo-terminal, answers the prompt and prints the whole
    // transcript, then "exit=N".
    static const char* const kDriver = R"(
import os, pty, select, signal, sys
answer = sys.argv[1].encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen = b""
answered = False
while True:
    if not select.select([fd], [], [], 60)[0]:
        os.kill(pid, signal.SIGKILL)  # stuck: end it rather than wait for ever
        break
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    if not answered and seen.endswith(b": "):
        os.write(fd, answer)
        answered = True
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode("utf-8", "replace").replace("\r\n", "\n"))
sys.stdout.write("exit=%d" % os.waitstatus_to_exitcode(status))
)";
    struct Case {
        const char* typed;
        std::string transcript;
    } cases[] = {
        {"keypass", "Passphrase for Test Signer: \nSuccess\nexit=0"},
        {"wrong",
         "Passphrase for Test Signer: \nFailed to set password for private key\nThe passphrase "
         "given does not open the private key of this certificate.\nexit=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string file = setup.dir + "/prompt.pdf";
        // Overwritten each time, since the first case signs the copy in place.
        fs::copy_file(kSample, file, fs::copy_options::overwrite_existing);
        // With -c, sys.argv[1] in the driver is the typed answer and sys.argv[2:] is the signing
        // command that follows.
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", kDriver, c.typed};
        const auto sign = setup.args(file);
        argv.insert(argv.end(), sign.begin(), sign.end());
        const auto run = runProcess(argv, {{"VELLUMKEEP_HOME", setup.home}});
        EXPECT_EQ(run.out, c.transcript) << run.err;
    }
}
