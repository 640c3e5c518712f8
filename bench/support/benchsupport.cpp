/*
 * Provides two helpers for the benchmarks: a PDF writer that streams objects straight to a file,
 * and a child-process runner that measures wall time and peak memory. PdfGenerator keeps one byte
 * offset per object number and fills it in as each object is written. finish() turns those offsets
 * into the cross-reference table and closes the file, so the call order is constructor, reserve(),
 * then object() or stream() for each number, then finish(). runMeasured forks, changes the child's
 * output and environment, execs the program, and reads the child's resource usage from wait4.
 */
#include "bench/support/benchsupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace vkbench {

PdfGenerator::PdfGenerator(const std::string& path, const char* header)
    : m_file(std::fopen(path.c_str(), "wb")) {
    if (!m_file) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fputs(header, m_file);
    // Slot 0 stands for object 0, the free head of the table, so the first reserve() returns 1.
    m_offsets.push_back(0);
}

PdfGenerator::~PdfGenerator() {
    if (m_file)
        std::fclose(m_file);
}

int PdfGenerator::reserve() {
    m_offsets.push_back(0);
    // Each call grows the table by one slot, so numbers run 1, 2, 3 in the order they are
    // reserved.
    return static_cast<int>(m_offsets.size()) - 1;
}

void PdfGenerator::object(int n, const std::string& body) {
    // Records the object's start offset, which finish() later writes into the table.
    m_offsets[static_cast<size_t>(n)] = std::ftell(m_file);
    std::fprintf(m_file, "%d 0 obj\n%s\nendobj\n", n, body.c_str());
}

void PdfGenerator::stream(int n, const std::string& dict, const void* data, size_t size) {
    m_offsets[static_cast<size_t>(n)] = std::ftell(m_file);
    std::fprintf(m_file, "%d 0 obj\n<< %s /Length %zu >>\nstream\n", n, dict.c_str(), size);
    std::fwrite(data, 1, size, m_file);
    std::fputs("\nendstream\nendobj\n", m_file);
}

long PdfGenerator::finish(int root) {
    const long xref = std::ftell(m_file);
    // The count includes object 0, whose fixed free entry is written here; the loop then starts at
    // 1.
    std::fprintf(m_file, "xref\n0 %zu\n0000000000 65535 f \n", m_offsets.size());
    for (size_t i = 1; i < m_offsets.size(); ++i)
        std::fprintf(m_file, "%010ld 00000 n \n", m_offsets[i]);
    // "%%%%EOF" prints as "%%EOF" after printf's escaping.
    std::fprintf(m_file, "trailer\n<< /Size %zu /Root %d 0 R >>\nstartxref\n%ld\n%%%%EOF\n",
                 m_offsets.size(), root, xref);
    std::fclose(m_file);
    // Cleared so the destructor does not close the file a second time.
    m_file = nullptr;
    return xref;
}

// For {4, 7} this yields "[4 0 R 7 0 R ]".
std::string refs(const std::vector<int>& objects) {
    std::string out = "[";
    for (int n : objects)
        out += std::to_string(n) + " 0 R ";
    return out + "]";
}

MeasuredRun runMeasured(const std::vector<std::string>& argv, const std::string& stdoutFile,
                        const std::vector<std::string>& env, bool quiet) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null-terminated array.
    args.push_back(nullptr);
    std::fflush(nullptr); // or the child repeats what is still buffered
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (!stdoutFile.empty() && std::freopen(stdoutFile.c_str(), "w", stdout) == nullptr)
            ::_exit(126);
        if (quiet && std::freopen("/dev/null", "w", stderr) == nullptr)
            ::_exit(126);
        // The environment is changed only after fork, so the parent's environment stays as it was.
        for (const auto& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                ::unsetenv(e.c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        ::execvp(args[0], args.data());
        std::perror(args[0]);
        ::_exit(127);
    }
    MeasuredRun r;
    if (child < 0)
        return r;
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKb = usage.ru_maxrss;
    // A child killed by signal 9 is reported as 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

long selfPeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace vkbench
