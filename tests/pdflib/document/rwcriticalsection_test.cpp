/*
 * Checks a reader-writer lock whose lock calls give up after a timeout set at construction and
 * return false instead of blocking forever. Readers share the lock, a writer excludes readers and
 * other writers, and an unbalanced unlock raises Ex. The guard tests track, per thread and per
 * lock, whether the reader or writer lock is held. A WriterGuard swaps a held reader lock for the
 * writer lock and takes the reader back on exit, a nested WriterGuard does nothing, and a failed
 * attempt throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/ex.h"
#include "pdflib/document/rwcriticalsection.h"

using namespace pdflib;
using namespace std::chrono_literals;

// The 200 ms timeout bounds every failing attempt below, so each joined thread returns within that
// time.
TEST(CRWCriticalSection, ReadersShareWritersExclude) {
    CRWCriticalSection lock(200ms);
    EXPECT_TRUE(lock.lockReader());
    EXPECT_TRUE(lock.lockReader());
    EXPECT_EQ(lock.readers(), 2);
    std::atomic<int> writerResult{-1};
    // A writer waits for the readers and gives up after the timeout.
    std::thread([&] { writerResult = lock.lockWriter() ? 1 : 0; }).join();
    EXPECT_EQ(writerResult, 0);
    lock.unlockReader();
    lock.unlockReader();
    // Without readers a writer gets in; a reader on another thread then times out.
    EXPECT_TRUE(lock.lockWriter());
    std::atomic<int> readerResult{-1};
    std::thread([&] { readerResult = lock.lockReader() ? 1 : 0; }).join();
    EXPECT_EQ(readerResult, 0);
    lock.unlockWriter();
    // The reader unlocks on its own thread so the lock is left free when the test ends.
    std::thread([&] {
        readerResult = lock.lockReader() ? 1 : 0;
        lock.unlockReader();
    }).join();
    EXPECT_EQ(readerResult, 1);
}

TEST(CRWCriticalSection, WriterGetsInOnceTheLastReaderLeaves) {
    // A long timeout here so the writer is still waiting in lockWriter when the reader leaves,
    // instead of giving up first.
    CRWCriticalSection lock(5000ms);
    ASSERT_TRUE(lock.lockReader());
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        if (lock.lockWriter()) {
            writerIn = true;
            lock.unlockWriter();
        }
    });
    // The sleep only lets the writer thread start; it shows the writer has not got in yet, not
    // that it is blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writerIn);
    lock.unlockReader();
    writer.join();
    EXPECT_TRUE(writerIn);
}

// A default-constructed lock; the expected count of 0 after the throw shows the failed unlock does
// not leave the count negative.
TEST(CRWCriticalSection, UnbalancedUnlockRaises) {
    CRWCriticalSection lock;
    try {
        lock.unlockReader();
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "num readers < 0");
    }
    EXPECT_EQ(lock.readers(), 0);
}

// The writer lock is taken while this thread holds a reader lock, which a plain lockWriter would
// wait on until it timed out.
TEST(WriterGuard, NestsAndSwapsAReaderLockForTheWriterLock) {
    CRWCriticalSection lock(200ms);
    {
        ReaderGuard reader(lock);
        ASSERT_TRUE(reader.locked());
        EXPECT_TRUE(WriterGuard::threadHoldsReader(lock));
        {
            WriterGuard outer(lock);
            EXPECT_TRUE(WriterGuard::threadHoldsWriter(lock));
            EXPECT_EQ(lock.readers(), 0); // the reader lock was given up meanwhile
            WriterGuard inner(lock);      // already held: nothing happens
        }
        EXPECT_FALSE(WriterGuard::threadHoldsWriter(lock));
        EXPECT_EQ(lock.readers(), 1); // and taken again
    }
    EXPECT_EQ(lock.readers(), 0);
    EXPECT_FALSE(WriterGuard::threadHoldsReader(lock));
}

// One thread working on two documents: holding the first one's writer lock must not make the
// guards of the second one believe they are covered.
TEST(WriterGuard, HoldingOneLockDoesNotCoverAnother) {
    CRWCriticalSection first(200ms), second(200ms);
    WriterGuard holdFirst(first);
    {
        ReaderGuard reader(second);
        ASSERT_TRUE(reader.locked());
        EXPECT_EQ(second.readers(), 1);
        WriterGuard holdSecond(second);
        EXPECT_TRUE(WriterGuard::threadHoldsWriter(second));
        EXPECT_EQ(second.readers(), 0);
        bool otherThreadGotIt = true;
        // A writer on another thread times out after 200 ms, showing that second is really locked
        // and not only marked as held.
        std::thread other([&] { otherThreadGotIt = second.lockWriter(); });
        other.join();
        EXPECT_FALSE(otherThreadGotIt);
    }
    // Leaving the scope released both guards on second, while holdFirst keeps first locked until
    // the test ends.
    EXPECT_EQ(second.readers(), 0);
    EXPECT_FALSE(WriterGuard::threadHoldsWriter(second));
    EXPECT_FALSE(WriterGuard::threadHoldsReader(second));
    EXPECT_TRUE(WriterGuard::threadHoldsWriter(first));
}

TEST(WriterGuard, FailsWhileAnotherThreadReads) {
    CRWCriticalSection lock(100ms);
    std::atomic<bool> reading{false}, done{false};
    std::thread reader([&] {
        lock.lockReader();
        reading = true;
        while (!done)
            std::this_thread::sleep_for(5ms);
        lock.unlockReader();
    });
    // Waits until the reader thread holds its lock, so the guard attempt below really conflicts
    // with it.
    while (!reading)
        std::this_thread::sleep_for(5ms);
    try {
        // With a reader on another thread the guard cannot swap anything, waits 100 ms and throws
        // instead of leaving an unlocked guard.
        WriterGuard guard(lock);
        ADD_FAILURE();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "lock writer failed");
    }
    EXPECT_FALSE(WriterGuard::threadHoldsWriter(lock));
    // done is set only after the guard attempt, so the reader held its lock for the whole attempt.
    done = true;
    reader.join();
}
