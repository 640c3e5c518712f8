/*
 * Reads one secret from the source named by a command-line argument: an environment variable, the
 * first line of a file, or the next line of a numbered descriptor or of standard input. readSecret
 * picks the source by its prefix. For every source except the environment it hands a descriptor to
 * readLine, which adds bytes through appendSecretChar up to a line feed or the end of input.
 */
#include "VellumkeepSign/secretsource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/secret.h"

namespace vksign {

namespace {

// A secret line is never longer than this.
constexpr size_t kLongestSecret = 4096;

// Fails with problem "nothing to read" only when input ends before any byte arrives; readSecret
// depends on that exact text to tell an empty file apart.
bool readLine(int fd, std::string& line, std::string& problem) {
    line.clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        any = true;
        if (c == '\n')
            break;
        // The check comes before the append, so a line of exactly 4096 bytes is accepted and the
        // 4097th byte fails.
        if (line.size() >= kLongestSecret) {
            problem = "the line is longer than " + std::to_string(kLongestSecret) + " bytes";
            return false;
        }
        pdflib::appendSecretChar(line, c);
    }
    if (!any) {
        problem = "nothing to read";
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace

bool readSecret(std::string_view source, std::string& secret, std::string& problem) {
    secret.clear();
    if (source.starts_with("env:")) {
        const std::string name(source.substr(4));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value == nullptr) {
            problem = "the environment variable " + name + " is not set";
            return false;
        }
        secret = value;
        return true;
    }
    if (source.starts_with("file:")) {
        const std::string path(source.substr(5));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            problem = std::strerror(errno);
            return false;
        }
        const bool ok = readLine(fd, secret, problem);
        ::close(fd);
        // An empty file gives success with an empty secret, but empty input on fd or stdin stays a
        // failure.
        if (!ok && problem == "nothing to read") {
            problem.clear();
            return true; // an empty file holds the empty secret
        }
        return ok;
    }
    if (source.starts_with("fd:")) {
        const std::string_view digits = source.substr(3);
        int fd = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd < 0) {
            problem = "not a file descriptor number";
            return false;
        }
        return readLine(fd, secret, problem);
    }
    if (source == "stdin")
        return readLine(STDIN_FILENO, secret, problem);
    problem = "unknown source (env:NAME, file:PATH, fd:N or stdin)";
    return false;
}

} // namespace vksign
