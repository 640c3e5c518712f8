// An exclusive advisory lock on a document, held by a run from before it reads the file until
// after it has replaced it, so that two runs on one file take turns: the second one reads what
// the first one wrote instead of both starting from the same version and one replacing the
// other's work.
//
// The lock is taken on the file itself (flock), not on a lock file beside it. A holder
// replaces the file by a rename, so the file it locked is no longer the one the path names
// once it is done: a waiter that then gets the lock sees that the path names another file
// and starts again on that one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace platform {

class FileLock {
public:
    enum class Outcome {
        Locked,      // held until release() or the object's end
        NoFile,      // the path names no file that can be opened: nothing is held
        TimedOut,    // another holder kept the file past the wait: nothing is held
        Unsupported, // the file system keeps no locks: nothing is held
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Locks the file that path names (through symbolic links, as the replacement writes
    // through them), waiting up to `wait` while another holder has it. onWait runs once when
    // the wait has gone on for a second (to tell a person why nothing happens).
    Outcome acquire(const std::string& path, std::chrono::milliseconds wait,
                    const std::function<void()>& onWait = {});
    void release();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace platform
