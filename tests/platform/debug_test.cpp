/*
 * Checks that debug output and library trace messages reach standard error only while
 * VELLUMKEEP_DEBUG is set, even when it is set to an empty string, each prefixed with "debug: "
 * and made into one line. It also checks that a failed VK_ASSERT prints its file and line and
 * aborts, and that the trace sink is installed only when debugging is on. DebugEnv sets the
 * variable for one scope, and captureDebug wraps one emitting call in that scope, a sink and a
 * stderr capture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/trace.h"
#include "platform/debug.h"

namespace {

// Sets or clears VELLUMKEEP_DEBUG for one test and restores the previous state.
class DebugEnv {
public:
    explicit DebugEnv(const char* value) {
        // The old value is saved before anything changes so the destructor can put it back; an
        // empty m_old means the variable was unset.
        if (const char* old = std::getenv("VELLUMKEEP_DEBUG"))
            m_old = old;
        if (value)
            setenv("VELLUMKEEP_DEBUG", value, 1);
        else
            unsetenv("VELLUMKEEP_DEBUG");
    }
    ~DebugEnv() {
        if (m_old)
            setenv("VELLUMKEEP_DEBUG", m_old->c_str(), 1);
        else
            unsetenv("VELLUMKEEP_DEBUG");
    }

private:
    std::optional<std::string> m_old;
};

std::string captureDebug(const char* env, void (*emit)()) {
    // DebugEnv is built first and so destroyed last, which removes the sink before the variable
    // gets its old value back.
    DebugEnv scope(env);
    // What VellumkeepSign installs at start, installed here whatever the environment says.
    pdflib::ScopedTraceSink sink{[](const std::string& text) { platform::debugOutput(text); }};
    // Capture starts after the sink is in place and ends right after emit, so only that call's
    // output is returned.
    testing::internal::CaptureStderr();
    emit();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Debug, OutputAndTraceOnlyWhenEnabled) {
    struct Case {
        const char* env;
        void (*emit)();
        const char* expected;
    } cases[] = {
        {nullptr, [] { platform::debugOutput("hidden"); }, ""},
        {nullptr, [] { pdflib::trace("x=%d", 5); }, ""},
        {"1", [] { platform::debugOutput("CryptSetProvParam failed. "); },
         "debug: CryptSetProvParam failed. \n"},
        {"", [] { platform::debugOutput("set but empty"); }, "debug: set but empty\n"},
        // One line per call: trailing line feeds dropped, inner ones become blanks.
        {"1", [] { platform::debugOutput("two\nlines\r\n\n"); }, "debug: two lines\n"},
        {"1", [] { platform::debugOutput(""); }, "debug: \n"},
        {"1", [] { pdflib::trace("obj %d at %s: %s\n", 12, "0x1f", "100%"); },
         "debug: obj 12 at 0x1f: 100%\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captureDebug(c.env, c.emit), c.expected)
            << "case " << (c.env ? c.env : "(unset)") << " -> " << c.expected;
}

TEST(DebugDeathTest, AssertPrintsFileAndLineThenAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying child must print the message, then a line with this file's name and a line number.
    EXPECT_DEATH(VK_ASSERT(1 + 1 == 3), "Assert failed\nfile .*debug_test\\.cpp, line [0-9]+");
    VK_ASSERT(1 + 1 == 2); // a true condition does nothing
}

TEST(Debug, InstallsTheTraceSinkOnlyWhenEnabled) {
    for (const char* env : {static_cast<const char*>(nullptr), "1"}) {
        DebugEnv scope(env);
        // Holding nullptr clears any sink for this pass, so only installDebugTraceSink can make
        // trace print anything.
        pdflib::ScopedTraceSink restore{nullptr}; // no sink before, the old one back after
        // The result says whether a sink was installed, which must be true only when the variable
        // is set.
        EXPECT_EQ(platform::installDebugTraceSink(), env != nullptr);
        testing::internal::CaptureStderr();
        pdflib::trace("xref %d damaged", 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), env ? "debug: xref 3 damaged\n" : "");
    }
}
