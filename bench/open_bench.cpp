// Open time and peak memory of the reader on generated documents:
//   - a 100 MB PDF (48 pages, each with a 2 MB uncompressed image),
//   - a PDF of 200,000 objects (20,000 pages with a content stream and 8 link annotations
//     each), intact, with every cross-reference offset 7 bytes off, and with its
//     cross-reference table wiped out (startxref points at blanks).
// The files are written into a temporary folder and removed afterwards. Each case runs in
// a fresh process so that its peak resident memory (VmHWM) is its own.
//
//   open_bench              generate, run every case, print a table
//   open_bench FILE         open one file and print "ms MB pages objects"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ex.h"
#include "bench/support/benchsupport.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"

namespace {

// Builds a whole PDF in one string: offsets[n] records where object n starts, index 0 standing for
// the free head entry of the table, and finish() writes the table from it. Objects can be added
// out of number order since offsets grows to fit.
class Writer {
public:
    std::string out;
    std::vector<size_t> offsets{0};

    // The second line is a comment of high-value bytes, the usual way a PDF marks itself as
    // binary.
    void begin() { out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"; }
    void obj(int n, const std::string& body) {
        if (offsets.size() <= static_cast<size_t>(n))
            offsets.resize(static_cast<size_t>(n) + 1, 0);
        // Recorded before the header is appended, so the offset points at the number that opens "n
        // 0 obj".
        offsets[static_cast<size_t>(n)] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    void streamObj(int n, const std::string& dict, const char* data, size_t length) {
        if (offsets.size() <= static_cast<size_t>(n))
            offsets.resize(static_cast<size_t>(n) + 1, 0);
        offsets[static_cast<size_t>(n)] = out.size();
        out += std::to_string(n) + " 0 obj\n" + dict + "\nstream\n";
        out.append(data, length);
        out += "\nendstream\nendobj\n";
    }
    // Classic table; `skew` is added to every offset. Returns the table's offset.
    size_t finish(long skew) {
        const size_t at = out.size();
        // Every entry is exactly 20 bytes, as the classic table requires: with skew 7, an object
        // at offset 15 is listed as 0000000022 00000 n. /Size is offsets.size(), one more than the
        // highest object number.
        out += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
        char entry[32];
        for (size_t n = 1; n < offsets.size(); ++n) {
            std::snprintf(entry, sizeof entry, "%010ld 00000 n \n",
                          static_cast<long>(offsets[n]) + skew);
            out += entry;
        }
        out += "trailer\n<< /Size " + std::to_string(offsets.size()) +
               " /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        return at;
    }
};

void save(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void makeLarge(const std::filesystem::path& path) {
    // Each image is 1024 x 683 x 3 = 2,098,176 bytes, so the 48 images together come to about
    // 100.7 million bytes.
    const int pages = 48, w = 1024, h = 683;
    std::vector<char> pixels(static_cast<size_t>(w) * h * 3);
    uint64_t x = 88172645463325252ull;
    Writer wr;
    wr.begin();
    // Object numbers: catalog 1, page tree 2, then three per page, page 3+3p with its content at
    // +1 and image at +2; the last page, p = 47, uses 144 to 146.
    wr.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(3 + p * 3) + " 0 R ";
    wr.obj(2, "<< /Type /Pages /Count " + std::to_string(pages) +
                  " /MediaBox [0 0 612 792] /Kids [" + kids + "] >>");
    const std::string content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
    for (int p = 0; p < pages; ++p) {
        const int page = 3 + p * 3;
        wr.obj(page, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                         " 0 R /Resources << /XObject << /Im0 " + std::to_string(page + 2) +
                         " 0 R >> >> >>");
        wr.streamObj(page + 1, "<< /Length " + std::to_string(content.size()) + " >>",
                     content.data(), content.size());
        // Shift-and-xor steps advance x and refill the pixels for each page, so no two images
        // share bytes; 2,098,176 divides by 8, so every byte is written.
        for (size_t i = 0; i + 8 <= pixels.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&pixels[i], &x, 8);
        }
        wr.streamObj(page + 2,
                     "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                         std::to_string(h) +
                         " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                         std::to_string(pixels.size()) + " >>",
                     pixels.data(), pixels.size());
    }
    wr.finish(0);
    save(path, wr.out);
}

// 200,000 objects. mode 0: intact; 1: every offset 7 bytes off; 2: table wiped out.
void makeMany(const std::filesystem::path& path, int mode) {
    // Ten objects per page: page 3+10p, its content stream at +1 and eight link annotations at +2
    // to +9; the last page, p = 19998, ends at object 199992.
    const int pages = 19999;
    Writer wr;
    wr.begin();
    wr.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    kids.reserve(static_cast<size_t>(pages) * 10);
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(3 + p * 10) + " 0 R\n";
    wr.obj(2, "<< /Type /Pages /Count " + std::to_string(pages) +
                  " /MediaBox [0 0 612 792] /Kids [" + kids + "] >>");
    const std::string content = "BT /F1 12 Tf 72 720 Td (A page of many) Tj ET";
    for (int p = 0; p < pages; ++p) {
        const int page = 3 + p * 10;
        std::string annots;
        for (int a = 0; a < 8; ++a)
            annots += std::to_string(page + 2 + a) + " 0 R ";
        wr.obj(page, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                         " 0 R /Annots [" + annots + "] >>");
        wr.streamObj(page + 1, "<< /Length " + std::to_string(content.size()) + " >>",
                     content.data(), content.size());
        for (int a = 0; a < 8; ++a)
            wr.obj(page + 2 + a, "<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(10 * a) +
                                     " 10 " + std::to_string(10 * a + 8) +
                                     " 18] /Border [0 0 0] /P " + std::to_string(page) + " 0 R >>");
    }
    // Mode 1 adds 7 to every table entry. Mode 2 writes spaces from the table's first byte up to
    // the last "startxref", wiping table and trailer while startxref still names offset at, which
    // now holds only blanks.
    const size_t at = wr.finish(mode == 1 ? 7 : 0);
    if (mode == 2) {
        const size_t end = wr.out.rfind("startxref");
        std::memset(&wr.out[at], ' ', end - at);
    }
    save(path, wr.out);
}

double cpuMs() {
    // Process CPU time summed over all its threads, printed beside wall time so a busy machine can
    // be told from slow code.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

int openOne(const char* file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The clocks start after the file is read, so between t0 and t1, and between c0 and c1, lies
    // only the PdfMem constructor.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuMs();
    try {
        pdflib::PdfMem doc(std::move(bytes));
        const double c1 = cpuMs();
        const auto t1 = std::chrono::steady_clock::now();
        // Every object from 1 to count() - 1 is then fetched outside the timed span but before
        // peak memory is read, so the peak includes the loaded objects; loaded counts the non-null
        // ones.
        int loaded = 0;
        for (int n = 1; n < doc.objects->count(); ++n)
            loaded += doc.objects->getObject(n) != nullptr;
        std::printf("%.1f %.1f %.1f %zu %d\n",
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0,
                    static_cast<double>(vkbench::selfPeakKb()) / 1024.0, doc.pages.count(), loaded);
        std::fflush(stdout);
        // The line is flushed first because _Exit skips flushing stdio buffers, and the parent
        // reads this line.
        std::_Exit(0); // the document's teardown is not part of the measurement
    } catch (const pdflib::Ex& e) {
        std::printf("failed: %s", e.text().c_str());
        return 1;
    }
}

std::string runChild(const std::string& self, const std::filesystem::path& file) {
    const std::string out = (file.parent_path() / "result.txt").string();
    std::string result = "spawn failed";
    // The child's report is expected as the first line of result.txt beside the file; status 127
    // is taken as the child never starting, which leaves "spawn failed".
    if (vkbench::runMeasured({self, file.string()}, out).status != 127) {
        std::ifstream in(out);
        std::getline(in, result);
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    // With one argument the process is a child that opens that file and reports; without arguments
    // it generates the files and spawns one child per case.
    if (argc == 2)
        return openOne(argv[1]);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("open_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Each child is this same executable, found through /proc/self/exe, a Linux path.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        std::filesystem::path file;
    };
    const Case cases[] = {{"100 MB, 48 images", dir / "large.pdf"},
                          {"200,000 objects", dir / "many.pdf"},
                          {"200,000 objects, offsets 7 bytes off", dir / "many_skewed.pdf"},
                          {"200,000 objects, xref wiped out", dir / "many_noxref.pdf"}};
    std::printf("generating in %s ...\n", dir.c_str());
    makeLarge(cases[0].file);
    makeMany(cases[1].file, 0);
    makeMany(cases[2].file, 1);
    makeMany(cases[3].file, 2);
    std::printf("%-40s %8s %9s %9s %9s %7s %8s\n", "case", "size MB", "wall ms", "cpu ms",
                "peak MB", "pages", "objects");
    for (const Case& c : cases) {
        const double mb =
            static_cast<double>(std::filesystem::file_size(c.file)) / (1024.0 * 1024.0);
        double ms = 0, cpu = 0, peak = 0;
        size_t pages = 0;
        int objects = 0;
        const std::string r = runChild(self, c.file);
        // A report of five numbers makes a table row; anything else, such as "failed: ..." or
        // "spawn failed", is printed as it stands after the size.
        if (std::sscanf(r.c_str(), "%lf %lf %lf %zu %d", &ms, &cpu, &peak, &pages, &objects) == 5)
            std::printf("%-40s %8.1f %9.1f %9.1f %9.1f %7zu %8d\n", c.name, mb, ms, cpu, peak,
                        pages, objects);
        else
            std::printf("%-40s %8.1f %s\n", c.name, mb, r.c_str());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
