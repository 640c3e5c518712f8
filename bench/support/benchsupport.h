// What the benchmarks share: writing large generated PDFs straight to disk, and running a
// child process with its wall time and peak memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace vkbench {

// Writes a PDF object by object, straight to disk (so that the generating process stays
// small), and ends it with a classic cross-reference table. Exits the program when the
// file cannot be created.
class PdfGenerator {
public:
    explicit PdfGenerator(const std::string& path,
                          const char* header = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    ~PdfGenerator();
    PdfGenerator(const PdfGenerator&) = delete;
    PdfGenerator& operator=(const PdfGenerator&) = delete;

    // The next object number, to be written later with object() or stream().
    int reserve();
    void object(int n, const std::string& body);
    // dict: the entries of the stream dictionary without << >> and /Length.
    void stream(int n, const std::string& dict, const void* data, size_t size);
    // Writes the table and the trailer (/Root root) and closes the file; returns the
    // table's offset.
    long finish(int root);
    size_t objectCount() const { return m_offsets.size() - 1; }

private:
    std::FILE* m_file;
    std::vector<long> m_offsets;
};

// "[a 0 R b 0 R ]".
std::string refs(const std::vector<int>& objects);

struct MeasuredRun {
    double seconds = 0;
    long peakKb = 0; // the child's maximum resident set size
    int status = -1; // exit status, or 128 + signal number
    double peakMb() const { return static_cast<double>(peakKb) / 1024.0; }
};

// Runs argv (argv[0] looked up in PATH) to completion in a fresh process, its standard
// output into stdoutFile when given, and measures it (wait4's ru_maxrss). env: NAME=VALUE to
// set, or NAME alone to remove, in the child only; quiet sends its standard error to
// /dev/null.
MeasuredRun runMeasured(const std::vector<std::string>& argv, const std::string& stdoutFile = "",
                        const std::vector<std::string>& env = {}, bool quiet = false);

// This process's own peak resident memory (VmHWM) in kB, or -1.
long selfPeakKb();

} // namespace vkbench
