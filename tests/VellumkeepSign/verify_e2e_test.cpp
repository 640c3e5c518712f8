// Checking signed files through the real VellumkeepSign binary (/verify): our own outputs,
// files tampered with after signing, signers that are not trusted, revoked or expired, other
// producers' files (compared with poppler's pdfsig), and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/files.h"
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
using vktest::writeFileText;

namespace {

// A one-page document with a content stream and a filled text field "name".
std::string formDocument() {
    // The object references (2 0 R, 3 0 R, 4 0 R, 5 0 R) assume the five entries become objects 1
    // to 5 in list order. Later tests depend on this layout: they edit object 3 (the page, with an
    // /Annots array), object 4 (the content stream) and object 5 (the field whose value is
    // "(Alice)"). /Length 18 counts the 17 characters of "0 0 m 100 100 l S" plus the newline
    // before endstream.
    return vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
         "/Annots [5 0 R] >>",
         "<< /Length 18 >>\nstream\n0 0 m 100 100 l S\nendstream",
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Alice) /Rect [10 10 100 30] "
         "/P 3 0 R >>"},
        "/Root 1 0 R");
}

// Each test gets its own scratch folder and a home whose store trusts the test root and holds
// "signer". sign() always uses this home; verify() can be pointed at another one.
class Verify : public ::testing::Test {
protected:
    // dir is built from scratch.str(), so scratch must stay declared before dir; members are
    // initialised in declaration order, not in the order of this list.
    Verify() : pki(TestPki::shared()), scratch("vk-verify"), dir(scratch.str()) {
        home = makeHome("home", "signer", true);
    }

    // The My, CA and Root folders are created before fillStore writes into them. trustRoot is
    // passed through, so a home built with false leaves the signer's root untrusted.
    std::string makeHome(const std::string& name, const std::string& signer, bool trustRoot) {
        const std::string h = dir + "/" + name;
        for (const char* folder : {"/store/My", "/store/CA", "/store/Root"})
            fs::create_directories(h + folder);
        pki.fillStore(h + "/store", signer, trustRoot);
        return h;
    }

    // Signing always runs with the fixture's trusting home, whichever home the later verify() call
    // uses.
    vktest::ProcessResult sign(const std::string& file, const std::vector<std::string>& extra = {},
                               const std::string& signer = "signer") {
        std::vector<std::string> argv = {VK_SIGN_BIN, "/f", file, "/sha1", pki.thumbprint(signer)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, {{"VELLUMKEEP_HOME", home}});
    }

    // Runs /verify and checks that the file was left exactly as it was.
    vktest::ProcessResult verify(const std::string& file,
                                 const std::vector<std::string>& extra = {},
                                 const std::string& verifyHome = "") {
        // Takes the snapshot before the run, so any write by /verify shows up as a difference.
        const std::string before = readFileText(file);
        std::vector<std::string> argv = {VK_SIGN_BIN, "/verify", file};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // An empty verifyHome means the fixture's own home.
        auto result =
            runProcess(argv, {{"VELLUMKEEP_HOME", verifyHome.empty() ? home : verifyHome}});
        // EXPECT rather than ASSERT, so the result is still returned and the caller's own checks
        // still run.
        EXPECT_EQ(readFileText(file), before) << "/verify changed " << file;
        return result;
    }

    // Writes content to dir/name, overwriting any earlier file of that name. The loops rely on
    // this when they reuse one name for every case.
    std::string fresh(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        writeFileText(path, content);
        return path;
    }

    TestPki& pki;
    vktest::TempDir scratch;
    std::string dir, home;
};

// Appends an update that redefines or adds the given objects (classic table), continuing the
// file's last cross-reference section.
void appendUpdate(const std::string& file, const std::map<int, std::string>& objects) {
    // The update is appended after the whole existing file, so every byte offset below is
    // text.size() plus the length of the update so far.
    std::string text = readFileText(file);
    const size_t at = text.rfind("startxref");
    ASSERT_NE(at, std::string::npos);
    // The digits follow the 9 characters of "startxref"; stoll skips the newline in front of them.
    // The value becomes /Prev and chains the new section to the last one.
    const long long prev = std::stoll(text.substr(at + 9));
    const std::regex sizeRe("/Size (\\d+)"), rootRe("/Root (\\d+) 0 R");
    int size = 0;
    // Takes the largest /Size in any trailer, so a file with several revisions yields its newest,
    // highest count.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sizeRe);
         it != std::sregex_iterator(); ++it)
        size = std::max(size, std::stoi((*it)[1]));
    int root = 0;
    // Keeps the last /Root match in the file; it is reused unchanged in the new trailer.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rootRe);
         it != std::sregex_iterator(); ++it)
        root = std::stoi((*it)[1]);
    ASSERT_GT(size, 0);
    ASSERT_GT(root, 0);
    // The leading newline keeps the first "N 0 obj" from running into the previous %%EOF; the
    // offsets count it.
    std::string update = "\n";
    std::map<int, size_t> offsets;
    for (const auto& [number, body] : objects) {
        // Example: with a 1000-byte file, the first object starts at 1001 because of the newline.
        offsets[number] = text.size() + update.size();
        update += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        // Adding an object at number n raises /Size to at least n+1, as the trailer must count it.
        size = std::max(size, number + 1);
    }
    const size_t xref = text.size() + update.size();
    update += "xref\n";
    // std::map iterates in ascending object number, and each object gets its own one-entry
    // subsection "n 1". Example: object 4 at 1001 gives "4 1" then "0000001001 00000 n ", each
    // entry 20 bytes with its newline.
    for (const auto& [number, offset] : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        update += std::to_string(number) + " 1\n" + line;
    }
    // Generation 0 is assumed throughout, matching the "n 0 obj" headers written above.
    update += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) +
              " 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) +
              "\n%%EOF\n";
    writeFileText(file, text + update);
}

// The object's dictionary as qpdf prints it.
std::string showObject(const std::string& file, int number) {
    // Only the printed output is used; the tests edit this text and write it back as the object's
    // new body.
    auto r = runProcess({"/usr/bin/qpdf", "--show-object=" + std::to_string(number), file});
    return r.out;
}

// Returns the largest /Size value, which is one past the highest object number in use. Callers use
// it as the number of a new object.
int highestObject(const std::string& file) {
    const std::string text = readFileText(file);
    std::regex sizeRe("/Size (\\d+)");
    int size = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sizeRe);
         it != std::sregex_iterator(); ++it)
        size = std::max(size, std::stoi((*it)[1]));
    return size;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Our own outputs: every signature valid, at the level asked for, later revisions allowed.
TEST_F(Verify, OwnOutputsAreValid) {
    // The test PKI's timestamp authority, whose revocation data can be had.
    const vktest::TestTsa server(
        {pki.cert("root"), pki.cert("tsa"), pki.key("tsa"), pki.chainFile()});
    // Starting the authority once serves every case that needs a timestamp URL.
    const std::string tsa = server.url();
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> runs; // one signing run each
        const char* level;                          // expected in the first block, or ""
        // B-LTA expects 2 signature blocks because its document timestamp is counted as a
        // signature.
        int signatures;                             // blocks, document timestamps included
    };
    const Case cases[] = {
        {"one", {{}}, "", 1},
        {"three", {{}, {}, {}}, "", 3},
        {"visible", {{"/width", "200", "/height", "80", "/show-date", "y"}}, "", 1},
        {"certified1",
         {{"/certified-permission", "1"}},
         "certification: no changes allowed (1)",
         1},
        {"certified2",
         {{"/certified-permission", "2"}, {}},
         "certification: form filling and signing allowed (2)",
         2},
        {"certified3",
         {{"/certified-permission", "3"}, {"/width", "90", "/height", "40"}},
         "certification: form filling, signing and annotations allowed (3)",
         2},
        {"bb", {{"/pades", "y"}}, "PAdES B-B", 1},
        {"bt", {{"/pades", "y", "/timestamp-url", tsa}}, "PAdES B-T", 1},
        {"blt", {{"/pades", "lt", "/timestamp-url", tsa}}, "PAdES B-LT", 1},
        {"blta", {{"/pades", "lta", "/timestamp-url", tsa}}, "PAdES B-LTA", 2},
    };
    // Each case signs a fresh copy of the form document once per entry in runs, and stops at the
    // first failed run.
    for (const Case& c : cases) {
        const std::string file = fresh(std::string(c.name) + ".pdf", formDocument());
        for (const auto& run : c.runs) {
            const auto signing = sign(file, run);
            ASSERT_EQ(signing.exitCode, 0) << c.name << ": " << signing.out;
        }
        const auto r = verify(file);
        const std::string n = std::to_string(c.signatures);
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
        // Example: for "three" the report must contain "3 of 3 signature".
        EXPECT_TRUE(contains(r.out, n + " of " + n + " signature")) << c.name << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "NOT")) << c.name << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Integrity: intact")) << c.name;
        EXPECT_TRUE(contains(r.out, "Revocation: good")) << c.name << "\n" << r.out;
        // An empty level string skips this check.
        if (*c.level) {
            EXPECT_TRUE(contains(r.out, c.level)) << c.name << "\n" << r.out;
        }
        // With more than one run, earlier signatures are followed by later revisions, and those
        // must be reported as allowed.
        if (c.runs.size() > 1) {
            EXPECT_TRUE(contains(r.out, ": allowed")) << c.name << "\n" << r.out;
        }
    }
}

// An AES-256 document signed as an update keeps its encryption and verifies with its password.
TEST_F(Verify, EncryptedDocumentWithPassword) {
    const std::string plain = fresh("plain.pdf", formDocument());
    const std::string file = dir + "/aes.pdf";
    // qpdf encrypts with AES-256, using user password "user" and owner password "owner".
    auto q = runProcess({"/usr/bin/qpdf", "--encrypt", "user", "owner", "256", "--", plain, file});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    // Two runs, so the second signature is an update to an encrypted file that is already signed.
    ASSERT_EQ(sign(file, {"/document-password", "user"}).exitCode, 0);
    ASSERT_EQ(sign(file, {"/document-password", "user"}).exitCode, 0);
    const auto r = verify(file, {"/document-password", "user"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "2 of 2 signatures valid")) << r.out;
    // Without the password the file cannot be opened at all, which is exit 2, not a NOT-valid
    // verdict.
    const auto locked = verify(file);
    EXPECT_EQ(locked.exitCode, 2) << locked.out;
    EXPECT_TRUE(contains(locked.out, "Could not open file: " + file + "\nIt is protected by a"))
        << locked.out;
}

// Changes after signing, made by hand: each named with its object and judged.
TEST_F(Verify, ChangesAfterSigning) {
    struct Case {
        const char* name;
        const char* permission; // certification, or "" for an approval signature
        // Makes the update; returns the line /verify must print.
        std::function<std::string(const std::string& file)> tamper;
        // Decides both the expected exit code (0 or 1) and the expected "Verdict:" line.
        bool allowed;
    };
    const Case cases[] = {
        {"page content", "",
         [](const std::string& file) {
             // Replaces the page's content stream with new drawing commands; a content change is
             // not allowed at any permission level.
             appendUpdate(file, {{4, "<< /Length 10 >>\nstream\n0 0 m 9 9 l\nendstream"}});
             return std::string("object 4: page content (NOT allowed)");
         },
         false},
        {"page key", "2",
         [](const std::string& file) {
             std::string page = showObject(file, 3);
             // Inserts the key before the last ">>", so it lands at the top level of the page
             // dictionary.
             page.insert(page.rfind(">>"), " /Rotate 90 ");
             appendUpdate(file, {{3, page}});
             return std::string("object 3: page dictionary key \"/Rotate\" (NOT allowed)");
         },
         false},
        {"annotation after permission 1", "1",
         [](const std::string& file) {
             // Taken before the update is appended, so n is the first unused object number.
             const int n = highestObject(file);
             std::string page = showObject(file, 3);
             const size_t annots = page.find("/Annots [");
             EXPECT_NE(annots, std::string::npos) << page;
             // The 9 characters of "/Annots [" are skipped, so the new reference becomes the first
             // element of the array.
             page.insert(annots + 9, " " + std::to_string(n) + " 0 R ");
             appendUpdate(file, {{3, page},
                                 {n, "<< /Type /Annot /Subtype /Text /Rect [0 0 20 20] "
                                     "/Contents (note) >>"}});
             return "object " + std::to_string(n) + ": annotation added \"/Text\" (NOT allowed)";
         },
         false},
        {"annotation after permission 3", "3",
         [](const std::string& file) {
             const int n = highestObject(file);
             std::string page = showObject(file, 3);
             // Same edit as the permission-1 case; only the certification level and the expected
             // verdict differ.
             page.insert(page.find("/Annots [") + 9, " " + std::to_string(n) + " 0 R ");
             appendUpdate(file, {{3, page},
                                 {n, "<< /Type /Annot /Subtype /Text /Rect [0 0 20 20] "
                                     "/Contents (note) >>"}});
             return "object " + std::to_string(n) + ": annotation added \"/Text\" (allowed)";
         },
         true},
        {"field value after permission 1", "1",
         [](const std::string& file) {
             std::string field = showObject(file, 5);
             // 7 is the length of "(Alice)".
             field.replace(field.find("(Alice)"), 7, "(Mallory)");
             appendUpdate(file, {{5, field}});
             return std::string("object 5: form field value \"name\" (NOT allowed)");
         },
         false},
        {"field value after permission 2", "2",
         [](const std::string& file) {
             std::string field = showObject(file, 5);
             field.replace(field.find("(Alice)"), 7, "(Bob)");
             appendUpdate(file, {{5, field}});
             return std::string("object 5: form field value \"name\" (allowed)");
         },
         true},
        {"another signature after permission 2", "2",
         [this](const std::string& file) {
             EXPECT_EQ(sign(file).exitCode, 0);
             return std::string(": signature \"SigTest Signer");
         },
         true},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same tamper.pdf with a fresh form document.
        const std::string file = fresh("tamper.pdf", formDocument());
        // Appended, so that the objects keep the numbers the updates redefine.
        std::vector<std::string> extra = {"/incremental", "y"};
        if (*c.permission)
            extra.insert(extra.end(), {"/certified-permission", c.permission});
        ASSERT_EQ(sign(file, extra).exitCode, 0) << c.name;
        // A copy of the signed state before tampering, kept for the independent comparison below.
        const std::string before = dir + "/before.pdf";
        fs::copy_file(file, before, fs::copy_options::overwrite_existing);
        const std::string expected = c.tamper(file);
        const auto r = verify(file);
        // The independent strict comparison (which knows no permissions) names no object
        // that the report leaves out.
        const auto oracle = runProcess(
            {"/usr/bin/python3", std::string(VK_SOURCE_DIR) + "/tests/support/revisiondiff.py",
             before, file});
        ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
        std::istringstream lines(oracle.out);
        // Each oracle line starts with an object number; the text up to the first space must
        // appear as "object N:" in the report.
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(contains(r.out, "object " + line.substr(0, line.find(' ')) + ":"))
                << c.name << ": revisiondiff.py says " << line << "\n"
                << r.out;
        EXPECT_TRUE(contains(r.out, expected)) << c.name << ": expected " << expected << "\n"
                                               << r.out;
        EXPECT_TRUE(contains(r.out, "Integrity: intact")) << c.name << "\n" << r.out;
        // Allowed changes keep exit 0; a disallowed one makes the file fail with exit 1 while
        // integrity stays intact.
        EXPECT_EQ(r.exitCode, c.allowed ? 0 : 1) << c.name << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.allowed ? "Verdict: valid" : "Verdict: NOT valid"))
            << c.name << "\n"
            << r.out;
    }
}

// A byte changed inside the signed range breaks the digest; one in the hole's padding is
// outside it but changes the signature's bytes.
TEST_F(Verify, FlippedByteBreaksIntegrity) {
    // An incremental signature leaves the original content stream bytes in place, so the plain
    // drawing text can be found and changed below.
    const std::string file = fresh("flip.pdf", formDocument());
    ASSERT_EQ(sign(file, {"/incremental", "y"}).exitCode, 0);
    std::string text = readFileText(file);
    const size_t at = text.find("0 0 m 100 100 l S");
    ASSERT_NE(at, std::string::npos);
    // Offset 6 is the first '1' of the first "100" in "0 0 m 100 100 l S".
    text[at + 6] = '2'; // 100 -> 200: still a valid file
    writeFileText(file, text);
    const auto r = verify(file);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "Integrity: NOT intact: the digest of the signed bytes is not "
                                "the one the signature holds"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "0 of 1 signature valid")) << r.out;
}

// Replaces the signature in the file's hole with one made by openssl for another certificate
// (which VellumkeepSign would refuse to sign with) over the same bytes.
void resign(const std::string& file, const TestPki& pki, const std::string& signer,
            const std::string& dir) {
    // range holds four numbers: start and length of the bytes before the hole, then start and
    // length of the bytes after it. The content is those two pieces joined.
    const auto parts = vktest::signedParts(file);
    ASSERT_TRUE(parts.found);
    std::string text = readFileText(file);
    const auto* r = parts.range;
    writeFileText(dir + "/content.bin",
                  text.substr(0, static_cast<size_t>(r[1])) +
                      text.substr(static_cast<size_t>(r[2]), static_cast<size_t>(r[3])));
    auto s =
        runProcess({"/usr/bin/openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in",
                    dir + "/content.bin", "-signer", pki.cert(signer), "-inkey", pki.key(signer),
                    "-certfile", pki.chainFile(), "-outform", "DER", "-out", dir + "/cms.der"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    const std::string der = readFileText(dir + "/cms.der");
    std::string hex;
    static const char* digits = "0123456789ABCDEF";
    for (const unsigned char c : der) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The hole runs from r[1] to r[2] and its first and last bytes are the '<' and '>' delimiters.
    // Example: r[1]=1000, r[2]=9002 leaves 8000 hex digits, room for up to 4000 DER bytes.
    const size_t room = static_cast<size_t>(r[2] - r[1] - 2);
    ASSERT_LE(hex.size(), room);
    // The rest of the hole is padded with '0' so the file length and byte ranges do not change.
    hex.resize(room, '0');
    text.replace(static_cast<size_t>(r[1] + 1), room, hex);
    writeFileText(file, text);
}

// Signers that must not be accepted, each with its reason; revocation unknown offline; a
// timestamp from an authority nothing trusts proves no time.
TEST_F(Verify, SignerProblemsAreReported) {
    // A timestamp authority whose certificate comes from a CA of its own, which no home here
    // trusts.
    const vktest::TestTsa ownCa; // its certificate is issued by a CA of its own
    struct Case {
        const char* name;
        const char* signer;
        bool trustRoot;
        std::vector<std::string> signing;
        std::vector<std::string> extra;
        const char* expected;
        int exitCode;
    };
    const Case cases[] = {
        {"untrusted root", "signer", false, {}, {}, "Trust: NOT trusted:", 1},
        {"revoked", "revoked", true, {}, {}, "Revocation: revoked on ", 1},
        {"expired", "expired", true, {}, {"/offline", "y"}, "Trust: NOT trusted:", 1},
        {"offline without data",
         "signer",
         true,
         {},
         {"/offline", "y"},
         "Revocation: unknown (no revocation data in the file (offline))",
         0},
        {"untrusted timestamp authority",
         "signer",
         true,
         {"/timestamp-url", ownCa.url()},
         {"/offline", "y"},
         "Timestamp: NOT valid: its authority is not trusted: ",
         1},
    };
    for (const Case& c : cases) {
        const std::string file = fresh("signer.pdf", formDocument());
        // No revocation data is embedded, so the revocation result depends on online checks, or is
        // "unknown" with /offline.
        std::vector<std::string> signing = {"/embed-revocation", "n"};
        signing.insert(signing.end(), c.signing.begin(), c.signing.end());
        ASSERT_EQ(sign(file, signing).exitCode, 0) << c.name;
        // The document is first signed by "signer", then the CMS is swapped for one made with the
        // case's certificate.
        if (std::string(c.signer) != "signer")
            resign(file, pki, c.signer, dir);
        // Only the untrusted-root case builds a separate home without the root; the home is named
        // after the signer.
        const std::string verifyHome =
            c.trustRoot ? home : makeHome(std::string("untrusting-") + c.signer, "signer", false);
        const auto r = verify(file, c.extra, verifyHome);
        EXPECT_TRUE(contains(r.out, c.expected)) << c.name << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Integrity: intact")) << c.name << "\n" << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out;
    }
}

// The JSON form carries the same facts and parses.
TEST_F(Verify, JsonFormat) {
    const std::string file = fresh("json.pdf", formDocument());
    // The first signature certifies with permission 2 and the second is a plain approval signature
    // added after it. Because of that second signature, the first one does not cover the whole
    // document.
    ASSERT_EQ(sign(file, {"/certified-permission", "2"}).exitCode, 0);
    ASSERT_EQ(sign(file).exitCode, 0);
    const auto r = verify(file, {"/verify-format", "json", "/offline", "y"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string json = dir + "/out.json";
    writeFileText(json, r.out);
    auto check = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; d=json.load(open(sys.argv[1])); s=d['signatures'];"
         "assert d['valid']==2 and d['total']==2, d;"
         "assert s[0]['certification']==2 and s[1]['certification'] is None;"
         "assert s[0]['integrity']['intact'] and s[0]['trust']['trusted'];"
         "assert not s[0]['coversWholeDocument'] and s[0]['laterRevisions'][0]['allowed'];"
         "assert s[1]['coversWholeDocument'] and s[1]['revocation']['status']=='good'",
         json});
    EXPECT_EQ(check.exitCode, 0) << check.err << r.out;
    // An unknown format is a usage error, exit 1, and nothing else is printed.
    const auto bad = verify(file, {"/verify-format", "xml"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "invalid value for /verify-format: xml (text or json)\n");
}

// Files that cannot be read: exit 2 with the reason line of "Could not open file".
TEST_F(Verify, UnreadableFiles) {
    const std::string missing = dir + "/missing.pdf";
    // Calls runProcess directly because verify() reads the file first, and this file does not
    // exist.
    auto r = runProcess({VK_SIGN_BIN, "/verify", missing}, {{"VELLUMKEEP_HOME", home}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "Could not open file: " + missing + "\nThe file does not exist.\n");
    const std::string unsigned_ = fresh("unsigned.pdf", formDocument());
    // A readable file with no signatures is not a success: exit 1 with "0 of 0".
    r = verify(unsigned_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "0 of 0 signatures valid")) << r.out;
}

// Other producers' files: our integrity verdict agrees with pdfsig's for every signature.
TEST_F(Verify, CorpusIntegrityAgreesWithPdfsig) {
    if (vktest::corpusDir().empty())
        GTEST_SKIP() << "no corpus";
    int files = 0;
    for (const auto& row : vktest::corpusRows()) {
        // Only corpus rows whose path starts with "signed/" are checked.
        if (!row.columns[0].starts_with("signed/"))
            continue;
        const std::string file = vktest::corpusDir() + "/" + row.columns[0];
        const auto pdfsig = runProcess({"/usr/bin/pdfsig", "-nocert", "-no-ocsp", file});
        const std::string ps = pdfsig.out + pdfsig.err;
        const auto count = [](const std::string& text, const std::string& part) {
            int n = 0;
            // Advancing by part.size() counts matches that do not overlap.
            for (size_t at = text.find(part); at != std::string::npos;
                 at = text.find(part, at + part.size()))
                ++n;
            return n;
        };
        const auto r = verify(file, {"/offline", "y"});
        // Exit 2 would mean the file could not be opened, which pdfsig's readable files should
        // never cause.
        EXPECT_NE(r.exitCode, 2) << file << "\n" << r.out;
        EXPECT_EQ(count(r.out, "Integrity: intact"), count(ps, "Signature is Valid."))
            << file << "\n"
            << r.out << "\n"
            << ps;
        // Compares the total number of signatures: one Integrity line per signature against
        // pdfsig's one Validation line per signature.
        EXPECT_EQ(count(r.out, "  Integrity: "), count(ps, "Signature Validation:"))
            << file << "\n"
            << r.out << "\n"
            << ps;
        ++files;
    }
    // Fails the test when the corpus is present but has no signed rows.
    EXPECT_GT(files, 0);
}

// The reader's fuzz seeds, and damaged copies of signed files (ours and the corpus's, a fixed
// seed), through /verify: no crash, no hang, nothing written.
TEST_F(Verify, HostileInputs) {
    std::vector<std::string> inputs;
    for (const char* target : {"pdfmem", "pdfcrypt", "tokparser"}) {
        const fs::path seeds = fs::path(VK_SOURCE_DIR) / "fuzz" / "seeds" / target;
        // Seed folders that are missing are skipped; the mutated inputs below still run.
        if (fs::exists(seeds))
            for (const auto& entry : fs::directory_iterator(seeds))
                inputs.push_back(readFileText(entry.path()));
    }
    std::vector<std::string> signedFiles;
    const std::string ours = fresh("ours.pdf", formDocument());
    // Our own two-signature file is always added, so signedFiles is never empty and the modulo
    // below is well defined.
    ASSERT_EQ(sign(ours, {"/certified-permission", "2"}).exitCode, 0);
    ASSERT_EQ(sign(ours).exitCode, 0);
    signedFiles.push_back(readFileText(ours));
    if (!vktest::corpusDir().empty())
        for (const auto& entry : fs::directory_iterator(vktest::corpusDir() + "/signed"))
            signedFiles.push_back(readFileText(entry.path()));
    // A fixed seed makes the 60 damaged inputs the same on every run. The second argument to
    // mutate cycles from 0 to 4.
    std::mt19937 rng(20261213);
    for (int i = 0; i < 60; ++i)
        inputs.push_back(vktest::mutate(signedFiles[rng() % signedFiles.size()], i % 5, rng));
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Each input overwrites the same hostile.pdf; verify() also checks that /verify left it
        // unchanged.
        const std::string copy = fresh("hostile.pdf", inputs[i]);
        const auto r = verify(copy, {"/offline", "y"});
        // Any exit code other than 0, 1 or 2 fails the test.
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1 || r.exitCode == 2)
            << "input " << i << " exit " << r.exitCode << "\n"
            << r.out << r.err;
    }
}

} // namespace
