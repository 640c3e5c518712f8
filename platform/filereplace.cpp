#include "platform/filereplace.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::string dirName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileReplaceResult failure(const char* step, int error, const std::string& path) {
    FileReplaceResult r;
    r.error = error;
    r.message = std::string(step) + " " + path + ": " + std::strerror(error);
    return r;
}

constexpr char kUnfinishedMark[] = ".vellumkeep-unfinished-";
// mkostemp's unique part.
constexpr size_t kUniqueLength = 6;
constexpr size_t kNameMax = 255;

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim)};
}

// When this process started (near enough: when the program was loaded), less a margin. An
// unfinished file older than that is no other running replacement's in the making. The margin
// matters: the kernel stamps files from a coarse clock that lags the precise one by up to a
// scheduler tick, so a file created a few milliseconds after start can carry an earlier time.
constexpr int64_t kFreshMarginNs = int64_t{2} * 1000000000;
const int64_t kProcessStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                kFreshMarginNs;

// Removes the unfinished files of earlier replacements of target that were left behind (their
// process was killed): those older than this process that no process holds. A running
// replacement holds its file locked from its creation to its rename.
void removeLeftUnfinishedFiles(const std::string& folder, const std::string& prefix,
                               const std::string& own) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kUniqueLength ||
            name.compare(0, prefix.size(), prefix) != 0 || name == own)
            continue;
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        struct stat named {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            nanoseconds(st.st_mtim) < kProcessStartNs && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == st.st_dev && named.st_ino == st.st_ino)
            (void)::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// A temporary file that lives while the caller works (a replacement begun before the
// signature is computed, which may wait on the network) is removed when the process is ended
// by a signal: the handlers of SIGINT, SIGTERM and SIGHUP unlink every registered path (one
// per replacement in flight, however many threads replace files at once), then let the
// signal do what it would have done. Handlers the program set itself are left alone. The
// handlers are in place while at least one path is registered.
class SignalCleanup {
public:
    // The slot holding path, or -1 when the path is too long or every slot is taken (the
    // file is then only removed by its owner).
    static int registerPath(const std::string& path) {
        if (path.size() >= kPathRoom)
            return -1;
        for (size_t i = 0; i < kSlots; ++i) {
            int expected = kFree;
            if (!s_state[i].compare_exchange_strong(expected, kFilling))
                continue;
            std::memcpy(s_paths[i], path.c_str(), path.size() + 1);
            s_state[i].store(kArmed);
            const std::lock_guard<std::mutex> hold(s_mutex);
            if (s_registered++ == 0)
                install();
            return static_cast<int>(i);
        }
        return -1;
    }
    static void unregister(int slot) {
        if (slot < 0 || static_cast<size_t>(slot) >= kSlots)
            return;
        s_state[static_cast<size_t>(slot)].store(kFree);
        const std::lock_guard<std::mutex> hold(s_mutex);
        if (--s_registered == 0)
            uninstall();
    }

private:
    static void install() {
        for (size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction current {};
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = &SignalCleanup::handle;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            s_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
    static void uninstall() {
        for (size_t i = 0; i < kSignals.size(); ++i)
            if (s_installed[i]) {
                struct sigaction action {};
                action.sa_handler = SIG_DFL;
                sigemptyset(&action.sa_mask);
                ::sigaction(kSignals[i], &action, nullptr);
                s_installed[i] = false;
            }
    }
    static void handle(int sig) {
        for (size_t i = 0; i < kSlots; ++i)
            if (s_state[i].load() == kArmed)
                ::unlink(s_paths[i]);
        // SA_RESETHAND restored the default action: end the process as the signal would have.
        ::raise(sig);
    }

    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    static constexpr size_t kSlots = 64;
    static constexpr size_t kPathRoom = 4096;
    static constexpr int kFree = 0, kFilling = 1, kArmed = 2;
    static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");
    // The replacements in flight: a slot's path is read by the handler only while armed.
    static inline char s_paths[kSlots][kPathRoom] = {};
    static inline std::array<std::atomic<int>, kSlots> s_state = {};
    // Guards the handlers' installation (never taken by the handler).
    static inline std::mutex s_mutex;
    static inline int s_registered = 0;
    static inline std::array<bool, 3> s_installed = {};
};

// Closes the descriptor and removes the temporary file unless it was committed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        SignalCleanup::unregister(m_guardSlot);
    }
    // Remove the file also when a signal ends the process before it is committed.
    void guardAgainstSignals() {
        if (!m_path.empty() && m_guardSlot < 0)
            m_guardSlot = SignalCleanup::registerPath(m_path);
    }

    int create(const std::string& folder, const std::string& prefix) {
        std::string pattern = (folder == "/" ? "" : folder) + "/" + prefix + "XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        m_fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (m_fd < 0)
            return errno;
        // Held until the file is renamed or removed: a later replacement of the same target
        // leaves it alone (where the file system keeps no locks, it still goes by the age).
        (void)::flock(m_fd, LOCK_EX | LOCK_NB);
        m_path.assign(buf.data());
        return 0;
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }
    void committed() {
        m_path.clear();
        SignalCleanup::unregister(m_guardSlot);
        m_guardSlot = -1;
    }

private:
    int m_fd = -1;
    std::string m_path;
    int m_guardSlot = -1; // the signal cleanup's slot, or -1
};

int writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

std::optional<FileIdentity> fileIdentityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::string unfinishedFilePrefix(const std::string& target) {
    std::string name = baseName(target);
    // Long names are shortened so that the temporary name stays within the name limit.
    const size_t room = kNameMax - 1 - (sizeof kUnfinishedMark - 1) - kUniqueLength;
    if (name.size() > room)
        name.resize(room);
    return "." + name + kUnfinishedMark;
}

std::string resolveLinkChain(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return current;
        std::string link(target.data(), static_cast<size_t>(n));
        if (!link.empty() && link[0] == '/')
            current = link;
        else
            current = dirName(current) + "/" + link;
    }
    return current;
}

FileReplaceResult replaceFileContents(const std::string& path, std::span<const uint8_t> data) {
    if (data.empty())
        return failure("refusing to write empty data to", EINVAL, path);
    return writeFileAtomically(path, data);
}

FileReplaceResult writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                                      int permissions) {
    FileReplacement file;
    (void)file.begin(path, permissions);
    (void)file.append(data);
    return file.commit(); // the first failing step's result, if any
}

struct FileReplacement::State {
    std::string target;
    TempFile temp;
    int64_t size = 0;
    int64_t flushedTo = 0; // writeback started for the bytes before this offset
    FileReplaceResult failed;
    bool hasFailed = false;
    std::optional<FileIdentity> expected;
    std::optional<FileIdentity> committed;

    FileReplaceResult fail(FileReplaceResult r) {
        failed = r;
        hasFailed = true;
        return r;
    }
};

namespace {

// Appended bytes are handed to the disk in steps of this size, so that most of them are
// written by the time commit waits for them.
constexpr int64_t kWritebackStep = 8 << 20;

} // namespace

FileReplacement::FileReplacement() : m_state(std::make_unique<State>()) {}

FileReplacement::~FileReplacement() = default;

FileReplaceResult FileReplacement::begin(const std::string& path, int permissions) {
    State& s = *m_state;
    s.target = resolveLinkChain(path);

    struct stat old {};
    const bool exists = ::stat(s.target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return s.fail(failure("not a regular file:", EISDIR, s.target));
    const std::string prefix = unfinishedFilePrefix(s.target);
    if (const int e = s.temp.create(dirName(s.target), prefix))
        return s.fail(failure("cannot create a temporary file beside", e, s.target));
    s.temp.guardAgainstSignals();
    removeLeftUnfinishedFiles(dirName(s.target), prefix, baseName(s.temp.path()));

    mode_t mode;
    if (permissions != kKeepPermissions) {
        mode = static_cast<mode_t>(permissions) & 07777;
    } else if (exists) {
        mode = old.st_mode & 07777;
        // Keep the owner where we may; an ordinary user cannot give files away.
        if (::fchown(s.temp.fd(), old.st_uid, old.st_gid) != 0)
            (void)!::fchown(s.temp.fd(), static_cast<uid_t>(-1), old.st_gid);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(s.temp.fd(), mode) != 0)
        return s.fail(failure("cannot set permissions of", errno, s.temp.path()));
    return FileReplaceResult{true, 0, {}};
}

FileReplaceResult FileReplacement::append(std::span<const uint8_t> bytes) {
    State& s = *m_state;
    if (s.hasFailed)
        return s.failed;
    if (s.temp.fd() < 0)
        return s.fail(failure("no file begun for", EBADF, s.target));
    if (const int e = writeAll(s.temp.fd(), bytes.data(), bytes.size()))
        return s.fail(failure("cannot write", e, s.temp.path()));
    s.size += static_cast<int64_t>(bytes.size());
#ifdef SYNC_FILE_RANGE_WRITE
    if (s.size - s.flushedTo >= kWritebackStep) {
        // Start writing back what is there (without waiting for it).
        (void)::sync_file_range(s.temp.fd(), s.flushedTo, s.size - s.flushedTo,
                                SYNC_FILE_RANGE_WRITE);
        s.flushedTo = s.size;
    }
#endif
    return FileReplaceResult{true, 0, {}};
}

FileReplaceResult FileReplacement::overwrite(int64_t offset, std::span<const uint8_t> bytes) {
    State& s = *m_state;
    if (s.hasFailed)
        return s.failed;
    if (offset < 0 || offset > s.size || static_cast<int64_t>(bytes.size()) > s.size - offset)
        return s.fail(
            failure("cannot overwrite outside what was written to", EINVAL, s.temp.path()));
    const uint8_t* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(s.temp.fd(), data, left, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return s.fail(failure("cannot write", n < 0 ? errno : ENOSPC, s.temp.path()));
        data += n;
        offset += n;
        left -= static_cast<size_t>(n);
    }
    return FileReplaceResult{true, 0, {}};
}

void FileReplacement::expectTarget(const FileIdentity& identity) {
    m_state->expected = identity;
}

std::optional<FileIdentity> FileReplacement::committedIdentity() const {
    return m_state->committed;
}

int FileReplacement::readBackDescriptor() const {
    return m_state->temp.fd();
}

FileReplaceResult FileReplacement::commit(const Check& check) {
    State& s = *m_state;
    if (s.hasFailed)
        return s.failed;
    if (s.temp.fd() < 0)
        return s.fail(failure("no file begun for", EBADF, s.target));
    const auto targetChanged = [&s] { return s.expected && fileIdentity(s.target) != s.expected; };
    const auto refuseChangedTarget = [&s] {
        FileReplaceResult r = failure("the file changed since it was read:", ESTALE, s.target);
        r.targetChanged = true;
        return s.fail(r);
    };
    // Asked before the check too, which may read the target (and would then find it wrong
    // for the wrong reason), and again as the last thing before the rename.
    if (targetChanged())
        return refuseChangedTarget();
    // The check reads the bytes while the disk takes them (it reads what the flush writes:
    // nothing writes to the file any more); the rename waits for both.
    int flushError = 0;
    std::string problem;
    {
        const int fd = s.temp.fd();
        std::jthread flusher([fd, &flushError] {
            if (::fsync(fd) != 0)
                flushError = errno;
        });
        if (check)
            problem = check(fd);
    }
    if (flushError != 0)
        return s.fail(failure("cannot flush", flushError, s.temp.path()));
    if (!problem.empty()) {
        if (targetChanged())
            return refuseChangedTarget();
        FileReplaceResult r;
        r.error = EIO;
        r.message = std::move(problem);
        return s.fail(r);
    }
    const auto written = fileIdentityOf(s.temp.fd());
    if (targetChanged())
        return refuseChangedTarget();
    // The descriptor (and with it the file's lock) stays open over the rename, so that no
    // other replacement takes the file for one left behind.
    if (::rename(s.temp.path().c_str(), s.target.c_str()) != 0)
        return s.fail(failure("cannot replace", errno, s.target));
    s.temp.committed();
    s.committed = written;
    (void)s.temp.close();

    // Make the rename itself durable; failing here no longer endangers either version.
    const int dirFd = ::open(dirName(s.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return FileReplaceResult{true, 0, {}};
}

} // namespace platform
