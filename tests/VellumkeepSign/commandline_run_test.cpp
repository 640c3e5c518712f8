// The command line and the signing run's messages, through the built program: exact
// standard-output bytes and exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

class SignBinary : public testing::Test {
protected:
    void SetUp() override {
        m_usage = vktest::readFileText(fs::path(VK_TEST_DATA_DIR) / "frontend" / "usage.txt");
        ASSERT_FALSE(m_usage.empty());
    }

    vktest::ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{VK_SIGN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // Own settings folder; debugger output off so standard error stays empty.
        return vktest::runProcess(argv, {{"VELLUMKEEP_HOME", (m_dir / "home").string()},
                                         {"VELLUMKEEP_DEBUG", vktest::kUnsetEnv}});
    }

    vktest::TempDir m_scratch{"vk-sign"};
    fs::path m_dir = m_scratch.path();
    std::string m_usage;
};

} // namespace

TEST_F(SignBinary, MessagesAndExitCodes) {
    const std::string missing = (m_dir / "missing.pdf").string();
    const std::string gone = "\nThe file does not exist.\n"; // the reason on the next line
    const std::string noSuchFile = "Could not open file: " + missing + gone;
    const std::string usage = "\x01usage"; // stands for the usage text
    const std::string nonAscii =
        "d\xC3\xB6k\xC3\xBCm\xC3\xA4n \xE2\x82\xAC \xE6\x96\x87\xE6\x9B\xB8 \xF0\x9F\x98\x80.pdf";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exitCode;
    } cases[] = {
        // The usage: asked for, or nothing to do.
        {{}, usage, 0},
        {{"/help"}, usage, 0},
        {{"-f", "file.pdf", "-sha1", "ab"}, usage, 0},
        {{"", "f", "\\f"}, usage, 0},
        {{"/f", "a.pdf", "/help", "/bogus"}, usage, 0},
        {{"/f", "a.pdf", "/sha1", "ab", "/help"}, usage, 0},
        // Names not in the table: exact and case-sensitive; the message ends in a line feed
        // of its own, so an empty line follows.
        {{"/f", "a.pdf", "/bogus", "x"}, "unknown paramater: bogus\n\n", 1},
        {{"/bogus"}, "unknown paramater: bogus\n\n", 1},
        {{"/F", "a.pdf", "/sha1", "ab"}, "unknown paramater: F\n\n", 1},
        {{"/Help"}, "unknown paramater: Help\n\n", 1},
        {{"/help2"}, "unknown paramater: help2\n\n", 1},
        {{"/", "x"}, "unknown paramater: \n\n", 1},
        {{"/f", "a.pdf", "/bogus", "x", "/sha1"}, "unknown paramater: bogus\n\n", 1},
        {{"/sha1", "ab", "/f", missing, "/page", "abc", "/bogus2"},
         "unknown paramater: bogus2\n\n",
         1},
        // A percent sign is copied, never used as a format.
        {{"/%s%n%d%%", "x"}, "unknown paramater: %s%n%d%%\n\n", 1},
        {{"/" + nonAscii, "x"}, "unknown paramater: " + nonAscii + "\n\n", 1},
        // A known name with no value after it.
        {{"/f", "a.pdf", "/sha1"}, "no value for last parameter\n", 1},
        {{"/help2", "x", "/f"}, "unknown paramater: help2\n\n", 1},
        // Required options, checked in table order after the whole line was read.
        {{"/sha1", "ab"}, "required parameter /f 'PDF filename' not present\n", 1},
        {{"/page", "2"}, "required parameter /f 'PDF filename' not present\n", 1},
        {{"/f", "a.pdf"},
         "required parameter /sha1 'SHA1 thumbprint identifying this certificate.  Use "
         "VellumkeepCerts /list to find.' not present\n",
         1},
        // A value may begin with a slash: f gets "/sha1", and "x" is then skipped.
        {{"/f", "/sha1", "x"},
         "required parameter /sha1 'SHA1 thumbprint identifying this certificate.  Use "
         "VellumkeepCerts /list to find.' not present\n",
         1},
        // The document cannot be opened.
        {{"/f", missing, "/sha1", "ab"}, noSuchFile, 1},
        {{"/f", "other.pdf", "/f", missing, "/sha1", "ab"}, noSuchFile, 1}, // later value wins
        {{"/f", "/help", "/sha1", "ab"},
         "Could not open file: /help" + gone,
         1},                                                          // a value, not a name
        {{"/f", "", "/sha1", ""}, "Could not open file: " + gone, 1}, // empty values are present
        {{"/f", missing, "/sha1", "ab", "/pass", "secret", "/width", "50", "/certified-permission",
          "4", "/timestamp-url", ""},
         noSuchFile,
         1},
        {{"/f", "100%s%n%x.pdf", "/sha1", "ab"}, "Could not open file: 100%s%n%x.pdf" + gone, 1},
        {{"/f", nonAscii, "/sha1", "ab"}, "Could not open file: " + nonAscii + gone, 1},
        // The GNU spellings reach the same usage, messages and run.
        {{"--help"}, usage, 0},
        {{"-h", "/bogus"}, usage, 0},
        {{"--bogus", "x"}, "unknown paramater: bogus\n\n", 1},
        {{"--f", "a.pdf", "--sha1"}, "no value for last parameter\n", 1},
        {{"--f=" + missing, "--sha1", "ab"}, noSuchFile, 1},
        {{"/f", missing, "--sha1=ab"}, noSuchFile, 1},
        {{"--f", "--sha1", "--sha1", "ab"}, "Could not open file: --sha1" + gone, 1},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += " [" + a + "]";
        const auto result = run(c.args);
        EXPECT_EQ(result.out, c.out == usage ? m_usage : c.out) << "case" << label;
        EXPECT_EQ(result.exitCode, c.exitCode) << "case" << label;
        EXPECT_EQ(result.err, "") << "case" << label;
    }
}

TEST_F(SignBinary, Version) {
    const std::string expected =
        std::string("VellumkeepSign 1.0.0\n") + OpenSSL_version(OPENSSL_VERSION) + "\n";
    for (const char* spelling : {"/version", "--version"}) {
        const auto result = run({"/f", "a.pdf", spelling, "/bogus"});
        EXPECT_EQ(result.out, expected) << spelling;
        EXPECT_EQ(result.exitCode, 0) << spelling;
    }
}

TEST_F(SignBinary, FailedOpenLeavesTheFileAlone) {
    // A file that is not a PDF: the run reports it cannot be opened and writes nothing.
    const fs::path path = m_dir / "not a pdf.pdf";
    std::ofstream(path, std::ios::binary) << "plain text, no PDF header";
    const auto result = run({"/f", path.string(), "/sha1", "00"});
    EXPECT_EQ(result.out, "Could not open file: " + path.string() +
                              "\nIt is not a PDF file: there is no %PDF- header in its first 1024 "
                              "bytes.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(vktest::readFileText(path), "plain text, no PDF header");
}
