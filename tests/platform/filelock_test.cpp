#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/filelock.h"
#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using platform::FileLock;

// Whether another open file description could lock the file path names now.
bool lockableNow(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class FileLockTest : public ::testing::Test {
protected:
    vktest::TempDir scratch{"vk-filelock"};
    std::string path = scratch.str("doc.pdf");
};

TEST_F(FileLockTest, HeldUntilReleasedAndRefusedPastTheWait) {
    vktest::writeFileText(path, "v1");
    FileLock first;
    ASSERT_EQ(first.acquire(path, 0ms), FileLock::Outcome::Locked);
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(lockableNow(path));

    FileLock second;
    bool told = false;
    EXPECT_EQ(second.acquire(path, 50ms, [&] { told = true; }), FileLock::Outcome::TimedOut);
    EXPECT_FALSE(second.held());
    EXPECT_FALSE(told); // a short wait is not worth a line

    first.release();
    EXPECT_TRUE(lockableNow(path));
    EXPECT_EQ(second.acquire(path, 0ms), FileLock::Outcome::Locked);

    // Through a symbolic link, the file it names is what is locked.
    ASSERT_EQ(::symlink("doc.pdf", scratch.str("link.pdf").c_str()), 0);
    FileLock third;
    EXPECT_EQ(third.acquire(scratch.str("link.pdf"), 0ms), FileLock::Outcome::TimedOut);

    FileLock none;
    EXPECT_EQ(none.acquire(scratch.str("missing.pdf"), 1s), FileLock::Outcome::NoFile);
    EXPECT_EQ(none.acquire(scratch.str(), 1s), FileLock::Outcome::NoFile); // a folder
}

// The holder replaces the file by a rename before it lets go: the waiter must end up holding
// the new file (the one later runs read), not the old one that no name leads to any more.
TEST_F(FileLockTest, WaiterFollowsTheFileTheHolderPutInPlace) {
    vktest::writeFileText(path, "v1");
    FileLock holder;
    ASSERT_EQ(holder.acquire(path, 0ms), FileLock::Outcome::Locked);

    std::atomic<bool> waiterHolds{false};
    FileLock waiter;
    std::thread thread([&] {
        EXPECT_EQ(waiter.acquire(path, 60s), FileLock::Outcome::Locked);
        waiterHolds = true;
    });
    // Give the waiter time to open the old file (holding is right whichever comes first).
    std::this_thread::sleep_for(200ms);
    vktest::writeFileText(scratch.str("new.pdf"), "v2");
    ASSERT_EQ(std::rename(scratch.str("new.pdf").c_str(), path.c_str()), 0);
    holder.release();
    thread.join();
    ASSERT_TRUE(waiterHolds);
    EXPECT_FALSE(lockableNow(path)); // the new file is the one held
    waiter.release();
    EXPECT_TRUE(lockableNow(path));
}

} // namespace
