/*
 * Starts a child with posix_spawn and an explicitly built environment. It reads the child's
 * standard output and standard error from two close-on-exec pipes, polling both so that neither
 * pipe fills and stalls the child, then reaps it with wait4 for its status and peak memory. Pipe
 * and SpawnActions release their descriptors and spawn actions on every way out of the function,
 * exceptions included.
 */
#include "support/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vktest {

namespace {

class Pipe {
public:
    Pipe() {
        // O_CLOEXEC keeps these descriptors out of the child except where the dup2 actions place
        // them on 1 and 2, so no stray write end in the child holds a pipe open.
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }
    void closeRead() { closeFd(m_fds[0]); }
    void closeWrite() { closeFd(m_fds[1]); }

private:
    // Resetting the slot to -1 makes a second close a no-op, so an explicit closeWrite followed by
    // the destructor closes once.
    static void closeFd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int m_fds[2] = {-1, -1};
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    if (argv.empty())
        throw std::runtime_error("runProcess: no program");

    // A map merges the inherited variables with the overrides by name, so an override replaces the
    // old value and the child's environment has no duplicate names.
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        // Entries with an empty name are skipped.
        if (name.empty())
            continue;
        if (value == kUnsetEnv)
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn takes non-const char pointers, so the arguments are copied into strings that can
    // be pointed into; args and envStrings must outlive the spawn.
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (auto& s : args)
        argvp.push_back(s.data());
    argvp.push_back(nullptr);

    Pipe out, err;
    SpawnActions actions;
    // Standard input from /dev/null makes a child that reads it see end of file at once.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err.writeEnd(), 2);
    pid_t pid = 0;
    // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a path.
    const int rc = posix_spawn(&pid, argvp[0], actions.get(), nullptr, argvp.data(), envp.data());
    if (rc != 0)
        throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
    // The parent must drop its write ends here; otherwise the reads below would never return 0 and
    // the loop would not end.
    out.closeWrite();
    err.closeWrite();

    ProcessResult result;
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[65536];
    // Runs until both pipes reach end of file; a hang-up shows as nonzero revents and then a read
    // of 0.
    while (open > 0) {
        // An interrupted poll is retried; any other poll error ends collection with what has been
        // read so far.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1; // end of output (the Pipe closes it)
                --open;
            }
        }
    }
    int status = 0;
    struct rusage usage {};
    // Retried on interruption; wait4 also fills the resource usage that peakKb comes from.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    result.peakKb = usage.ru_maxrss;
    return result;
}

} // namespace vktest
