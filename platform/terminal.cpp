#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "base/secret.h"

namespace platform {

namespace {

// The terminal whose echo is off and its settings before, for the signal handler.
std::atomic<int> g_echoFd{-1};
struct termios g_saved {};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void restoreEchoAndDie(int signal) {
    const int fd = g_echoFd.exchange(-1);
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &g_saved);
        const char newline = '\n';
        (void)!::write(fd, &newline, 1);
    }
    // Then the signal ends the process as it would have without the prompt.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Echo off on fd for its lifetime, with the signal handlers that put it back.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        struct termios settings {};
        if (::tcgetattr(fd, &settings) != 0)
            return;
        g_saved = settings;
        struct sigaction handler {};
        handler.sa_handler = restoreEchoAndDie;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &handler, &m_previous[i]);
        g_echoFd = fd;
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        (void)::tcsetattr(fd, TCSAFLUSH, &settings);
    }
    ~EchoOff() {
        if (g_echoFd.exchange(-1) >= 0)
            ::tcsetattr(m_fd, TCSAFLUSH, &g_saved);
        for (size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int m_fd;
    struct sigaction m_previous[std::size(kSignals)]{};
};

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> readSecretFromTerminal(std::string_view prompt) {
    if (!stdinIsTerminal())
        return std::nullopt;
    const Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int in = tty.get() >= 0 ? tty.get() : STDIN_FILENO;
    const int out = tty.get() >= 0 ? tty.get() : STDERR_FILENO;
    std::string line;
    bool ended = false;
    {
        // Echo goes off before the prompt appears: what is typed after it is never shown,
        // and switching echo off cannot discard it.
        const EchoOff echoOff(in);
        writeAll(out, prompt);
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(in, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = true;
                break;
            }
            if (c == '\n' || c == '\r')
                break;
            pdflib::appendSecretChar(line, c);
        }
    }
    writeAll(out, "\n"); // the line feed the user typed was not echoed
    if (ended && line.empty())
        return std::nullopt;
    return line;
}

} // namespace platform
