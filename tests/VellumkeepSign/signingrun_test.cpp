// The settings the run derives from the options, and the run's handling of every outcome
// of the library calls (through a scripted backend, since these outcomes need a document
// that opens).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "VellumkeepSign/signingrun.h"
#include "base/ex.h"
#include "platform/filelock.h"
#include "platform/text.h"
#include "support/files.h"

using namespace vksign;
using pdflib::SignatureAppearance;

namespace {

// Adds the document path f and the thumbprint sha1 to a case's options, so each case below only
// lists the options it varies.
ParameterMap withRequired(ParameterMap params) {
    params.emplace(u"f", u"doc.pdf");
    params.emplace(u"sha1", u"ab");
    return params;
}

} // namespace

// Each case pairs a set of options with the appearance buildAppearance is expected to derive from
// them. The signature is visible only when both width and height are non-empty; values that are
// not numbers still count and read as 0. The right edge is x plus width and the top edge is y plus
// height, with 100 used for a missing size. For example, x 10 and width 50 give left 10 and right
// 60, while y -20 and height 5 give bottom -20 and top -15.
TEST(SigningRun, AppearanceFromOptions) {
    struct Case {
        const char* label;
        ParameterMap params;
        int32_t visible;
        uint16_t flags;
        // The page is read from leading digits: "3x" gives 3, "abc" gives 0, and an empty value
        // keeps the default of 1.
        int32_t page;
        double left, bottom, right, top;
    } cases[] = {
        {"defaults", {}, 0, 0, 1, 0, 0, 100, 100},
        {"both sizes: visible", {{u"width", u"200"}, {u"height", u"50"}}, 1, 0, 1, 0, 0, 200, 50},
        {"only width: invisible, default height", {{u"width", u"200"}}, 0, 0, 1, 0, 0, 200, 100},
        {"only height", {{u"height", u"30"}}, 0, 0, 1, 0, 0, 100, 30},
        {"empty width counts as absent",
         {{u"width", u""}, {u"height", u"30"}},
         0,
         0,
         1,
         0,
         0,
         100,
         30},
        {"non-numeric sizes are 0 but visible",
         {{u"width", u"w"}, {u"height", u"h"}},
         1,
         0,
         1,
         0,
         0,
         0,
         0},
        {"x and width", {{u"x", u"10"}, {u"width", u"50"}}, 0, 0, 1, 10, 0, 60, 100},
        {"y and height", {{u"y", u"-20"}, {u"height", u"5"}}, 0, 0, 1, 0, -20, 100, -15},
        {"no overflow",
         {{u"x", u"2147483647"}, {u"width", u"2147483647"}},
         0,
         0,
         1,
         2147483647.0,
         0,
         4294967294.0,
         100},
        {"page abc", {{u"page", u"abc"}}, 0, 0, 0, 0, 0, 100, 100},
        {"page empty", {{u"page", u""}}, 0, 0, 1, 0, 0, 100, 100},
        {"page 3x", {{u"page", u"3x"}}, 0, 0, 3, 0, 0, 100, 100},
        {"reason flag without reason", {{u"show-reason", u"y"}}, 0, 0, 1, 0, 0, 100, 100},
        {"reason flag with reason",
         {{u"show-reason", u"Yes"}, {u"reason", u"ok"}},
         0,
         SignatureAppearance::kShowReason,
         1,
         0,
         0,
         100,
         100},
        {"reason flag no/0",
         {{u"show-reason", u"no"},
          {u"show-location", u"0"},
          {u"reason", u"r"},
          {u"location", u"l"}},
         0,
         0,
         1,
         0,
         0,
         100,
         100},
        {"location flag needs location",
         {{u"show-location", u"1"}, {u"location", u""}},
         0,
         0,
         1,
         0,
         0,
         100,
         100},
        {"every flag",
         {{u"show-cert-name", u"y"},
          {u"show-dist-name", u"Y"},
          {u"show-location", u"1"},
          {u"show-reason", u"yes"},
          {u"show-date-time", u"y"},
          {u"show-date", u"y"},
          {u"show-time", u"y"},
          {u"reason", u"r"},
          {u"location", u"l"}},
         0,
         0xDF,
         1,
         0,
         0,
         100,
         100},
        {"true is not a yes",
         {{u"show-cert-name", u"true"}, {u"show-time", u"n"}},
         0,
         0,
         1,
         0,
         0,
         100,
         100},
    };
    // In the "no overflow" case, 2147483647 + 2147483647 = 4294967294, which is past the int32
    // range, so the right edge has to be added up in floating point to come out exact.
    for (const auto& c : cases) {
        const SignatureAppearance a = buildAppearance(withRequired(c.params));
        EXPECT_EQ(a.visible, c.visible) << "case " << c.label;
        EXPECT_EQ(a.textFlags, c.flags) << "case " << c.label;
        EXPECT_EQ(a.page, c.page) << "case " << c.label;
        EXPECT_EQ(a.left, c.left) << "case " << c.label;
        EXPECT_EQ(a.bottom, c.bottom) << "case " << c.label;
        EXPECT_EQ(a.right, c.right) << "case " << c.label;
        EXPECT_EQ(a.top, c.top) << "case " << c.label;
        // Fixed values the front end always writes.
        EXPECT_EQ(a.pageWidth, 595);
        EXPECT_EQ(a.pageHeight, 841);
        EXPECT_EQ(a.fontSize, 8);
        EXPECT_EQ(a.backgroundImage, 0);
        EXPECT_EQ(a.textXOffset, 0);
        EXPECT_EQ(a.textYOffset, 0);
    }
}

// The texts reach the appearance exactly as given: non-ASCII characters, a printf-style %s and a
// position value that names no known corner all come through, with no formatting or checking
// applied.
TEST(SigningRun, AppearanceTextsAreCopied) {
    const SignatureAppearance a =
        buildAppearance(withRequired({{u"image-file", u"C:\\sig\\sig.jpg"},
                                      {u"location", u"K\u00F6ln %s"},
                                      {u"reason", u"\u5951\u7D04"},
                                      {u"position", u"Bottom-Right?"}}));
    EXPECT_EQ(a.imageFile, u"C:\\sig\\sig.jpg");
    EXPECT_EQ(a.location, u"K\u00F6ln %s");
    EXPECT_EQ(a.reason, u"\u5951\u7D04");
    EXPECT_EQ(a.position, u"Bottom-Right?"); // passed on unchanged
}

// The sub-filter stays the same and revocation data is always embedded here. Timestamping turns on
// for any non-empty timestamp-url, even a single blank, and the URL list is turned into
// single-byte text, where é becomes \xE9 and a character outside that code page becomes '?'.
// Certifying needs a permission from 1 to 3, read from leading digits ("3x" gives 3). The value
// 4294967297 is 2^32 + 1, so a parse that kept only the low 32 bits would give 1; this case
// expects no certification instead.
TEST(SigningRun, SignerSettingsFromOptions) {
    struct Case {
        const char* label;
        ParameterMap params;
        std::string servers;
        bool timestamp;
        bool certify;
        int32_t permission;
    } cases[] = {
        {"defaults", {}, "", false, false, 0},
        {"empty url: no timestamp", {{u"timestamp-url", u""}}, "", false, false, 0},
        {"one server",
         {{u"timestamp-url", u"http://127.0.0.1:8080/tsa"}},
         "http://127.0.0.1:8080/tsa",
         true,
         false,
         0},
        {"several servers, ANSI text",
         {{u"timestamp-url", u"http://a.example/t\u00E9 http://b.example/\u4E2D"}},
         "http://a.example/t\xE9 http://b.example/?",
         true,
         false,
         0},
        {"blank url still asks", {{u"timestamp-url", u" "}}, " ", true, false, 0},
        {"permission 1", {{u"certified-permission", u"1"}}, "", false, true, 1},
        {"permission 2", {{u"certified-permission", u"2"}}, "", false, true, 2},
        {"permission 3", {{u"certified-permission", u"3x"}}, "", false, true, 3},
        {"permission 0", {{u"certified-permission", u"0"}}, "", false, false, 0},
        {"permission 4", {{u"certified-permission", u"4"}}, "", false, false, 0},
        {"permission -1", {{u"certified-permission", u"-1"}}, "", false, false, 0},
        {"permission text", {{u"certified-permission", u"two"}}, "", false, false, 0},
        {"permission huge", {{u"certified-permission", u"4294967297"}}, "", false, false, 0},
    };
    for (const auto& c : cases) {
        const SignerSettings s = buildSignerSettings(withRequired(c.params));
        EXPECT_EQ(s.subFilter, "/adbe.pkcs7.detached") << "case " << c.label;
        EXPECT_EQ(s.timestampServers, c.servers) << "case " << c.label;
        EXPECT_EQ(s.timestamp, c.timestamp) << "case " << c.label;
        EXPECT_TRUE(s.embedRevocation) << "case " << c.label;
        EXPECT_EQ(s.certify, c.certify) << "case " << c.label;
        EXPECT_EQ(s.certifyPermission, c.permission) << "case " << c.label;
    }
}

namespace {

// A backend whose steps succeed or fail as scripted, recording what the run asked of it.
enum class Step { None, Open, Certificate, Key, Pin, Add, Save, AddRaisesStd, OpenRaisesEx };

// Each override appends to calls, so the string shows how far the run got and in what order.
// m_failing names the one step that fails, by returning false or by throwing. open, addSignature
// and save each set m_error before they return, so lastError gives the text of whichever of these
// ran last.
class ScriptedBackend : public SigningBackend {
public:
    // Step::None makes every step succeed.
    explicit ScriptedBackend(Step failing) : m_failing(failing) {}

    // OpenRaisesEx throws with VK_THROW before m_error is set. That is a different exception type
    // from the library's pdflib::Ex, and the expected output then names this test file as the
    // place of the throw.
    bool open(const std::u16string& path) override {
        calls += "open(" + consoleText(path) + ") ";
        if (m_failing == Step::OpenRaisesEx)
            VK_THROW("escaped from open");
        m_error = u"cannot read";
        return m_failing != Step::Open;
    }
    std::u16string lastError() const override { return m_error; }
    // The library exception carries a directory in its file name and a literal %s in its text. The
    // expected output keeps only the base name and prints %s as it is.
    void selectCertificate(const std::u16string& thumbprint) override {
        calls += "cert(" + consoleText(thumbprint) + ") ";
        if (m_failing == Step::Certificate)
            throw pdflib::Ex("pdflib/certificate.cpp", 77, "Certificate not found: 100%s");
    }
    // This message ends in a newline and the certificate message does not. Both printed outputs
    // still end with exactly one blank line.
    void acquireKey() override {
        calls += "key ";
        if (m_failing == Step::Key)
            throw pdflib::Ex("pdflib/key.cpp", 12, "no private key\n");
    }
    // The PIN arrives as narrow text. The expected call log shows ä as \xE4 and 中 as '?', so the
    // run turns the passphrase into single-byte text before calling here.
    bool setPin(const std::string& pin) override {
        calls += "pin(" + pin + ") ";
        return m_failing != Step::Pin;
    }
    // The appearance and settings are stored before any failure is chosen, so the tests can
    // inspect what the run passed even when the step then fails. The error text holds é and %s to
    // check that the run neither formats nor garbles it.
    bool addSignature(std::unique_ptr<SignatureAppearance> a, const SignerSettings& s) override {
        calls += "add ";
        appearance = std::move(a);
        signer = s;
        if (m_failing == Step::AddRaisesStd)
            throw std::runtime_error("out of something");
        m_error = u"page 7 does not exist (\u00E9 %s)";
        return m_failing != Step::Add;
    }
    // Save is the last step, so when it fails the log still shows every step.
    bool save(const std::u16string& path) override {
        calls += "save(" + consoleText(path) + ")";
        m_error = u"disk full";
        return m_failing != Step::Save;
    }

    // Public, so the tests can read the call log and the captured arguments once runSigning
    // returns.
    std::string calls;
    std::unique_ptr<SignatureAppearance> appearance;
    SignerSettings signer;

private:
    Step m_failing;
    std::u16string m_error;
};

} // namespace

// Each case makes one step fail and checks the printed message, the exit code, and where the call
// log stops. The path contains ö and %s. It appears in UTF-8 in the log and in the messages, and
// %s is never expanded.
TEST(SigningRun, OutcomesAndMessages) {
    const ParameterMap params = {{u"f", u"d\u00F6c %s.pdf"},
                                 {u"sha1", u"AB01"},
                                 {u"pass", u"p\u00E4ss\u4E2D"},
                                 {u"width", u"10"}};
    // The full call sequence. The Save case expects it too, because saving is the last step.
    const std::string all = "open(d\xC3\xB6"
                            "c %s.pdf) cert(AB01) key pin(p\xE4ss?) add "
                            "save(d\xC3\xB6"
                            "c %s.pdf)";
    // The Add case is matched by a pattern because the line number inside signingrun.cpp where the
    // run reports the failure is not fixed. The message joins "addSignature failed - " with the
    // backend's lastError text.
    struct Case {
        Step failing;
        std::string output; // a leading '~' makes the rest a regular expression
        std::string calls;
    } cases[] = {
        {Step::None, "Success\n", all},
        {Step::Open,
         "Could not open file: d\xC3\xB6"
         "c %s.pdf\n",
         "open(d\xC3\xB6"
         "c %s.pdf) "},
        {Step::Certificate, "[certificate.cpp:77] Certificate not found: 100%s\n\n",
         "open(d\xC3\xB6"
         "c %s.pdf) cert(AB01) "},
        {Step::Key, "[key.cpp:12] no private key\n\n",
         "open(d\xC3\xB6"
         "c %s.pdf) cert(AB01) key "},
        {Step::Pin,
         "Failed to set password for private key\nThe passphrase given with /pass does not open "
         "the private key of this certificate.\n",
         "open(d\xC3\xB6"
         "c %s.pdf) cert(AB01) key pin(p\xE4ss?) "},
        {Step::Add,
         "~\\[signingrun\\.cpp:[0-9]+\\] addSignature failed - page 7 does not exist \\(\xC3\xA9 "
         "%s\\)\n\n",
         "open(d\xC3\xB6"
         "c %s.pdf) cert(AB01) key pin(p\xE4ss?) add "},
        {Step::Save,
         "Unable to save file [d\xC3\xB6"
         "c %s.pdf] - disk full\n",
         all},
        {Step::AddRaisesStd, "out of something\n",
         "open(d\xC3\xB6"
         "c %s.pdf) cert(AB01) key pin(p\xE4ss?) add "},
        {Step::OpenRaisesEx, "~\\[signingrun_test\\.cpp:[0-9]+\\] escaped from open\n\n",
         "open(d\xC3\xB6"
         "c %s.pdf) "},
    };
    for (const auto& c : cases) {
        ScriptedBackend backend(c.failing);
        const RunResult r = runSigning(params, backend);
        // regex_match must match the whole output, so stray text before or after the expected
        // message fails the case.
        if (c.output.starts_with('~'))
            EXPECT_TRUE(std::regex_match(r.output, std::regex(c.output.substr(1))))
                << "case " << static_cast<int>(c.failing) << ": " << r.output;
        else
            EXPECT_EQ(r.output, c.output) << "case " << static_cast<int>(c.failing);
        // Any failure, whether a false return or an exception, gives exit code 1. Only full
        // success gives 0.
        EXPECT_EQ(r.exitCode, c.failing == Step::None ? 0 : 1);
        EXPECT_EQ(backend.calls, c.calls) << "case " << static_cast<int>(c.failing);
    }
}

// An end-to-end check that the appearance and signer settings derived from the options are the
// ones addSignature receives. The empty pass value shows that setPin is skipped entirely rather
// than called with an empty string.
TEST(SigningRun, HandsTheSettingsToAddSignature) {
    ScriptedBackend backend(Step::None);
    const RunResult r = runSigning({{u"f", u"a.pdf"},
                                    {u"sha1", u"ab"},
                                    {u"reason", u"ok"},
                                    {u"show-reason", u"y"},
                                    {u"width", u"20"},
                                    {u"height", u"30"},
                                    {u"timestamp-url", u"http://127.0.0.1/t"},
                                    {u"certified-permission", u"2"},
                                    {u"pass", u""}},
                                   backend);
    EXPECT_EQ(r.output, "Success\n");
    EXPECT_EQ(backend.calls, "open(a.pdf) cert(ab) key add save(a.pdf)"); // empty pass: no PIN
    ASSERT_NE(backend.appearance, nullptr);
    EXPECT_EQ(backend.appearance->visible, 1);
    EXPECT_EQ(backend.appearance->textFlags, SignatureAppearance::kShowReason);
    EXPECT_EQ(backend.appearance->right, 20);
    EXPECT_EQ(backend.appearance->top, 30);
    EXPECT_EQ(backend.signer.timestampServers, "http://127.0.0.1/t");
    EXPECT_TRUE(backend.signer.timestamp);
    EXPECT_TRUE(backend.signer.certify);
    EXPECT_EQ(backend.signer.certifyPermission, 2);
}

TEST(SigningRun, ExceptionTextsReachTheConsoleAsUtf8) {
    // A library text in UTF-8 is printed as it is; one in the ANSI code page is converted.
    struct Case {
        std::string message, output;
    } cases[] = {
        {"Zertifikat f\xC3\xBCr K\xC3\xB6ln",
         "[certificate.cpp:77] Zertifikat f\xC3\xBCr K\xC3\xB6ln\n\n"},
        {"Zertifikat f\xFCr K\xF6ln", "[certificate.cpp:77] Zertifikat f\xC3\xBCr K\xC3\xB6ln\n\n"},
    };
    for (const auto& c : cases) {
        // Overrides only selectCertificate, so each case fails right after open with its own
        // message text. The first message is UTF-8 and the second uses single-byte ü and ö. Both
        // must print as the same UTF-8 line.
        class Throwing : public ScriptedBackend {
        public:
            explicit Throwing(std::string m)
                : ScriptedBackend(Step::None), m_message(std::move(m)) {}
            void selectCertificate(const std::u16string&) override {
                throw pdflib::Ex("certificate.cpp", 77, m_message);
            }

        private:
            std::string m_message;
        } backend(c.message);
        // Only the document and thumbprint are given, and that is enough to reach
        // selectCertificate.
        EXPECT_EQ(runSigning(withRequired({}), backend).output, c.output);
    }
}

// optionProblem must report the same text that runSigning prints, and a case with a problem must
// never reach the backend. The pades value is matched without regard to case. y, lt and lta switch
// the sub-filter to the ETSI one. lt and lta also turn on long-term validation. lt, lta and extend
// each need a non-empty timestamp-url.
TEST(SigningRun, PadesLevels) {
    struct Case {
        const char* label;
        ParameterMap params;
        const char* problem; // empty: the run goes ahead
        const char* subFilter;
        bool longTerm;
    } cases[] = {
        {"absent", {}, "", "/adbe.pkcs7.detached", false},
        {"n", {{u"pades", u"n"}}, "", "/adbe.pkcs7.detached", false},
        {"No", {{u"pades", u"No"}}, "", "/adbe.pkcs7.detached", false},
        {"y", {{u"pades", u"y"}}, "", "/ETSI.CAdES.detached", false},
        {"YES with a timestamp",
         {{u"pades", u"YES"}, {u"timestamp-url", u"http://t"}},
         "",
         "/ETSI.CAdES.detached",
         false},
        {"lt with a timestamp",
         {{u"pades", u"LT"}, {u"timestamp-url", u"http://t"}},
         "",
         "/ETSI.CAdES.detached",
         true},
        {"lt without a timestamp",
         {{u"pades", u"lt"}},
         "PAdES B-LT needs a timestamp: give /timestamp-url",
         "",
         false},
        {"lt with an empty timestamp",
         {{u"pades", u"lt"}, {u"timestamp-url", u""}},
         "PAdES B-LT needs a timestamp: give /timestamp-url",
         "",
         false},
        {"lta with a timestamp",
         {{u"pades", u"LTA"}, {u"timestamp-url", u"http://t"}},
         "",
         "/ETSI.CAdES.detached",
         true},
        {"lta without a timestamp",
         {{u"pades", u"lta"}},
         "PAdES B-LTA needs a timestamp: give /timestamp-url",
         "",
         false},
        {"extend without a timestamp",
         {{u"pades", u"Extend"}},
         "PAdES renewal needs a timestamp: give /timestamp-url",
         "",
         false},
        {"unknown value",
         {{u"pades", u"ltv"}},
         "invalid value for /pades: ltv (y, lt, lta, extend or n)",
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ParameterMap params = withRequired(c.params);
        // An empty problem text means the options are acceptable.
        EXPECT_EQ(consoleText(optionProblem(params)), c.problem);
        ScriptedBackend backend(Step::None);
        const RunResult r = runSigning(params, backend);
        // An empty call log confirms the refusal happens before open.
        if (*c.problem) {
            // Refused before the document is even opened.
            EXPECT_EQ(r.output, std::string(c.problem) + "\n");
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(backend.calls, "");
            continue;
        }
        EXPECT_EQ(r.output, "Success\n");
        EXPECT_EQ(backend.signer.subFilter, c.subFilter);
        EXPECT_EQ(backend.signer.longTermValidation, c.longTerm);
        // Only "lta with a timestamp" gets this far with a label starting in "lta", so that is the
        // only case expecting an archive timestamp.
        EXPECT_EQ(backend.signer.archiveTimestamp, std::string(c.label).starts_with("lta"));
    }
}

namespace {

// A scripted backend that notes, when the run opens the document, whether the run holds it.
class LockProbingBackend : public ScriptedBackend {
public:
    // m_file is the narrow path, used to open the document on this object's own descriptor.
    explicit LockProbingBackend(std::string file) : ScriptedBackend(Step::None), m_file(file) {}
    // A non-blocking exclusive flock on a fresh descriptor fails while any other open of the file
    // holds a lock. This is true even within the same process, because flock locks belong to each
    // open file description.
    bool open(const std::u16string& path) override {
        const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        // If the file cannot be opened, the probe counts the lock as not held.
        heldWhileOpening = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        return ScriptedBackend::open(path);
    }
    bool heldWhileOpening = false;

private:
    std::string m_file;
};

} // namespace

// Another run holds the document: this one waits for it, then works on the file holding it
// itself; past the wait it refuses before touching anything.
TEST(SigningRun, WaitsForAnotherRunOnTheSameFile) {
    using namespace std::chrono_literals;
    // The document only needs to exist so that it can be locked. Its content is never parsed,
    // because the backend is scripted.
    vktest::TempDir dir("vk-runlock");
    const std::string file = dir.str("doc.pdf");
    vktest::writeFileText(file, "%PDF-1.4\n");
    const ParameterMap params = {{u"f", platform::utf8ToUtf16(file)}, {u"sha1", u"AB"}};
    // A zero wait means acquire must succeed at once, because nothing else holds the file yet.
    platform::FileLock other;
    ASSERT_EQ(other.acquire(file, 0ms), platform::FileLock::Outcome::Locked);

    // With a 1000 ms limit, the run gives up, reports the wait as "1 s", and calls nothing on the
    // backend.
    setLockWaitForTesting(1000ms);
    ScriptedBackend refused(Step::None);
    const RunResult timedOut = runSigning(params, refused);
    EXPECT_EQ(timedOut.exitCode, 1);
    EXPECT_EQ(timedOut.output, "Could not open file: " + file +
                                   " - another run is still signing it after 1 s of waiting; "
                                   "nothing was written\n");
    EXPECT_EQ(refused.calls, "");

    // This limit is long enough that only the release after 100 ms ends the wait. The run must
    // then take the lock itself and keep it while it opens the document.
    setLockWaitForTesting(120s);
    LockProbingBackend waiting(file);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        other.release();
    });
    const RunResult done = runSigning(params, waiting);
    // Joined before the checks, so the release has finished and the lock object is no longer
    // touched from the other thread.
    releaser.join();
    EXPECT_EQ(done.output, "Success\n");
    EXPECT_TRUE(waiting.heldWhileOpening);
    // After waiting, the run goes through every step. Because pass is absent, no PIN is set.
    EXPECT_EQ(waiting.calls, "open(" + file + ") cert(AB) key add save(" + file + ")");
}
