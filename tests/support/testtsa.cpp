/*
 * Starts the Python timestamp server as a child process, learns its port from the first line the
 * child writes to a pipe, and kills and reaps the child on destruction. Both constructors only
 * build option lists for start, which forks, points the child's standard output at the pipe and
 * execs python3 with the script and the scratch folder, while the parent waits up to a minute for
 * the port line. url and deadUrl only build addresses on 127.0.0.1.
 */
#include "support/testtsa.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vktest {

namespace {

// Reads the first line the child prints (its port), waiting at most timeoutMs.
std::string readLine(int fd, int timeoutMs) {
    // The line is read one byte at a time, so nothing after the newline is taken from the pipe.
    std::string line;
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        // poll runs before every byte, so the timeout applies to each wait for a byte, not to the
        // whole line; 0 (timeout) and -1 (error) both count as a failed start.
        const int ready = poll(&pfd, 1, timeoutMs);
        if (ready <= 0)
            throw std::runtime_error("test TSA did not start");
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        // A read of 0 means the child closed its end, for instance by exiting with 127 after a
        // failed exec, before writing a newline.
        if (n <= 0)
            throw std::runtime_error("test TSA ended before printing its port");
        if (c == '\n')
            return line;
        line += c;
    }
}

} // namespace

TestTsa::TestTsa(const std::string& caCert, const std::string& caKey) {
    // An empty caCert leaves the script on a CA of its own, and caKey is then not passed.
    if (caCert.empty())
        start({});
    else
        start({"--ca-cert", caCert, "--ca-key", caKey});
}

TestTsa::TestTsa(const Given& given) {
    start({"--ca-cert", given.root, "--tsa-cert", given.cert, "--tsa-key", given.key, "--issuers",
           given.issuers});
}

void TestTsa::start(const std::vector<std::string>& options) {
    const std::string script = std::string(VK_SOURCE_DIR) + "/tests/support/testtsa.py";
    // m_dir, the TempDir folder, is the script's first argument.
    std::vector<std::string> args = {"python3", script, m_dir};
    args.insert(args.end(), options.begin(), options.end());
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // In the child, standard output becomes the pipe's write end, and both original
        // descriptors are closed so only standard output holds it.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        // arg.data() yields writable char pointers into args, which stays alive until execvp
        // replaces the process image.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit skips destructors and exit handlers inherited from
        // the parent.
        _exit(127);
    }
    // The parent drops its copy of the write end, so read reports end of file once the child
    // exits.
    close(fds[1]);
    try {
        // std::stoi also throws on a line that is not a number, which is handled like a timeout.
        m_port = std::stoi(readLine(fds[0], 60000));
    } catch (...) {
        close(fds[0]);
        // The child is terminated and reaped before the exception goes on, so a failed constructor
        // leaves no server running.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        throw;
    }
    close(fds[0]);
}

TestTsa::~TestTsa() {
    // m_pid is positive only after a successful fork.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string TestTsa::url(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + mode;
}

std::string TestTsa::deadUrl() {
    // Bind a free port and give it up again: nothing listens there afterwards.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Port 9 is used when socket, bind or getsockname fails.
    int port = 9;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Closing releases the port without listen ever having been called.
    if (fd >= 0)
        close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

} // namespace vktest
