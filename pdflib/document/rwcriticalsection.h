// CRWCriticalSection: the document's reader/writer lock. Any number of readers, or one
// writer while no reader holds it; both waits give up after a timeout (30 s by default)
// and answer false. The writer side is recursive for the owning thread.
//
// WriterGuard: a scoped writer lock that knows whether the current thread already holds
// that lock's writer side (then it does nothing) or its reader side (released while the
// writer lock is held, and taken again afterwards). ReaderGuard: a scoped reader lock that
// records itself for WriterGuard. What a thread holds is kept per lock, so a thread that
// holds one document's lock still takes another document's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pdflib {

class CRWCriticalSection {
public:
    explicit CRWCriticalSection(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    ~CRWCriticalSection();
    CRWCriticalSection(const CRWCriticalSection&) = delete;
    CRWCriticalSection& operator=(const CRWCriticalSection&) = delete;

    bool lockReader();
    void unlockReader();
    bool lockWriter();
    void unlockWriter();

    int readers() const;

private:
    std::chrono::milliseconds m_timeout;
    // Held by a writer, and briefly by a reader while it registers.
    std::recursive_timed_mutex m_mutex;
    // Guards the reader count; the condition signals "no readers" (the event).
    mutable std::mutex m_countLock;
    std::condition_variable m_noReaders;
    bool m_noReadersSignalled = true;
    int m_nReaders = 0;
};

class WriterGuard {
public:
    explicit WriterGuard(CRWCriticalSection& lock);
    ~WriterGuard();
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;

    // Whether the current thread holds lock's writer / reader side through a guard.
    static bool threadHoldsWriter(const CRWCriticalSection& lock);
    static bool threadHoldsReader(const CRWCriticalSection& lock);

private:
    friend class ReaderGuard;
    CRWCriticalSection& m_lock;
    bool m_took = false;
    bool m_hadReader = false;
};

class ReaderGuard {
public:
    explicit ReaderGuard(CRWCriticalSection& lock);
    ~ReaderGuard();
    ReaderGuard(const ReaderGuard&) = delete;
    ReaderGuard& operator=(const ReaderGuard&) = delete;
    bool locked() const { return m_locked; }

private:
    CRWCriticalSection& m_lock;
    bool m_locked = false;
};

} // namespace pdflib
