#include "platform/filelock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/filereplace.h"

namespace platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a waiter lets pass before it says why it waits.
constexpr milliseconds kQuietWait{1000};
// The pause between two attempts grows from the first to the last value.
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{100};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor of the open file ends its lock
    m_fd = -1;
}

FileLock::Outcome FileLock::acquire(const std::string& path, milliseconds wait,
                                    const std::function<void()>& onWait) {
    release();
    const auto start = steady_clock::now();
    const auto deadline = start + wait;
    bool told = false;
    milliseconds pause = kFirstPause;
    for (;;) {
        // Read-only is enough for flock; O_NONBLOCK keeps a FIFO from blocking the open.
        const std::string target = resolveLinkChain(path);
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return Outcome::NoFile;
        struct stat locked {};
        if (::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
            ::close(fd);
            return Outcome::NoFile;
        }
        int rc = 0;
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 &&
               (errno == EWOULDBLOCK || errno == EINTR)) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                ::close(fd);
                return Outcome::TimedOut;
            }
            if (!told && onWait && now - start >= kQuietWait) {
                told = true;
                onWait();
            }
            std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, kLongestPause);
        }
        if (rc != 0) {
            ::close(fd);
            return Outcome::Unsupported;
        }
        // The holder before us may have renamed its result over the path: then the file we
        // locked is the old version, and the new one is what must be waited for and read.
        struct stat named {};
        if (::stat(target.c_str(), &named) == 0 && sameFile(named, locked) &&
            resolveLinkChain(path) == target) {
            m_fd = fd;
            return Outcome::Locked;
        }
        ::close(fd);
    }
}

} // namespace platform
