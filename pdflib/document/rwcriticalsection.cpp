#include "pdflib/document/rwcriticalsection.h"

#include "base/ex.h"
#include "base/trace.h"

namespace pdflib {

namespace {
thread_local bool t_holdsWriter = false;
thread_local bool t_holdsReader = false;
} // namespace

CRWCriticalSection::CRWCriticalSection(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

CRWCriticalSection::~CRWCriticalSection() {
    if (m_nReaders != 0)
        traceText("m_nReaders != 0");
}

int CRWCriticalSection::readers() const {
    std::lock_guard<std::mutex> hold(m_countLock);
    return m_nReaders;
}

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
    if (m_nReaders < 0) {
        m_nReaders = 0;
        VK_THROW("num readers < 0");
    }
    if (m_nReaders == 0) {
        m_noReadersSignalled = true;
        m_noReaders.notify_all();
    }
}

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

WriterGuard::WriterGuard(CRWCriticalSection& lock) : m_lock(lock) {
    if (t_holdsWriter)
        return;
    m_hadReader = t_holdsReader;
    if (m_hadReader) {
        m_lock.unlockReader();
        t_holdsReader = false;
    }
    if (!m_lock.lockWriter()) {
        if (m_hadReader && m_lock.lockReader())
            t_holdsReader = true;
        VK_THROW("lock writer failed");
    }
    t_holdsWriter = true;
    m_took = true;
}

WriterGuard::~WriterGuard() {
    if (!m_took)
        return;
    m_lock.unlockWriter();
    t_holdsWriter = false;
    if (m_hadReader) {
        if (m_lock.lockReader())
            t_holdsReader = true;
        else
            traceText("lock reader failed");
    }
}

bool WriterGuard::threadHoldsWriter() {
    return t_holdsWriter;
}

bool WriterGuard::threadHoldsReader() {
    return t_holdsReader;
}

ReaderGuard::ReaderGuard(CRWCriticalSection& lock) : m_lock(lock) {
    if (t_holdsReader || t_holdsWriter)
        return; // already covered on this thread
    m_locked = m_lock.lockReader();
    if (m_locked)
        t_holdsReader = true;
}

ReaderGuard::~ReaderGuard() {
    if (!m_locked)
        return;
    if (t_holdsReader) {
        t_holdsReader = false;
        try {
            m_lock.unlockReader();
        } catch (const Ex& e) {
            traceText(e.text());
        }
    }
}

} // namespace pdflib
