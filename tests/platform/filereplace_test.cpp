#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/filereplace.h"
#include "support/files.h"

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileReplace : public ::testing::Test {
protected:
    vktest::TempDir scratch{"vk-filereplace"};
    std::string dir = scratch.str();
};

TEST_F(FileReplace, ReplacesContentsAndKeepsPermissions) {
    const std::string path = dir + "/doc.pdf";
    vktest::writeFileText(path, "old contents that are longer than the new ones");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const auto r = platform::replaceFileContents(path, bytes("new"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(vktest::readFileText(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"}); // no temporary left
}

TEST_F(FileReplace, NewFileGetsUmaskPermissions) {
    const mode_t old = ::umask(022);
    const auto r = platform::replaceFileContents(dir + "/fresh.pdf", bytes("abc"));
    ::umask(old);
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/fresh.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The store's keys and the registry ask for exact permission bits, whatever the old file had,
// and the registry may legitimately become empty.
TEST_F(FileReplace, ExplicitPermissionsAndEmptyContents) {
    const std::string path = dir + "/secret.key";
    vktest::writeFileText(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto r = platform::writeFileAtomically(path, bytes("key"), 0600);
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(vktest::readFileText(path), "key");

    r = platform::writeFileAtomically(dir + "/registry", bytes(""), 0600);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(vktest::readFileText(dir + "/registry"), "");
    ASSERT_EQ(::stat((dir + "/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"registry", "secret.key"}));
}

TEST_F(FileReplace, WritesThroughSymlinkChains) {
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    vktest::writeFileText(dir + "/real/target.pdf", "old");
    // link2 -> link1 (relative) -> real/target.pdf
    ASSERT_EQ(::symlink("real/target.pdf", (dir + "/link1").c_str()), 0);
    ASSERT_EQ(::symlink(("link1"), (dir + "/link2").c_str()), 0);
    const auto r = platform::replaceFileContents(dir + "/link2", bytes("new"));
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/link2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((dir + "/link1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(vktest::readFileText(dir + "/real/target.pdf"), "new");
    // The temporary file was made beside the real file, and is gone.
    EXPECT_EQ(listDir(dir + "/real"), std::vector<std::string>{"target.pdf"});
}

TEST_F(FileReplace, DanglingSymlinkCreatesItsTarget) {
    ASSERT_EQ(::symlink("made.pdf", (dir + "/link").c_str()), 0);
    ASSERT_TRUE(platform::replaceFileContents(dir + "/link", bytes("x")).ok);
    EXPECT_EQ(vktest::readFileText(dir + "/made.pdf"), "x");
}

// Every failing replacement leaves the original byte-identical and no stray file behind.
TEST_F(FileReplace, FailuresLeaveTheOriginalUntouched) {
    const std::string original(5000, 'o');
    const std::string path = dir + "/doc.pdf";
    const std::string big(256 * 1024, 'n');

    struct Case {
        const char* name;
        std::string target;
        std::string data;
        int expectedErrno;
    };
    ASSERT_EQ(::mkdir((dir + "/adir").c_str(), 0755), 0);
    const Case cases[] = {
        {"empty data", path, "", EINVAL},
        {"folder missing", dir + "/missing/doc.pdf", "abc", ENOENT},
        {"target is a folder", dir + "/adir", "abc", EISDIR},
    };
    for (const auto& c : cases) {
        vktest::writeFileText(path, original);
        const auto r = platform::replaceFileContents(c.target, bytes(c.data));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.expectedErrno) << c.name;
        EXPECT_FALSE(r.message.empty()) << c.name;
        EXPECT_EQ(vktest::readFileText(path), original) << c.name;
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"adir", "doc.pdf"})) << c.name;
    }
}

// A write that runs out of room part-way (the file size limit makes the kernel refuse the
// rest of the write, as a full disk would) must not touch the original.
TEST_F(FileReplace, ShortWriteLeavesTheOriginalUntouched) {
    const std::string original(5000, 'o');
    const std::string path = dir + "/doc.pdf";
    vktest::writeFileText(path, original);
    const std::string big(256 * 1024, 'n');

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = platform::replaceFileContents(path, bytes(big));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_NE(r.message.find("cannot write"), std::string::npos) << r.message;
    EXPECT_EQ(vktest::readFileText(path), original);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"});
}

// Permissions do not bind root, so as root the attempt runs in a child that has dropped
// to an ordinary user id.
TEST_F(FileReplace, ReadOnlyFolderLeavesTheOriginalUntouched) {
    const std::string path = dir + "/doc.pdf";
    vktest::writeFileText(path, "original");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    int error = 0;
    if (::geteuid() != 0) {
        const auto r = platform::replaceFileContents(path, bytes("new"));
        EXPECT_FALSE(r.ok);
        error = r.error;
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            const auto r = platform::replaceFileContents(path, bytes("new"));
            ::_exit(r.ok ? 0 : (r.error & 0x7f));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
        error = WEXITSTATUS(status);
    }
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(vktest::readFileText(path), "original");
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"});
}

} // namespace

namespace {

// The replacement in steps, as a signature is saved: the document goes out in pieces while
// its signature is computed, the signature is written into its hole afterwards, and only the
// commit touches the target.
TEST_F(FileReplace, StepsReplaceOnlyOnCommit) {
    const std::string path = dir + "/doc.pdf";
    vktest::writeFileText(path, "the original");
    const std::string big(9 << 20, 'd'); // past the step at which writeback is started
    {
        platform::FileReplacement file;
        ASSERT_TRUE(file.begin(path).ok);
        ASSERT_TRUE(file.append(bytes("head <0000> ")).ok);
        ASSERT_TRUE(file.append(bytes(big)).ok);
        ASSERT_TRUE(file.overwrite(6, bytes("abcd")).ok);
        EXPECT_EQ(vktest::readFileText(path), "the original");
        ASSERT_TRUE(file.commit().ok);
    }
    EXPECT_EQ(vktest::readFileText(path), "head <abcd> " + big);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"});

    // Given up before the commit, or after a failed step: the target stays, no file is left.
    for (const bool badOverwrite : {false, true}) {
        {
            platform::FileReplacement file;
            ASSERT_TRUE(file.begin(path).ok);
            ASSERT_TRUE(file.append(bytes("new")).ok);
            if (badOverwrite) {
                EXPECT_FALSE(file.overwrite(2, bytes("xy")).ok); // past what was written
                EXPECT_FALSE(file.append(bytes("more")).ok);
                const auto r = file.commit();
                EXPECT_FALSE(r.ok);
                EXPECT_NE(r.message.find("cannot overwrite"), std::string::npos) << r.message;
            }
        }
        EXPECT_EQ(vktest::readFileText(path), "head <abcd> " + big);
        EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"});
    }
}

} // namespace

namespace {

// Replacements under way when a signal ends the process (Ctrl-C while a timestamp server is
// slow to answer, in a run that writes several files at once) leave the originals and no
// temporary file; one committed before the signal stays written.
TEST_F(FileReplace, SignalDuringAReplacementLeavesNoTemporaryFile) {
    const std::string path = dir + "/doc.pdf";
    const std::string second = dir + "/second.pdf";
    const std::string done = dir + "/done.pdf";
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const std::string& file : {path, second, done})
            vktest::writeFileText(file, "the original");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::FileReplacement file, other, finished;
            if (!file.begin(path).ok || !file.append(bytes("half written")).ok)
                ::_exit(100);
            if (!finished.begin(done).ok || !finished.append(bytes("written")).ok ||
                !other.begin(second).ok || !other.append(bytes("half written")).ok ||
                !finished.commit().ok)
                ::_exit(102);
            ::raise(sig);
            ::_exit(101); // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(vktest::readFileText(path), "the original");
        EXPECT_EQ(vktest::readFileText(second), "the original");
        EXPECT_EQ(vktest::readFileText(done), "written");
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"doc.pdf", "done.pdf", "second.pdf"}))
            << sig;
    }
}

} // namespace

namespace {

// The target changed by someone else between begin and commit (an editor saving, a sync
// client): the commit refuses, their version stays, nothing of ours is left.
TEST_F(FileReplace, TargetChangedMeanwhileIsKept) {
    const std::string path = dir + "/doc.pdf";
    struct Case {
        const char* label;
        void (*change)(const std::string& dir, const std::string& path);
        const char* kept; // nullptr: the target is gone
    } cases[] = {
        {"replaced by a rename",
         [](const std::string& d, const std::string& p) {
             vktest::writeFileText(d + "/other", "theirs");
             ASSERT_EQ(std::rename((d + "/other").c_str(), p.c_str()), 0);
         },
         "theirs"},
        {"rewritten in place, same size",
         [](const std::string&, const std::string& p) {
             std::ofstream(p, std::ios::in | std::ios::out) << "MINE";
             // A different modification time even on a coarse clock.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "MINE"},
        {"removed", [](const std::string&, const std::string& p) { ::unlink(p.c_str()); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vktest::writeFileText(path, "mine");
        const auto read = platform::fileIdentity(path);
        ASSERT_TRUE(read);
        platform::FileReplaceResult r;
        {
            platform::FileReplacement file;
            ASSERT_TRUE(file.begin(path).ok);
            ASSERT_TRUE(file.append(bytes("signed")).ok);
            file.expectTarget(*read);
            c.change(dir, path);
            r = file.commit();
        }
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.targetChanged);
        EXPECT_EQ(r.error, ESTALE);
        if (c.kept)
            EXPECT_EQ(vktest::readFileText(path), c.kept);
        else
            EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(listDir(dir),
                  c.kept ? std::vector<std::string>{"doc.pdf"} : std::vector<std::string>{});
    }

    // Unchanged: the commit goes ahead and tells what it put in place.
    vktest::writeFileText(path, "mine");
    platform::FileReplacement file;
    ASSERT_TRUE(file.begin(path).ok);
    ASSERT_TRUE(file.append(bytes("signed")).ok);
    file.expectTarget(*platform::fileIdentity(path));
    ASSERT_TRUE(file.commit().ok);
    EXPECT_EQ(vktest::readFileText(path), "signed");
    EXPECT_EQ(file.committedIdentity(), platform::fileIdentity(path));
}

// The check reads the flushed temporary file; its refusal is the commit's message and leaves
// the target as it was.
TEST_F(FileReplace, CheckOfTheWrittenFileDecidesTheCommit) {
    const std::string path = dir + "/doc.pdf";
    for (const bool pass : {false, true}) {
        vktest::writeFileText(path, "the original");
        std::string seen;
        platform::FileReplaceResult r;
        {
            platform::FileReplacement file;
            ASSERT_TRUE(file.begin(path).ok);
            ASSERT_TRUE(file.append(bytes("new contents")).ok);
            r = file.commit([&](int fd) -> std::string {
                char buf[64] = {};
                const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
                seen.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                return pass ? "" : "the digest does not match";
            });
        }
        EXPECT_EQ(seen, "new contents");
        EXPECT_EQ(r.ok, pass);
        EXPECT_EQ(r.message, pass ? "" : "the digest does not match");
        EXPECT_EQ(vktest::readFileText(path), pass ? "new contents" : "the original");
        EXPECT_EQ(listDir(dir), std::vector<std::string>{"doc.pdf"});
    }
}

// What a killed run leaves is named for what it is and removed by the next replacement of
// the same file, unless a running replacement holds it or it is newer than this process.
TEST_F(FileReplace, UnfinishedFilesOfKilledRunsAreRemovedLater) {
    const std::string path = dir + "/doc.pdf";
    vktest::writeFileText(path, "the original");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::FileReplacement file;
        if (!file.begin(path).ok || !file.append(bytes("half written")).ok)
            ::_exit(100);
        ::kill(::getpid(), SIGKILL); // no handler runs, as after a power loss
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = listDir(dir);
    ASSERT_EQ(left.size(), 2u);
    const std::string killed = left[0];
    const std::string prefix = platform::unfinishedFilePrefix(path);
    EXPECT_EQ(prefix, ".doc.pdf.vellumkeep-unfinished-");
    ASSERT_EQ(killed.rfind(prefix, 0), 0u) << killed;

    // Made before this process started, as a file of an earlier run is; so are the next two.
    const auto makeOld = [&](const std::string& name) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
    };
    makeOld(killed);
    const std::string held = prefix + "HELD00";
    vktest::writeFileText(dir + "/" + held, "in use");
    makeOld(held);
    const int holder = ::open((dir + "/" + held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::string otherFile = ".other.pdf.vellumkeep-unfinished-OTHER0";
    vktest::writeFileText(dir + "/" + otherFile, "another file's");
    makeOld(otherFile);
    const std::string fresh = prefix + "FRESH0"; // newer than this process: maybe in the making
    vktest::writeFileText(dir + "/" + fresh, "fresh");

    ASSERT_TRUE(platform::replaceFileContents(path, bytes("signed")).ok);
    ::close(holder);
    EXPECT_EQ(vktest::readFileText(path), "signed");
    std::vector<std::string> kept = {otherFile, fresh, held, "doc.pdf"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listDir(dir), kept);
}

} // namespace
