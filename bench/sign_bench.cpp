// Wall time, peak memory and output size of the real VellumkeepSign program signing generated
// documents, beside the I/O floor (read + SHA-256 + write), qpdf, and two other signers when
// they are installed (poppler's pdfsig, PoDoFo's podofosign), all in one run.
//
// Inputs, generated into a temporary folder at start (removed at the end unless --keep):
//   small       one text page (about 8 KB)
//   pages400    400 text pages (about 0.7 MB)
//   big         about 100 MB: pages, each with a 2 MB uncompressed grey image
//   many150k    150,000 small objects (pages with a content stream and 98 annotations each)
//   objstm150k  many150k with its objects packed into object streams (qpdf)
//   broken      many150k with its cross-reference table blanked out
//   many20k, many75k, many300k   the growth series beside many150k
//   links30k    30,000 pages, each with one line of text and one link annotation (as a
//               document printer writes them)
//   objstm30k   links30k with its objects packed into object streams (qpdf)
//   links3k, links300k   the growth series in pages beside links30k (our signer only: plain
//               and /incremental y)
// The signer's self-signed certificate is trusted through a hashed folder (SSL_CERT_DIR), as
// a system store would trust a root; our signer runs with SSL_CERT_FILE unset and, for the
// small inputs, also set to the system bundle; for those, our signer also runs with the root
// trusted nowhere (an empty hashed folder), with SSL_CERT_FILE set to the system bundle and
// unset. Each input is signed on a fresh copy; the
// first run after the settings are wiped also measures the signature size with a trial
// signature, so it is reported apart from the warm runs (median of --runs). The other
// signers use the same certificate and key.
//
// Besides the plain signature, each input is signed with a visible 200 x 100 box showing every
// text line, and with /incremental y (the original bytes kept, the update appended).
//
// Usage: sign_bench [--bin PATH] [--runs N] [--mb N] [--objects N] [--only LABEL[,LABEL...]]
//                   [--keep] [--no-growth]
// (--objects changes the size of many150k, objstm150k and broken, for profiling on smaller
// inputs). Peak memory is the child's ru_maxrss from wait4. This process stays small (files
// are generated straight to disk) so that the figure is the child's own.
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

using vkbench::PdfGenerator;
using vkbench::refs;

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

// Pages of running text in one standard font, uncompressed: about 7.5 KB for one page and
// 1.7 KB a page for longer documents.
void makeText(const std::string& path, int pageCount) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int root = g.reserve();
    std::vector<int> parents;
    for (int i = 0; i < (pageCount + 99) / 100; ++i)
        parents.push_back(g.reserve());
    const int lines = pageCount == 1 ? 90 : 20;
    std::vector<int> pages;
    for (int p = 0; p < pageCount; ++p) {
        std::string ops = "BT /F1 9 Tf 11 TL 56 760 Td\n";
        for (int l = 0; l < lines; ++l)
            ops += "(Line " + std::to_string(l + 1) + " of page " + std::to_string(p + 1) +
                   ": the quick brown fox jumps over the lazy dog) '\n";
        ops += "ET\n";
        const int content = g.reserve();
        g.stream(content, "", ops.data(), ops.size());
        const int page = g.reserve();
        g.object(page, "<< /Type /Page /Parent " +
                           std::to_string(parents[static_cast<size_t>(p / 100)]) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                           " 0 R" + kFont + " >> >>");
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

// Pages of one text line and one link annotation each, under a two-level page tree.
void makeLinked(const std::string& path, int pageCount) {
    PdfGenerator g(path);
    const int catalog = g.reserve();
    const int root = g.reserve();
    std::vector<int> parents;
    for (int i = 0; i < (pageCount + 99) / 100; ++i)
        parents.push_back(g.reserve());
    const int font = g.reserve();
    g.object(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::vector<int> pages;
    for (int p = 0; p < pageCount; ++p) {
        const int page = g.reserve();
        const int content = g.reserve();
        const int link = g.reserve();
        const std::string n = std::to_string(p + 1);
        const std::string ops =
            "BT /F1 12 Tf 72 720 Td (Page " + n + ": see the link below) Tj ET\n";
        g.stream(content, "", ops.data(), ops.size());
        g.object(link, "<< /Type /Annot /Subtype /Link /Rect [72 690 300 705] /Border [0 0 0] "
                       "/A << /S /URI /URI (https://example.org/page/" +
                           n + ") >> >>");
        g.object(page,
                 "<< /Type /Page /Parent " + std::to_string(parents[static_cast<size_t>(p / 100)]) +
                     " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                     " 0 R /Annots [" + std::to_string(link) + " 0 R] /Resources << /Font << /F1 " +
                     std::to_string(font) + " 0 R >> >> >>");
        pages.push_back(page);
    }
    pageTree(g, root, pages, parents);
    g.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
    g.finish(catalog);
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

// Children run with their standard error silenced: the table is the output.
using Run = vkbench::MeasuredRun;
Run runMeasured(const std::vector<std::string>& argv, const std::string& stdoutFile,
                const std::vector<std::string>& env = {}) {
    return vkbench::runMeasured(argv, stdoutFile, env, true);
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

struct Input {
    std::string label;
    std::string path;
    int objects = 0; // for the growth series in objects, 0 otherwise
    int pages = 0;   // for the growth series in pages, 0 otherwise
    // Only our signer's plain and /incremental y runs (the ends of the page series).
    bool growthOnly = false;
};

// One signer's figures on one input: median wall time of the warm runs, highest peak memory,
// size of the last output.
struct Figures {
    bool ran = false;
    double seconds = 0;
    double peakMb = 0;
    double outMb = 0;
    std::string result = "ok";
};

std::string ms(const Figures& f) {
    if (!f.ran)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ms%s", f.seconds * 1000,
                  f.result == "ok" ? "" : " (failed)");
    return text;
}

bool executable(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string bin;
    int runs = 5;
    int megabytes = 100;
    int objects = 150000;
    bool keep = false;
    bool growth = true;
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
        else if (std::strcmp(argv[i], "--no-growth") == 0)
            growth = false;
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

    // A self-signed signer (no revocation data to fetch) that a hashed folder (the system
    // store's form) trusts.
    const std::string d = dir.string();
    const std::string crt = (home / "store/My/bench.crt").string();
    const std::string key = (home / "store/My/bench.key").string();
    const fs::path roots = dir / "roots";
    fs::create_directories(roots);
    if (!run("openssl req -x509 -newkey rsa:2048 -nodes -days 730 -sha256 "
             "-subj '/CN=Vellumkeep Bench Signer/O=Vellumkeep Bench' "
             "-addext 'keyUsage=critical,digitalSignature,nonRepudiation' -keyout '" +
             key + "' -out '" + crt + "' 2>/dev/null") ||
        !run("cp '" + crt + "' '" + roots.string() + "/root.pem' && openssl rehash '" +
             roots.string() + "' 2>/dev/null")) {
        std::fprintf(stderr, "making the bench certificates failed\n");
        return 1;
    }
    const std::string thumbprint =
        shell("openssl x509 -in '" + crt + "' -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'");
    const std::vector<std::string> ourEnv = {"SSL_CERT_DIR=" + roots.string(), "SSL_CERT_FILE"};
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    const bool haveBundle = fs::exists(bundle);
    const std::vector<std::string> bundleEnv = {"SSL_CERT_DIR=" + roots.string(),
                                                "SSL_CERT_FILE=" + bundle};
    // The root trusted nowhere: an empty hashed folder, the bundle named or not.
    const fs::path noRoots = dir / "noroots";
    fs::create_directories(noRoots);
    const std::vector<std::string> untrustedBundleEnv = {"SSL_CERT_DIR=" + noRoots.string(),
                                                         "SSL_CERT_FILE=" + bundle};
    const std::vector<std::string> untrustedEnv = {"SSL_CERT_DIR=" + noRoots.string(),
                                                   "SSL_CERT_FILE"};

    // The other signers, with the same certificate and key.
    const bool havePdfsig =
        executable("pdfsig") && executable("certutil") && executable("pk12util") &&
        run("mkdir -p '" + d + "/nss' && certutil -N -d 'sql:" + d +
            "/nss' --empty-password >/dev/null 2>&1 && openssl pkcs12 -export -inkey '" + key +
            "' -in '" + crt + "' -name bench -passout pass: -out '" + d +
            "/bench.p12' 2>/dev/null && pk12util -i '" + d + "/bench.p12' -d 'sql:" + d +
            "/nss' -W '' >/dev/null 2>&1");
    const bool havePodofo = executable("podofosign");

    std::vector<Input> inputs;
    // --only takes one label or several separated by commas.
    auto wanted = [&](const char* label) {
        return only.empty() ||
               ("," + only + ",").find("," + std::string(label) + ",") != std::string::npos;
    };
    const auto genStart = std::chrono::steady_clock::now();
    if (wanted("small")) {
        inputs.push_back({"small", d + "/small.pdf"});
        makeText(inputs.back().path, 1);
    }
    if (wanted("pages400")) {
        inputs.push_back({"pages400", d + "/pages400.pdf"});
        makeText(inputs.back().path, 400);
    }
    if (wanted("big")) {
        inputs.push_back({"big", d + "/big.pdf"});
        makeBig(inputs.back().path, megabytes);
    }
    if (wanted("many150k") || wanted("broken") || wanted("objstm150k")) {
        const std::string many = d + "/many150k.pdf";
        const long xref = makeMany(many, objects);
        if (wanted("many150k"))
            inputs.push_back({"many150k", many, objects});
        if (wanted("objstm150k")) {
            inputs.push_back({"objstm150k", d + "/objstm150k.pdf"});
            if (!run("qpdf --object-streams=generate '" + many + "' '" + inputs.back().path + "'"))
                inputs.pop_back();
        }
        if (wanted("broken")) {
            inputs.push_back({"broken", d + "/broken.pdf"});
            makeBroken(many, inputs.back().path, xref);
        }
    }
    if (wanted("links30k") || wanted("objstm30k")) {
        const std::string links = d + "/links30k.pdf";
        makeLinked(links, 30000);
        if (wanted("links30k"))
            inputs.push_back({"links30k", links, 0, 30000});
        if (wanted("objstm30k")) {
            inputs.push_back({"objstm30k", d + "/objstm30k.pdf"});
            if (!run("qpdf --object-streams=generate '" + links + "' '" + inputs.back().path + "'"))
                inputs.pop_back();
        }
    }
    if (growth) {
        for (const int count : {20000, 75000, 300000}) {
            const std::string label = "many" + std::to_string(count / 1000) + "k";
            if (!wanted(label.c_str()))
                continue;
            inputs.push_back({label, d + "/" + label + ".pdf", count});
            makeMany(inputs.back().path, count);
        }
        for (const int count : {3000, 300000}) {
            const std::string label = "links" + std::to_string(count / 1000) + "k";
            if (!wanted(label.c_str()))
                continue;
            inputs.push_back({label, d + "/" + label + ".pdf", 0, count, true});
            makeLinked(inputs.back().path, count);
        }
    }
    std::printf("generated %zu inputs in %.1f s under %s; %d warm runs each; signer %s\n",
                inputs.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - genStart).count(),
                dir.c_str(), runs, bin.c_str());
    std::printf("%-10s %8s %9s  %-26s %9s %9s %9s  %s\n", "input", "MB", "budgetMB", "what",
                "seconds", "peakMB", "outMB", "result");

    const std::string work = d + "/work.pdf";
    const std::string signedOut = d + "/signed.pdf";
    const std::string out = d + "/stdout.txt";
    int failures = 0;
    struct Summary {
        std::string label;
        double mb = 0;
        int objects = 0;
        int pages = 0;
        double floor = 0;
        Figures ours, oursBundle, untrustedBundle, untrusted, pdfsig, podofo, incremental;
    };
    std::vector<Summary> summaries;
    for (const auto& input : inputs) {
        const double mb = static_cast<double>(fs::file_size(input.path)) / (1024.0 * 1024.0);
        const double budget = 3 * mb + 50;
        auto row = [&](const std::string& what, double seconds, double peak, double outMb,
                       const std::string& result) {
            std::printf(
                "%-10s %8.2f %9.1f  %-26s %9.4f %9s %9s  %s\n", input.label.c_str(), mb, budget,
                what.c_str(), seconds, peak < 0 ? "-" : std::to_string(peak).substr(0, 6).c_str(),
                outMb < 0 ? "-" : std::to_string(outMb).substr(0, 6).c_str(), result.c_str());
            std::fflush(stdout);
        };
        Summary summary;
        summary.label = input.label;
        summary.mb = mb;
        summary.objects = input.objects;
        summary.pages = input.pages;

        std::vector<double> rhw, qpdf;
        double qpdfPeak = 0;
        for (int i = 0; i < runs; ++i) {
            fs::remove(work);
            rhw.push_back(readHashWrite(input.path, work));
            fs::remove(work);
            if (input.growthOnly)
                continue;
            const Run q = runMeasured({"qpdf", input.path, work}, out);
            qpdf.push_back(q.seconds);
            qpdfPeak = std::max(qpdfPeak, q.peakMb());
        }
        summary.floor = median(rhw);
        row("read+sha256+write", summary.floor, -1, -1, "");
        if (!input.growthOnly)
            row("qpdf in out", median(qpdf), qpdfPeak, -1, "");

        // Our signer signs the file in place.
        auto sign = [&](const std::string& what, int count, const std::vector<std::string>& env,
                        const std::vector<std::string>& extra = {}) {
            std::vector<double> times;
            Figures f;
            f.ran = true;
            for (int i = 0; i < count; ++i) {
                fs::copy_file(input.path, work, fs::copy_options::overwrite_existing);
                std::vector<std::string> argv = {bin, "/f", work, "/sha1", thumbprint};
                argv.insert(argv.end(), extra.begin(), extra.end());
                const Run r = runMeasured(argv, out, env);
                times.push_back(r.seconds);
                f.peakMb = std::max(f.peakMb, r.peakMb());
                const std::string said = firstLine(out);
                if (r.status != 0 || said != "Success")
                    f.result = "exit " + std::to_string(r.status) + ": " + said;
            }
            f.seconds = median(times);
            f.outMb = static_cast<double>(fs::file_size(work)) / (1024.0 * 1024.0);
            const bool ok = f.result == "ok";
            failures += ok ? 0 : 1;
            row(what, f.seconds, f.peakMb, f.outMb,
                (ok ? "Success" : f.result) +
                    (ok && f.peakMb > budget ? "  OVER MEMORY BUDGET" : ""));
            return f;
        };
        fs::remove_all(home / "registry"); // forget the measured signature size
        sign("VellumkeepSign first", 1, ourEnv);
        summary.ours = sign("VellumkeepSign warm", runs, ourEnv);
        if (haveBundle && mb < 5)
            summary.oursBundle = sign("VellumkeepSign SSL_CERT_FILE", runs, bundleEnv);
        if (mb < 1) {
            if (haveBundle)
                summary.untrustedBundle =
                    sign("VellumkeepSign untrusted, FILE", runs, untrustedBundleEnv);
            summary.untrusted = sign("VellumkeepSign untrusted", runs, untrustedEnv);
        }
        if (input.growthOnly) {
            summary.incremental =
                sign("VellumkeepSign /incremental y", runs, ourEnv, {"/incremental", "y"});
            summaries.push_back(summary);
            continue;
        }
        // A 200 x 100 box with every text line (text layout, embedded font subset).
        sign("VellumkeepSign visible", runs, ourEnv,
             {"/width", "200", "/height", "100", "/show-cert-name", "y", "/show-dist-name", "y",
              "/show-reason", "y", "/reason", "Approved", "/show-location", "y", "/location", "Lab",
              "/show-date-time", "y"});
        // An incremental update keeps the original bytes: the run is about reading, hashing
        // and writing the file once.
        summary.incremental =
            sign("VellumkeepSign /incremental y", runs, ourEnv, {"/incremental", "y"});

        // Other signers write a new file.
        auto other = [&](const std::string& what, const std::vector<std::string>& argv) {
            std::vector<double> times;
            Figures f;
            f.ran = true;
            for (int i = 0; i < runs; ++i) {
                fs::remove(signedOut);
                const Run r = runMeasured(argv, out);
                times.push_back(r.seconds);
                f.peakMb = std::max(f.peakMb, r.peakMb());
                if (r.status != 0 || !fs::exists(signedOut))
                    f.result = "exit " + std::to_string(r.status);
            }
            f.seconds = median(times);
            f.outMb = fs::exists(signedOut)
                          ? static_cast<double>(fs::file_size(signedOut)) / (1024.0 * 1024.0)
                          : 0;
            row(what, f.seconds, f.peakMb, f.outMb, f.result);
            return f;
        };
        if (havePdfsig)
            summary.pdfsig =
                other("pdfsig -add-signature", {"pdfsig", input.path, signedOut, "-add-signature",
                                                "-nssdir", "sql:" + d + "/nss", "-nick", "bench"});
        if (havePodofo)
            summary.podofo = other("podofosign", {"podofosign", "-in", input.path, "-out",
                                                  signedOut, "-cert", crt, "-pkey", key});
        summaries.push_back(summary);
    }

    std::printf("\n| input | ours | ours, SSL_CERT_FILE set | ours, root untrusted, "
                "SSL_CERT_FILE set | ours, root untrusted, unset | ours, /incremental y (peak) | "
                "pdfsig | podofosign | floor | our peak memory (budget) | our output |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& s : summaries) {
        std::printf("| %s, %.2f MB | %s | %s | %s | %s | %s (%.0f MB) | %s | %s | %.1f ms | %.0f "
                    "MB (%.0f MB) | %.2f MB (%.2f x) |\n",
                    s.label.c_str(), s.mb, ms(s.ours).c_str(), ms(s.oursBundle).c_str(),
                    ms(s.untrustedBundle).c_str(), ms(s.untrusted).c_str(),
                    ms(s.incremental).c_str(), s.incremental.peakMb, ms(s.pdfsig).c_str(),
                    ms(s.podofo).c_str(), s.floor * 1000, s.ours.peakMb, 3 * s.mb + 50,
                    s.ours.outMb, s.mb > 0 ? s.ours.outMb / s.mb : 0);
    }
    std::printf("\ngrowth (ours, warm):\n| objects | ms | ms per 1000 objects | peak MB | "
                "MB per 1000 objects |\n|---|---|---|---|---|\n");
    std::vector<const Summary*> series;
    for (const auto& s : summaries)
        if (s.objects > 0)
            series.push_back(&s);
    std::sort(series.begin(), series.end(),
              [](const Summary* a, const Summary* b) { return a->objects < b->objects; });
    for (const Summary* s : series)
        std::printf("| %d | %.0f | %.2f | %.0f | %.3f |\n", s->objects, s->ours.seconds * 1000,
                    s->ours.seconds * 1e6 / s->objects, s->ours.peakMb,
                    s->ours.peakMb * 1000 / s->objects);

    std::printf("\ngrowth in pages (ours, warm; links3k, links30k, links300k):\n| pages | MB | "
                "rewrite ms | us per page | peak MB (budget) | /incremental y ms | peak MB |\n"
                "|---|---|---|---|---|---|---|\n");
    std::vector<const Summary*> pageSeries;
    for (const auto& s : summaries)
        if (s.pages > 0)
            pageSeries.push_back(&s);
    std::sort(pageSeries.begin(), pageSeries.end(),
              [](const Summary* a, const Summary* b) { return a->pages < b->pages; });
    for (const Summary* s : pageSeries)
        std::printf("| %d | %.1f | %.0f | %.1f | %.0f (%.0f) | %.0f | %.0f |\n", s->pages, s->mb,
                    s->ours.seconds * 1000, s->ours.seconds * 1e6 / s->pages, s->ours.peakMb,
                    3 * s->mb + 50, s->incremental.seconds * 1000, s->incremental.peakMb);

    fs::remove(work);
    fs::remove(signedOut);
    if (keep)
        std::printf("files kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
