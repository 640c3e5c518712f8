/*
 * Drives the Python test PKI in one folder. The constructor has testpki.py make the certificates,
 * then starts the script's serve mode as a child and waits for the port it writes; the destructor
 * stops that server. The other methods read and write files in that folder, ask openssl for
 * fingerprints and copy certificates into a store layout, and shared keeps one instance for the
 * whole run.
 */
#include "support/testpki.h"

#include "support/process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vktest {

namespace fs = std::filesystem;

namespace {

std::string script() {
    return std::string(VK_SOURCE_DIR) + "/tests/support/testpki.py";
}

// Unlike runProcess this does not wait; execvp searches PATH for argv[0], and a child that cannot
// exec exits with 127.
pid_t spawn(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Anything but a normal exit, such as the SIGTERM from stopServer, gives -1.
int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void copyFile(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

} // namespace

std::string TestPki::thumbprint(const std::string& name) const {
    const auto r = runProcess(
        {"/usr/bin/openssl", "x509", "-in", cert(name), "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    // The output looks like "SHA1 Fingerprint=AB:CD:..."; keeping only the hex digits after '='
    // drops the colons and the newline.
    for (const char c : r.out.substr(r.out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    return hex;
}

TestPki::TestPki() {
    // The port is fixed when the certificates are made; should another program take it
    // before the server starts, the PKI is made again with a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto made = runProcess({"/usr/bin/python3", script(), "make", m_dir, "--key-cache",
                                      std::string(VK_BINARY_DIR) + "/testpki-keys"});
        if (made.exitCode != 0)
            throw std::runtime_error("testpki.py make failed in " + m_dir + ": " + made.err);
        try {
            startServer();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 2)
                throw;
        }
    }
}

TestPki::~TestPki() {
    stopServer();
}

TestPki& TestPki::shared() {
    // The function-local static builds the PKI on first use and runs the destructor, stopping the
    // server, at program exit.
    static std::unique_ptr<TestPki> instance = std::make_unique<TestPki>();
    return *instance;
}

void TestPki::startServer() {
    // A server that is already running is kept.
    if (m_pid > 0)
        return;
    const std::string portFile = m_dir + "/port";
    // The old port file is removed first so a stale port is not taken for the new server's.
    fs::remove(portFile);
    m_pid = spawn({"python3", script(), "serve", m_dir, "--port-file", portFile});
    // 400 checks 25 ms apart give the server about ten seconds to write its port.
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            m_port = port;
            return;
        }
        int status = 0;
        // WNOHANG checks for an exit without blocking; a child that died is reaped by this call,
        // so its pid is cleared before throwing.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("testpki.py serve ended early");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // On timeout the child is terminated and reaped before throwing, so no process is left
    // running.
    stopServer();
    throw std::runtime_error("testpki.py serve did not start");
}

void TestPki::setOcspMode(const std::string& mode) const {
    writeFileText(m_dir + "/ocsp-mode", mode);
}

std::string TestPki::requestLog() const {
    std::error_code ec;
    // A missing log gives an empty string rather than the exception readFileText would throw.
    if (!std::filesystem::exists(m_dir + "/requests.log", ec))
        return {};
    return readFileText(m_dir + "/requests.log");
}

void TestPki::stopServer() {
    if (m_pid <= 0)
        return;
    // Waiting reaps the child, and clearing m_pid makes a later call, such as the destructor's, a
    // no-op.
    kill(m_pid, SIGTERM);
    waitExit(m_pid);
    m_pid = -1;
}

void TestPki::fillStore(const std::string& storeRoot, const std::string& name,
                        bool trustRoot) const {
    const fs::path root(storeRoot);
    copyFile(cert(name), root / "My" / (name + ".crt"));
    copyFile(key(name), root / "My" / (name + ".key"));
    copyFile(cert("ca"), root / "CA" / "ca.crt");
    // Root is created even when left empty, so the store has My, CA and Root in every case.
    fs::create_directories(root / "Root");
    if (trustRoot)
        copyFile(cert("root"), root / "Root" / "root.crt");
}

} // namespace vktest
