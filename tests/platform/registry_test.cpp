/*
 * Tests the INI-style settings store behind registryReadString, registryWriteString and
 * registryDeleteValue, with VELLUMKEEP_HOME pointed at a fresh scratch folder for each test. Keys
 * are bracketed sections and values are name=value lines, and both compare without case. The tests
 * cover reading without creating files, the exact text written, keeping hand-written lines,
 * escaping values, refusing bad names, concurrent writer processes, and how the home folder
 * follows the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "support/files.h"

namespace fs = std::filesystem;
using platform::registryDeleteValue;
using platform::registryReadString;
using platform::registryWriteString;

namespace {

constexpr const char* kKey = "Software\\Vellumkeep";

// Saves and restores one environment variable.
class EnvVar {
public:
    // Remembers the value at construction, or that the variable was unset, so the destructor can
    // put back either state.
    explicit EnvVar(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name))
            m_old = v;
    }
    ~EnvVar() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    // A null value unsets the variable, so cases can test the unset path as well as the empty one.
    void set(const char* value) {
        if (value)
            setenv(m_name, value, 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class Registry : public testing::Test {
protected:
    void SetUp() override {
        // The home folder is only named here, not created, so tests can check what the store
        // creates on its own.
        m_home = m_dir / "home";
        m_env.set(m_home.c_str());
    }

    std::string fileText() const {
        std::ifstream in(m_home / "registry", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFileText(const std::string& text) {
        fs::create_directories(m_home);
        std::ofstream(m_home / "registry", std::ios::binary) << text;
    }

    vktest::TempDir m_scratch{"vk-registry"};
    fs::path m_dir = m_scratch.path();
    fs::path m_home;
    // Declared after the scratch folder, so it is destroyed first and VELLUMKEEP_HOME is restored
    // before the folder goes away.
    EnvVar m_env{"VELLUMKEEP_HOME"};
};

} // namespace

TEST_F(Registry, MissingFileKeyOrValueReadsAsMissing) {
    EXPECT_EQ(registryReadString(kKey, "hashAlgo"), std::nullopt);
    EXPECT_FALSE(fs::exists(m_home)); // reading creates nothing
    // Deleting a value that is not there counts as success and still creates no folder or file.
    EXPECT_TRUE(registryDeleteValue(kKey, "hashAlgo"));
    EXPECT_FALSE(fs::exists(m_home));
    ASSERT_TRUE(registryWriteString(kKey, "ssp", ""));
    EXPECT_EQ(registryReadString(kKey, "hashAlgo"), std::nullopt);
    EXPECT_EQ(registryReadString("Software\\Other", "ssp"), std::nullopt);
    // A missing name, a missing key and an empty value read as three different results.
    EXPECT_EQ(registryReadString(kKey, "ssp"), ""); // empty, but present
}

TEST_F(Registry, WritesIniSectionsAndValues) {
    ASSERT_TRUE(registryWriteString(kKey, "certSizeCache", "AB12;4711;"));
    ASSERT_TRUE(registryWriteString(kKey, "certSizeTS", "http://127.0.0.1:8080/tsa;5000;"));
    ASSERT_TRUE(registryWriteString("Software\\Vellumkeep\\Sub", "x", "1"));
    // The second spelling replaces the value in place, but the line keeps the name as first
    // written.
    ASSERT_TRUE(registryWriteString(kKey, "CERTSIZECACHE", "AB12;5000;")); // names ignore case
    // A new key goes into a section appended at the end after a blank line, and existing lines
    // keep their order.
    EXPECT_EQ(fileText(), "[Software\\Vellumkeep]\n"
                          "certSizeCache=AB12;5000;\n"
                          "certSizeTS=http://127.0.0.1:8080/tsa;5000;\n"
                          "\n"
                          "[Software\\Vellumkeep\\Sub]\n"
                          "x=1\n");
    EXPECT_EQ(registryReadString("software\\VELLUMKEEP", "certsizecache"), "AB12;5000;");
    EXPECT_TRUE(registryDeleteValue(kKey, "certSizeTS"));
    EXPECT_EQ(registryReadString(kKey, "certSizeTS"), std::nullopt);
    EXPECT_EQ(registryReadString("Software\\Vellumkeep\\Sub", "x"), "1");
    // Only the owner may read, write or enter the home folder that the store created.
    EXPECT_EQ(fs::status(m_home).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Registry, ValuesRoundTrip) {
    // Values holding line breaks, backslashes, a NUL byte, equals signs, brackets, UTF-8 and
    // format specifiers must all come back byte for byte, so the file format has to escape them.
    const std::string values[] = {
        "",
        "sha256",
        "  leading and trailing  ",
        "a=b=c",
        "C:\\sig\\sig.jpg",
        "two\nlines\r",
        "\\n literally",
        std::string("nul\0inside", 10),
        "[not a section]",
        "d\xC3\xB6k\xC3\xBCm\xC3\xA4n",
        "100%s%n",
    };
    for (const auto& v : values) {
        ASSERT_TRUE(registryWriteString(kKey, "v", v));
        EXPECT_EQ(registryReadString(kKey, "v"), v) << "case " << testing::PrintToString(v);
    }
}

TEST_F(Registry, KeepsHandWrittenLinesAndReadsTolerantly) {
    // A hand-written file with CRLF endings, a comment, a padded header and padded names, a line
    // that is no entry, and no newline at the end.
    writeFileText("; settings\r\n"
                  "[Software\\Other]\r\n"
                  "hashAlgo=md5\r\n"
                  "\r\n"
                  "  [ Software\\Vellumkeep ]  \r\n"
                  "  hashAlgo = sha256\r\n"
                  "path=C:\\tmp\\x\r\n"
                  "junk line\r\n"
                  "hashAlgo=SHA256\r\n"
                  "[Software\\Third]\r\n"
                  "z=9");
    EXPECT_EQ(registryReadString(kKey, "hashAlgo"), "SHA256"); // the later duplicate wins
    EXPECT_EQ(registryReadString(kKey, "path"), "C:\\tmp\\x");
    EXPECT_EQ(registryReadString("Software\\Other", "hashAlgo"), "md5");
    EXPECT_EQ(registryReadString("Software\\Third", "z"), "9");
    ASSERT_TRUE(registryWriteString(kKey, "hashAlgo", "sha1"));
    ASSERT_TRUE(registryWriteString(kKey, "ssp", "00ff"));
    // Rewriting keeps the comment, the padded header and the junk line, and turns CRLF into LF. It
    // replaces the first hashAlgo, drops the later duplicate, and puts the new ssp right after
    // path, ahead of the junk line.
    EXPECT_EQ(fileText(), "; settings\n"
                          "[Software\\Other]\n"
                          "hashAlgo=md5\n"
                          "\n"
                          "  [ Software\\Vellumkeep ]  \n"
                          "hashAlgo=sha1\n"
                          "path=C:\\tmp\\x\n"
                          "ssp=00ff\n"
                          "junk line\n"
                          "[Software\\Third]\n"
                          "z=9\n");
}

TEST_F(Registry, RejectsBadNamesAndUnwritableHome) {
    // Refuses names that are empty, contain = or a line break, or start with a space, [ or ;.
    for (const char* name : {"", "a=b", "line\nfeed", " padded", "[x", ";x"})
        EXPECT_FALSE(registryWriteString(kKey, name, "v"))
            << "case " << testing::PrintToString(name);
    EXPECT_FALSE(registryWriteString("bad]key", "v", "v"));
    EXPECT_FALSE(registryWriteString("", "v", "v"));
    // A registry that exists but cannot be read is not overwritten.
    ASSERT_TRUE(registryWriteString(kKey, "keep", "me"));
    fs::remove(m_home / "registry");
    fs::create_directory(m_home / "registry"); // reads fail, but it is there
    // With a folder at the registry path, the existing contents cannot be read, so the write fails
    // rather than replacing them.
    EXPECT_FALSE(registryWriteString(kKey, "v", "v"));
    EXPECT_TRUE(fs::is_directory(m_home / "registry"));
    fs::remove(m_home / "registry");
    // Removes the home folder so that a plain file can take its name next.
    fs::remove_all(m_home);
    // The home is a plain file: writing fails cleanly, reading finds nothing.
    std::ofstream(m_home.string()) << "not a folder";
    EXPECT_FALSE(registryWriteString(kKey, "v", "v"));
    EXPECT_EQ(registryReadString(kKey, "v"), std::nullopt);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 3;
    constexpr int kValuesEach = 40;
    pid_t children[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        // Each child writes 40 distinct names, so any update lost between concurrent writers shows
        // up as a missing value.
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            bool ok = true;
            for (int i = 0; i < kValuesEach; ++i)
                ok &= registryWriteString(kKey, "w" + std::to_string(w) + "_" + std::to_string(i),
                                          std::to_string(i * 7));
            // _exit ends the child at once, skipping destructors. The child's copy of the fixture
            // therefore does not delete the scratch folder or restore the environment under the
            // parent.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValuesEach; ++i)
            EXPECT_EQ(registryReadString(kKey, "w" + std::to_string(w) + "_" + std::to_string(i)),
                      std::to_string(i * 7));
    // No temporary files left behind.
    for (const auto& entry : fs::directory_iterator(m_home)) {
        const auto name = entry.path().filename().string();
        // Only the settings file and its lock file may remain after the writers finish.
        EXPECT_TRUE(name == "registry" || name == "registry.lock") << name;
    }
}

TEST(RegistryHome, FollowsTheEnvironment) {
    // Saves all three variables so each case can set or unset them, and the originals come back at
    // the end.
    EnvVar vkHome("VELLUMKEEP_HOME"), xdg("XDG_CONFIG_HOME"), home("HOME");
    struct Case {
        const char *vk, *xdg, *home;
        const char* expected;
    } cases[] = {
        {"/data/vk", "/xdg", "/home/u", "/data/vk"},
        {"", "/xdg", "/home/u", "/xdg/vellumkeep"},
        {nullptr, "/xdg", "/home/u", "/xdg/vellumkeep"},
        {nullptr, "relative", "/home/u", "/home/u/.config/vellumkeep"},
        {nullptr, "", "/home/u", "/home/u/.config/vellumkeep"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/vellumkeep"},
    };
    for (const auto& c : cases) {
        vkHome.set(c.vk);
        xdg.set(c.xdg);
        home.set(c.home);
        // An empty VELLUMKEEP_HOME counts as unset. XDG_CONFIG_HOME is used only when it is an
        // absolute path, and otherwise HOME/.config is used. vellumkeep is appended to either.
        EXPECT_EQ(platform::vellumkeepHome(), fs::path(c.expected)) << "case " << c.expected;
        EXPECT_EQ(platform::registryFilePath(), fs::path(c.expected) / "registry");
    }
}
