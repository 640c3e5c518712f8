/*
 * Reads the batch list one line at a time from a file descriptor. open takes standard input for
 * "-", or opens the named file and refuses a folder. next looks for a line feed in the buffer and
 * calls fill for another read only when none is left, so the buffer keeps one partial line plus
 * one read. Each line loses a trailing carriage return and, on the first line, a UTF-8 byte order
 * mark; lines that skipped() accepts are passed over. The destructor closes the descriptor only
 * when open created it.
 */
#include "VellumkeepSign/batchlist.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vksign {

namespace {

constexpr size_t kReadSize = 64 * 1024;
// A line longer than this is no path (PATH_MAX is 4096): it is refused rather than held.
constexpr size_t kMaxLine = 64 * 1024;

// An empty line, or one of spaces, tabs, form feeds and vertical tabs only, finds no other
// character and so counts as skipped.
bool skipped(const std::string& line) {
    if (!line.empty() && line.front() == '#')
        return true;
    return line.find_first_not_of(" \t\f\v") == std::string::npos;
}

} // namespace

BatchList::~BatchList() {
    if (m_owned && m_fd >= 0)
        ::close(m_fd);
}

bool BatchList::open(const std::string& source, std::string& problem) {
    if (source == "-") {
        m_fd = 0;
        m_owned = false;
        return true;
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        problem = "it is a folder, not a file";
        return false;
    }
    m_fd = fd;
    m_owned = true;
    return true;
}

// Returns true only when bytes were added. At end of file it returns false with problem empty; on
// a read error problem is set, and both cases set m_atEnd so later calls stop at once.
bool BatchList::fill(std::string& problem) {
    if (m_atEnd)
        return false;
    // What was consumed goes: the buffer holds at most one line and one read.
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    const size_t old = m_buffer.size();
    // The buffer grows first, read writes into the tail, and the size is then trimmed to what read
    // returned; on 0 or an error the size goes back to old.
    m_buffer.resize(old + kReadSize);
    ssize_t n = 0;
    do {
        n = ::read(m_fd, m_buffer.data() + old, kReadSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        problem = std::strerror(errno);
        m_buffer.resize(old);
        m_atEnd = true;
        return false;
    }
    m_buffer.resize(old + static_cast<size_t>(n));
    if (n == 0)
        m_atEnd = true;
    return n > 0;
}

bool BatchList::next(std::string& path, std::string& problem) {
    problem.clear();
    if (m_fd < 0)
        return false;
    for (;;) {
        const size_t end = m_buffer.find('\n', m_pos);
        if (end == std::string::npos) {
            // With no line feed and more than kMaxLine bytes pending, the line is already too
            // long, so reading stops before the buffer grows any further.
            if (m_buffer.size() - m_pos > kMaxLine) {
                problem = "a line is longer than " + std::to_string(kMaxLine) + " bytes";
                return false;
            }
            if (fill(problem))
                continue;
            // fill failed: a read error ends the list with its reason, and an empty remainder at
            // end of file is the clean end; otherwise the unterminated tail becomes the last line.
            if (!problem.empty() || m_pos >= m_buffer.size())
                return false;
        }
        // A line, or the last one without its line feed.
        const size_t stop = end == std::string::npos ? m_buffer.size() : end;
        if (stop - m_pos > kMaxLine) {
            problem = "a line is longer than " + std::to_string(kMaxLine) + " bytes";
            return false;
        }
        std::string line = m_buffer.substr(m_pos, stop - m_pos);
        // The position moves past the line feed, or to the buffer's end for a last line without
        // one, so the next call starts at the following line.
        m_pos = end == std::string::npos ? m_buffer.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first line can carry the mark; m_firstLine is cleared even when that line is
        // then skipped.
        if (m_firstLine && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        m_firstLine = false;
        if (skipped(line))
            continue;
        path = std::move(line);
        return true;
    }
}

} // namespace vksign
