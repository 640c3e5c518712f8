// Open + full rewrite through the document facade, timed and with peak memory, beside
// `qpdf in.pdf out.pdf` on the same inputs in the same run.
//
// Inputs are generated into a temporary folder at start:
//   big.pdf   about 100 MB: pages, each showing one uncompressed 1000x1000 grey image
//   many.pdf  about 200,000 objects: pages with many small annotations each
//
// Usage: rewrite_bench [--mb N] [--objects N] [--keep]
// Each measurement runs in a fresh process (this program re-executed with --child, or
// qpdf); peak memory is that process's maximum resident set size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/support/benchsupport.h"
#include "pdflib/pdf.h"
#include "platform/text.h"

namespace fs = std::filesystem;

using vkbench::MeasuredRun;
using vkbench::PdfGenerator;
using vkbench::refs;
using vkbench::runMeasured;

namespace {

// Writes one page per requested megabyte, each with a 1000 x 1000 grey image at 8 bits per pixel,
// so 1,000,000 image bytes a page. The catalog and page-tree root numbers are reserved first so
// that every page can name its parent before the root object itself is written.
void makeBig(const std::string& path, int megabytes) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int pagesRoot = g.reserve();
    std::vector<int> pages;
    std::vector<unsigned char> pixels(1000 * 1000);
    // A fixed seed makes the generator yield the same byte sequence each run, so every run builds
    // the same file.
    std::mt19937 random(42);
    for (int i = 0; i < megabytes; ++i) {
        // Every page gets its own fresh run of generator bytes rather than a copy of the previous
        // page's image.
        for (auto& p : pixels)
            p = static_cast<unsigned char>(random());
        const int image = g.reserve();
        g.stream(image,
                 "/Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace "
                 "/DeviceGray /BitsPerComponent 8",
                 pixels.data(), pixels.size());
        const int content = g.reserve();
        // The content stream draws the image scaled to 500 x 500 at (50, 150) and labels the page
        // with its 1-based number in font /F1 from the page resources.
        const std::string ops = "q 500 0 0 500 50 150 cm /Im0 Do Q\nBT /F1 24 Tf 50 700 Td (Page " +
                                std::to_string(i + 1) + ") Tj ET\n";
        g.stream(content, "", ops.data(), ops.size());
        const int page = g.reserve();
        g.object(page, "<< /Type /Page /Parent " + std::to_string(pagesRoot) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                           " 0 R /Resources << /XObject << /Im0 " + std::to_string(image) +
                           " 0 R >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
                           "/Helvetica >> >> >> >>");
        pages.push_back(page);
    }
    // The root is written last because its /Kids and /Count need the full list of pages made
    // above.
    g.object(pagesRoot, "<< /Type /Pages /Kids " + refs(pages) + " /Count " +
                            std::to_string(pages.size()) + " >>");
    g.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(pagesRoot) + " 0 R >>");
    g.finish(catalog);
}

// Each page costs exactly perPage objects. The count starts at 2 for the catalog and root, and a
// page is added only while it fits within objects + 2. For 200000, pages start at 2, 102, … up to
// 199902, giving 2000 pages and 200,000 objects besides the two. Below 100 no page is made and the
// root gets empty /Kids with /Count 0.
void makeMany(const std::string& path, int objects) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int pagesRoot = g.reserve();
    const int perPage = 100; // page + contents + 98 annotations
    std::vector<int> pages;
    for (int made = 2; made + perPage <= objects + 2; made += perPage) {
        const int page = g.reserve();
        const int content = g.reserve();
        const std::string ops =
            "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(pages.size() + 1) + ") Tj ET\n";
        g.stream(content, "", ops.data(), ops.size());
        // The annotation references are gathered inline here, so the page object is written after
        // its annotations even though its number was reserved before them.
        std::string annots = "[";
        for (int a = 0; a < perPage - 2; ++a) {
            const int annot = g.reserve();
            // Annotations sit on a 14-column grid, 40 units apart across and 90 down. The 98 of
            // them fill 7 rows, so the last row starts at y = 580, and each square is 30 x 30.
            const int x = 20 + (a % 14) * 40;
            const int y = 40 + (a / 14) * 90;
            // /P refers back to the page number reserved above, before the page object exists.
            g.object(annot, "<< /Type /Annot /Subtype /Square /Rect [" + std::to_string(x) + " " +
                                std::to_string(y) + " " + std::to_string(x + 30) + " " +
                                std::to_string(y + 30) + "] /C [1 0 0] /P " + std::to_string(page) +
                                " 0 R /Contents (note " + std::to_string(a) + ") >>");
            annots += std::to_string(annot) + " 0 R ";
        }
        annots += "]";
        g.object(page, "<< /Type /Page /Parent " + std::to_string(pagesRoot) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                           " 0 R /Annots " + annots +
                           " /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                           "/BaseFont /Helvetica >> >> >> >>");
        pages.push_back(page);
    }
    g.object(pagesRoot, "<< /Type /Pages /Kids " + refs(pages) + " /Count " +
                            std::to_string(pages.size()) + " >>");
    g.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(pagesRoot) + " 0 R >>");
    g.finish(catalog);
}

// Runs inside the re-executed process, timing open and save apart. On failure it prints the
// library's last error and returns 1, which the parent reports in its exit column.
int child(const char* in, const char* out) {
    const auto t0 = std::chrono::steady_clock::now();
    pdflib::Pdf pdf;
    if (!pdf.open(platform::utf8ToUtf16(in))) {
        std::fprintf(stderr, "open failed: %s\n", platform::utf16ToUtf8(pdf.lastError()).c_str());
        return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!pdf.save(platform::utf8ToUtf16(out), true)) {
        std::fprintf(stderr, "save failed: %s\n", platform::utf16ToUtf8(pdf.lastError()).c_str());
        return 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("    (inside: open %.3f s, save %.3f s)\n",
                std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(t2 - t1).count());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Only exactly three arguments after the program name, led by --child, select child mode; main
    // passes them in that form when it re-executes itself.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3]);

    int megabytes = 100;
    int objects = 200000;
    bool keep = false;
    // Unrecognised arguments are skipped, and a flag given without a following value is ignored.
    // std::atoi yields 0 for non-numeric text.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
            megabytes = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--objects") == 0 && i + 1 < argc)
            objects = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
    }
    // mkdtemp overwrites the XXXXXX in this buffer, so afterwards pattern holds the created
    // folder's name.
    char pattern[] = "/tmp/vk-rewrite-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    // /proc/self/exe resolves to this program's own path, which is re-executed for the measured
    // runs; this ties the bench to Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    struct Input {
        const char* label;
        std::string path;
    };
    const Input inputs[] = {{"big", (dir / "big.pdf").string()},
                            {"many", (dir / "many.pdf").string()}};
    makeBig(inputs[0].path, megabytes);
    makeMany(inputs[1].path, objects);

    std::printf("%-6s %12s  %-14s %9s %10s %6s\n", "input", "bytes", "program", "seconds",
                "peak MB", "exit");
    // For each input, our rewrite and qpdf write separate outputs in the same folder. Peak memory
    // is shown as peakKb / 1024, in MB.
    for (const auto& input : inputs) {
        const auto bytes = fs::file_size(input.path);
        const std::string ours = (dir / (std::string(input.label) + "-ours.pdf")).string();
        const std::string theirs = (dir / (std::string(input.label) + "-qpdf.pdf")).string();
        const MeasuredRun a = runMeasured({self, "--child", input.path, ours});
        std::printf("%-6s %12ju  %-14s %9.3f %10.1f %6d\n", input.label,
                    static_cast<uintmax_t>(bytes), "vellumkeep", a.seconds, a.peakKb / 1024.0,
                    a.status);
        const MeasuredRun b = runMeasured({"/usr/bin/qpdf", input.path, theirs});
        std::printf("%-6s %12ju  %-14s %9.3f %10.1f %6d\n", input.label,
                    static_cast<uintmax_t>(bytes), "qpdf", b.seconds, b.peakKb / 1024.0, b.status);
        // Flushing after each input shows rows as they finish, even when output is piped.
        std::fflush(stdout);
    }
    // With --keep, the generated inputs and both rewritten outputs stay behind for inspection.
    if (keep)
        std::printf("files kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
