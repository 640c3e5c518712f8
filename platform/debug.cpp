/*
 * Formats debug text as single prefixed lines and writes them unbuffered to standard error, only
 * while VELLUMKEEP_DEBUG is set; it also routes the trace hook there and reports fatal assertions
 * before aborting.
 */
#include "platform/debug.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/trace.h"

namespace platform {

namespace {

// Writes all of text to a file descriptor, retrying after short writes and signals.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error abandons the remaining text without reporting it.
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

bool debugEnabled() {
    return std::getenv("VELLUMKEEP_DEBUG") != nullptr;
}

void debugOutput(std::string_view text) {
    if (!debugEnabled())
        return;
    // Stripping trailing line ends first keeps "a\n" from becoming "a " before the added line
    // feed.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::string line = "debug: ";
    line.reserve(line.size() + text.size() + 1);
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // Straight to the descriptor: no interleaving with buffered stdio of this process.
    std::fflush(stderr);
    writeAll(STDERR_FILENO, line);
}

bool installDebugTraceSink() {
    if (!debugEnabled())
        return false;
    pdflib::setTraceSink([](const std::string& text) { debugOutput(text); });
    return true;
}

void assertFailed(const char* file, int line) {
    // Flushing both streams first puts pending buffered output ahead of the message, which abort
    // may not flush.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text = "Assert failed\nfile ";
    text += file ? file : "?";
    text += ", line " + std::to_string(line) + "\n";
    writeAll(STDERR_FILENO, text);
    std::abort();
}

} // namespace platform
