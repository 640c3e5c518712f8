/*
 * A reader/writer lock built from a recursive timed mutex that both sides pass through, plus a
 * reader count guarded by its own mutex, with a condition that wakes writers when the count
 * reaches zero. A reader holds the main mutex only while it bumps the count, so a writer holding
 * that mutex keeps new readers out while it waits for the current ones to leave. The guards record
 * in a thread-local list which sides of each lock the thread holds. A nested guard then takes
 * nothing, and a writer guard first drops its own thread's reader side, which its wait for zero
 * readers would otherwise include.
 */
#include "pdflib/document/rwcriticalsection.h"

#include <algorithm>
#include <vector>

#include "base/ex.h"
#include "base/trace.h"

namespace pdflib {

namespace {

// The sides of each lock the current thread holds through the guards. A thread holds few
// locks at once (one per document it works on), so a short list does.
struct HeldSides {
    const CRWCriticalSection* lock;
    bool writer;
    bool reader;
};
thread_local std::vector<HeldSides> t_held;

// Adds an empty entry when none exists; the returned reference is invalidated when t_held grows or
// is erased from.
HeldSides& heldSides(const CRWCriticalSection& lock) {
    for (HeldSides& h : t_held)
        if (h.lock == &lock)
            return h;
    return t_held.emplace_back(HeldSides{&lock, false, false});
}

// Forgets the lock's entry once the thread holds neither side.
void settle(const CRWCriticalSection& lock) {
    // Only an entry with both sides false is removed, so the list holds just the locks still in
    // use.
    std::erase_if(t_held,
                  [&](const HeldSides& h) { return h.lock == &lock && !h.writer && !h.reader; });
}

} // namespace

CRWCriticalSection::CRWCriticalSection(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

CRWCriticalSection::~CRWCriticalSection() {
    // Readers left at destruction are only traced; the destructor never throws.
    if (m_nReaders != 0)
        traceText("m_nReaders != 0");
}

int CRWCriticalSection::readers() const {
    std::lock_guard<std::mutex> hold(m_countLock);
    return m_nReaders;
}

// The first reader clears the no-readers flag that lockWriter waits on.
bool CRWCriticalSection::lockReader() {
    if (!m_mutex.try_lock_for(m_timeout))
        return false;
    {
        std::lock_guard<std::mutex> hold(m_countLock);
        if (m_nReaders == 0)
            m_noReadersSignalled = false;
        ++m_nReaders;
    }
    m_mutex.unlock();
    return true;
}

void CRWCriticalSection::unlockReader() {
    std::lock_guard<std::mutex> hold(m_countLock);
    --m_nReaders;
    // An unbalanced unlock is clamped back to zero before the throw, so the count never stays
    // negative.
    if (m_nReaders < 0) {
        m_nReaders = 0;
        VK_THROW("num readers < 0");
    }
    if (m_nReaders == 0) {
        m_noReadersSignalled = true;
        m_noReaders.notify_all();
    }
}

// Taking m_mutex first shuts out new readers; the wait for zero readers then gets a second
// m_timeout, so a call can take up to twice the timeout. On success m_mutex stays held until
// unlockWriter.
bool CRWCriticalSection::lockWriter() {
    if (!m_mutex.try_lock_for(m_timeout))
        return false;
    std::unique_lock<std::mutex> hold(m_countLock);
    if (m_noReaders.wait_for(hold, m_timeout, [this] { return m_noReadersSignalled; }))
        return true;
    hold.unlock();
    m_mutex.unlock();
    return false;
}

void CRWCriticalSection::unlockWriter() {
    m_mutex.unlock();
}

// A writer already held on this thread leaves m_took false, so the destructor releases nothing.
WriterGuard::WriterGuard(CRWCriticalSection& lock) : m_lock(lock) {
    if (heldSides(m_lock).writer)
        return;
    m_hadReader = heldSides(m_lock).reader;
    if (m_hadReader) {
        m_lock.unlockReader();
        heldSides(m_lock).reader = false;
    }
    if (!m_lock.lockWriter()) {
        // The reader side given up is taken back when possible before the throw, keeping the
        // records true.
        if (m_hadReader && m_lock.lockReader())
            heldSides(m_lock).reader = true;
        settle(m_lock);
        VK_THROW("lock writer failed");
    }
    heldSides(m_lock).writer = true;
    m_took = true;
}

WriterGuard::~WriterGuard() {
    if (!m_took)
        return;
    m_lock.unlockWriter();
    heldSides(m_lock).writer = false;
    // The reader side dropped in the constructor is taken back; a failure here is only traced.
    if (m_hadReader) {
        if (m_lock.lockReader())
            heldSides(m_lock).reader = true;
        else
            traceText("lock reader failed");
    }
    settle(m_lock);
}

bool WriterGuard::threadHoldsWriter(const CRWCriticalSection& lock) {
    return std::any_of(t_held.begin(), t_held.end(),
                       [&](const HeldSides& h) { return h.lock == &lock && h.writer; });
}

bool WriterGuard::threadHoldsReader(const CRWCriticalSection& lock) {
    return std::any_of(t_held.begin(), t_held.end(),
                       [&](const HeldSides& h) { return h.lock == &lock && h.reader; });
}

ReaderGuard::ReaderGuard(CRWCriticalSection& lock) : m_lock(lock) {
    // Already covered: m_locked stays false so the destructor does not unlock. A failed lockReader
    // is not thrown; locked() reports it.
    if (const HeldSides& held = heldSides(m_lock); held.reader || held.writer)
        return; // already covered on this thread
    m_locked = m_lock.lockReader();
    if (m_locked)
        heldSides(m_lock).reader = true;
    settle(m_lock);
}

ReaderGuard::~ReaderGuard() {
    if (!m_locked)
        return;
    if (HeldSides& held = heldSides(m_lock); held.reader) {
        held.reader = false;
        // unlockReader may throw on an unbalanced count; a destructor must not let it escape.
        try {
            m_lock.unlockReader();
        } catch (const Ex& e) {
            traceText(e.text());
        }
    }
    settle(m_lock);
}

} // namespace pdflib
