// Wall time and peak memory of the real VellumkeepSign program signing generated documents,
// beside the I/O floor (cp; read + SHA-256 + write) and `qpdf in out` on the same files.
//
// Inputs, generated into a temporary folder at start (removed at the end unless --keep):
//   big        about 100 MB: pages, each with a 2 MB uncompressed grey image
//   many150k   150,000 small objects (pages with a content stream and 98 annotations each)
//   many200k   200,000 small objects, same shape
//   broken     many150k with its cross-reference table blanked out
// A self-signed certificate with its key is made with the openssl command line in a temporary
// VELLUMKEEP_HOME store. Each input is signed on a fresh copy; the first run after the
// settings are wiped also measures the signature size with a trial signature, so it is
// reported apart from the warm runs (median of --runs).
//
// Usage: sign_bench [--bin PATH] [--runs N] [--mb N] [--objects N] [--only LABEL] [--keep]
// (--objects changes the size of many150k and broken, for profiling on smaller inputs)
// Peak memory is the child's ru_maxrss from wait4. This process stays small (files are
// generated straight to disk) so that the figure is the child's own.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/benchsupport.h"

namespace fs = std::filesystem;

using vkbench::MeasuredRun;
using vkbench::PdfGenerator;
using vkbench::refs;
using vkbench::runMeasured;

namespace {

// Pages under intermediate /Pages nodes of at most 100 kids each.
void pageTree(PdfGenerator& g, int root, std::vector<int>& pages, std::vector<int>& parents) {
    std::vector<int> nodes;
    for (size_t i = 0; i < pages.size(); i += 100) {
        const size_t end = std::min(pages.size(), i + 100);
        const int node = parents[i / 100];
        g.object(node, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Kids " +
                           refs({pages.begin() + static_cast<long>(i),
                                 pages.begin() + static_cast<long>(end)}) +
                           " /Count " + std::to_string(end - i) + " >>");
        nodes.push_back(node);
    }
    g.object(root, "<< /Type /Pages /Kids " + refs(nodes) + " /Count " +
                       std::to_string(pages.size()) + " >>");
}

const char* const kFont =
    " /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";

void makeBig(const std::string& path, int megabytes) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int root = g.reserve();
    const int pageCount = std::max(1, megabytes / 2);
    std::vector<int> parents;
    for (int i = 0; i < (pageCount + 99) / 100; ++i)
        parents.push_back(g.reserve());
    std::vector<int> pages;
    const int side = 1448; // 1448 x 1448 grey: about 2 MB
    std::vector<unsigned char> pixels(static_cast<size_t>(side) * side);
    uint32_t state = 12345;
    for (int i = 0; i < pageCount; ++i) {
        for (auto& p : pixels) {
            state = state * 1664525u + 1013904223u;
            p = static_cast<unsigned char>(state >> 24);
        }
        const int image = g.reserve();
        g.stream(image,
                 "/Type /XObject /Subtype /Image /Width 1448 /Height 1448 /ColorSpace "
                 "/DeviceGray /BitsPerComponent 8",
                 pixels.data(), pixels.size());
        const int content = g.reserve();
        const std::string ops = "q 500 0 0 500 50 150 cm /Im0 Do Q\nBT /F1 24 Tf 50 700 Td (Page " +
                                std::to_string(i + 1) + ") Tj ET\n";
        g.stream(content, "", ops.data(), ops.size());
        const int page = g.reserve();
        const int parent = parents[static_cast<size_t>(i / 100)];
        g.object(page, "<< /Type /Page /Parent " + std::to_string(parent) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                           " 0 R" + kFont + " /XObject << /Im0 " + std::to_string(image) +
                           " 0 R >> >> >>");
        pages.push_back(page);
    }
    pageTree(g, root, pages, parents);
    g.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
    g.finish(catalog);
}

// Returns the xref offset so that the table can be blanked out afterwards.
long makeMany(const std::string& path, int objects) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int root = g.reserve();
    const int perPage = 100; // page + contents + 98 annotations
    const int pageCount = std::max(1, objects / perPage);
    std::vector<int> parents;
    for (int i = 0; i < (pageCount + 99) / 100; ++i)
        parents.push_back(g.reserve());
    std::vector<int> pages;
    for (int p = 0; p < pageCount; ++p) {
        const int page = g.reserve();
        const int content = g.reserve();
        const std::string ops =
            "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p + 1) + ") Tj ET\n";
        g.stream(content, "", ops.data(), ops.size());
        std::vector<int> annots;
        for (int a = 0; a < perPage - 2; ++a) {
            const int annot = g.reserve();
            const int x = 20 + (a % 14) * 40;
            const int y = 40 + (a / 14) * 90;
            g.object(annot, "<< /Type /Annot /Subtype /Square /Rect [" + std::to_string(x) + " " +
                                std::to_string(y) + " " + std::to_string(x + 30) + " " +
                                std::to_string(y + 30) + "] /C [1 0 0] /P " + std::to_string(page) +
                                " 0 R /Contents (note " + std::to_string(a) + ") >>");
            annots.push_back(annot);
        }
        const int parent = parents[static_cast<size_t>(p / 100)];
        g.object(page, "<< /Type /Page /Parent " + std::to_string(parent) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                           " 0 R /Annots " + refs(annots) + kFont + " >> >>");
        pages.push_back(page);
    }
    pageTree(g, root, pages, parents);
    g.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
    return g.finish(catalog);
}

// Copies `from` and overwrites everything from the xref table up to "startxref" with blanks,
// so that the reader has to rebuild the table by scanning.
void makeBroken(const std::string& from, const std::string& to, long xref) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::ifstream in(from, std::ios::binary);
    in.seekg(xref);
    const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t startxref = tail.find("startxref");
    std::FILE* f = std::fopen(to.c_str(), "r+b");
    if (!f || startxref == std::string::npos) {
        std::fprintf(stderr, "cannot make the broken copy\n");
        std::exit(1);
    }
    std::fseek(f, xref, SEEK_SET);
    const std::string blanks(startxref, ' ');
    std::fwrite(blanks.data(), 1, blanks.size(), f);
    std::fclose(f);
}

// The floor for any program that reads, hashes and rewrites the file: read + SHA-256 + write
// through a 1 MB buffer.
double readHashWrite(const std::string& in, const std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    std::FILE* src = std::fopen(in.c_str(), "rb");
    std::FILE* dst = std::fopen(out.c_str(), "wb");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    size_t got = 0;
    while (src && dst && (got = std::fread(buffer.data(), 1, buffer.size(), src)) > 0) {
        EVP_DigestUpdate(md.get(), buffer.data(), got);
        std::fwrite(buffer.data(), 1, got, dst);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    if (src)
        std::fclose(src);
    if (dst)
        std::fclose(dst);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string shell(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

int main(int argc, char** argv) {
    std::string bin;
    int runs = 5;
    int megabytes = 100;
    int objects = 150000;
    bool keep = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bin") == 0 && i + 1 < argc)
            bin = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
            megabytes = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--objects") == 0 && i + 1 < argc)
            objects = std::max(200, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (argv[i][0] != '-')
            bin = argv[i];
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (bin.empty())
        bin = (self.parent_path().parent_path() / "VellumkeepSign" / "VellumkeepSign").string();
    bin = fs::absolute(bin).string();
    if (!fs::exists(bin)) {
        std::fprintf(stderr, "VellumkeepSign not found at %s (pass --bin PATH)\n", bin.c_str());
        return 1;
    }

    char pattern[] = "/tmp/vk-sign-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path home = dir / "home";
    for (const char* store : {"My", "CA", "Root"})
        fs::create_directories(home / "store" / store);
    ::setenv("VELLUMKEEP_HOME", home.c_str(), 1);
    const std::string crt = (home / "store/My/bench.crt").string();
    const std::string key = (home / "store/My/bench.key").string();
    if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 730 -sha256 "
                     "-subj '/CN=Vellumkeep Bench Signer/O=Vellumkeep Bench' "
                     "-addext 'keyUsage=critical,digitalSignature,nonRepudiation' "
                     "-keyout '" +
                     key + "' -out '" + crt + "' 2>/dev/null")
                        .c_str()) != 0) {
        std::fprintf(stderr, "openssl req failed\n");
        return 1;
    }
    const std::string thumbprint =
        shell("openssl x509 -in '" + crt + "' -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'");

    struct Input {
        std::string label;
        std::string path;
    };
    std::vector<Input> inputs;
    auto wanted = [&](const char* label) { return only.empty() || only == label; };
    const auto genStart = std::chrono::steady_clock::now();
    if (wanted("big")) {
        inputs.push_back({"big", (dir / "big.pdf").string()});
        makeBig(inputs.back().path, megabytes);
    }
    if (wanted("many150k") || wanted("broken")) {
        const std::string many = (dir / "many150k.pdf").string();
        const long xref = makeMany(many, objects);
        if (wanted("many150k"))
            inputs.push_back({"many150k", many});
        if (wanted("broken")) {
            inputs.push_back({"broken", (dir / "broken.pdf").string()});
            makeBroken(many, inputs.back().path, xref);
        }
    }
    if (wanted("many200k")) {
        inputs.push_back({"many200k", (dir / "many200k.pdf").string()});
        makeMany(inputs.back().path, 200000);
    }
    std::printf("generated %zu inputs in %.1f s under %s; %d warm runs each; signer %s\n",
                inputs.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - genStart).count(),
                dir.c_str(), runs, bin.c_str());
    std::printf("%-9s %8s %9s  %-22s %8s %9s  %s\n", "input", "MB", "budgetMB", "what", "seconds",
                "peakMB", "result");

    const std::string work = (dir / "work.pdf").string();
    const std::string out = (dir / "stdout.txt").string();
    int failures = 0;
    for (const auto& input : inputs) {
        const double mb = static_cast<double>(fs::file_size(input.path)) / (1024.0 * 1024.0);
        const double budget = 3 * mb + 50;
        auto row = [&](const char* what, double seconds, double peak, const std::string& result) {
            std::printf("%-9s %8.1f %9.1f  %-22s %8.3f %9s  %s\n", input.label.c_str(), mb, budget,
                        what, seconds, peak < 0 ? "-" : std::to_string(peak).substr(0, 6).c_str(),
                        result.c_str());
            std::fflush(stdout);
        };

        std::vector<double> cp, rhw, qpdf;
        double qpdfPeak = 0;
        for (int i = 0; i < runs; ++i) {
            fs::remove(work);
            cp.push_back(runMeasured({"cp", input.path, work}, out).seconds);
            fs::remove(work);
            rhw.push_back(readHashWrite(input.path, work));
            fs::remove(work);
            const MeasuredRun q = runMeasured({"qpdf", input.path, work}, out);
            qpdf.push_back(q.seconds);
            qpdfPeak = std::max(qpdfPeak, q.peakMb());
        }
        row("cp", median(cp), -1, "");
        row("read+sha256+write", median(rhw), -1, "");
        row("qpdf in out", median(qpdf), qpdfPeak, "");

        auto sign = [&](const char* what, int count) {
            std::vector<double> times;
            double peak = 0;
            std::string result = "Success";
            for (int i = 0; i < count; ++i) {
                fs::copy_file(input.path, work, fs::copy_options::overwrite_existing);
                const MeasuredRun r = runMeasured({bin, "/f", work, "/sha1", thumbprint}, out);
                times.push_back(r.seconds);
                peak = std::max(peak, r.peakMb());
                const std::string said = firstLine(out);
                if (r.status != 0 || said != "Success")
                    result = "exit " + std::to_string(r.status) + ": " + said;
            }
            const bool ok = result == "Success";
            failures += ok ? 0 : 1;
            row(what, median(times), peak,
                result + (ok && peak > budget ? "  OVER MEMORY BUDGET" : ""));
        };
        fs::remove_all(home / "registry"); // forget the measured signature size
        sign("VellumkeepSign first", 1);
        sign("VellumkeepSign warm", runs);
    }
    fs::remove(work);
    if (keep)
        std::printf("files kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
