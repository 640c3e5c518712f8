// pdfinspect: opens a PDF with the library and prints what the reader found: version,
// cross-reference sections, objects, pages (size, corner, rotation), encryption, signature.
//
//   pdfinspect [--trace] [--sizes] file.pdf ...
//   pdfinspect --rewrite in.pdf out.pdf
//
// --trace prints the reader's trace lines (recoveries, skipped objects) to standard error.
// --sizes prints only "file<TAB>pages<TAB>sizes" in the form of corpus_expected.tsv.
// --rewrite opens in.pdf through the document facade and saves it to out.pdf as a complete
// new file (renumbered objects, one flat page tree), as a save does for a document that was
// never signed.
// Exit status: 0 when every file opened (and the rewrite was saved), 1 otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/pdf.h"
#include "platform/text.h"

using namespace pdflib;

namespace {

// Returns the page as "width x height @ x,y / rotation", for example "612x792@0,0/90". If the
// rotation cannot be read, the page is shown with rotation 0 rather than failing the whole file.
std::string pageText(PageDict* page) {
    try {
        page->readRotation();
    } catch (const Ex&) {
        page->rotate = 0;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d@%d,%d/%d", page->width, page->height, page->x, page->y,
                  page->rotate);
    return text;
}

// Collapses only adjacent equal strings, so {"a","a","b","a"} gives "a*2 b a". An empty list gives
// "-", which keeps the --sizes column from being blank.
std::string runLength(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size();) {
        size_t j = i;
        while (j < items.size() && items[j] == items[i])
            ++j;
        if (!out.empty())
            out += ' ';
        out += items[i];
        if (j - i > 1)
            out += "*" + std::to_string(j - i);
        i = j;
    }
    return out.empty() ? "-" : out;
}

// Returns 1 when the file cannot be read, when an Ex is thrown while opening or inspecting, or
// when the reader reports status 2. Returns 0 otherwise, including for encrypted files that need a
// password.
int inspect(const char* path, bool sizesOnly) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", path);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // The byte count is taken here because the vector is moved into PdfMem on the next statement
    // and is empty afterwards.
    const size_t size = bytes.size();
    try {
        int status = 0;
        PdfMem doc(std::move(bytes), &status);
        std::vector<std::string> sizes;
        // The sizes are built once, before the mode split, so that sizes[i] lines up with
        // doc.pages[i] in the per-page listing further down.
        for (PageDict* page : doc.pages)
            sizes.push_back(pageText(page));
        if (sizesOnly) {
            // This line is written even when status is 2, so every input file gets a row; the page
            // count is then reported as whatever doc.pages holds.
            std::printf("%s\t%zu\t%s\n", path, doc.pages.count(), runLength(sizes).c_str());
            return status == 2 ? 1 : 0;
        }
        std::printf("file: %s (%zu bytes)\n", path, size);
        // Status 2 is checked only after the file line is printed, so a file that yields nothing
        // still names itself before the reason.
        if (status == 2) {
            std::printf("status: no cross-reference data, no objects and no %%PDF- header found\n");
            return 1;
        }
        std::printf("version: %.1f%s\n", doc.pdfVersion,
                    doc.createdByUs ? " (written by this library)" : "");
        if (doc.imageBase())
            std::printf("header at offset %lld\n", static_cast<long long>(doc.imageBase()));
        // The conditional picks which flag to set by reference: a table section sets table, and
        // any other kind sets stream.
        bool table = false, stream = false;
        for (const auto& s : doc.sections)
            (s.kind == PdfMem::XrefSection::Kind::Table ? table : stream) = true;
        // A rebuilt cross-reference takes precedence over the section kinds. For example, with one
        // table and one stream section and no rebuild, this prints "tables and streams".
        const char* kind = doc.reconstructed ? "rebuilt from object headers"
                           : table && stream ? "tables and streams"
                           : table           ? "table"
                           : stream          ? "stream"
                                             : "none";
        std::printf("xref: %s, startxref %lld, %zu section(s)\n", kind,
                    static_cast<long long>(doc.startxrefOffset), doc.sections.size());
        for (const auto& s : doc.sections)
            std::printf("  %-6s at %lld, %d entries\n",
                        s.kind == PdfMem::XrefSection::Kind::Table ? "table" : "stream",
                        static_cast<long long>(s.offset), s.entries);
        int loaded = 0, streams = 0;
        // Counting starts at object number 1, so entry 0 is never counted. Numbers for which
        // getObject returns null are left out of loaded.
        for (int n = 1; n < doc.objects->count(); ++n)
            if (PdfObject* o = doc.objects->getObject(n)) {
                ++loaded;
                streams += o->isStream();
            }
        std::printf("objects: %d loaded (%d streams), %d index entries, %d skipped\n", loaded,
                    streams, doc.xref.count(), doc.skippedObjects);
        std::printf("trailer: /Root %d, /Info %d, /Encrypt %d, /ID %s\n", doc.rootObjNum,
                    doc.infoObjNum, doc.encryptObjNum, doc.hasFileId ? "yes" : "no");
        // Returning 0 here means a password-protected file counts as opened. Only the lines
        // printed above are shown for it.
        if (doc.needsPassword) {
            std::printf("encryption: yes, a user password is needed (objects not loaded)\n");
            return 0;
        }
        std::printf("encryption: %s\n",
                    doc.decryptor ? "yes (opened with the empty password)" : "none");
        std::printf("signed: %s\n", doc.hasSignedSignatureField() ? "yes" : "no");
        std::printf("pages: %zu\n", doc.pages.count());
        for (size_t i = 0; i < doc.pages.count(); ++i)
            std::printf("  page %zu (object %d): %s\n", i + 1, doc.pages[i]->objNum,
                        sizes[i].c_str());
        return 0;
    } catch (const Ex& e) {
        // Any Ex thrown while opening or inspecting lands here, so one bad file does not stop the
        // others.
        std::printf("%s: cannot open: %s", path, e.text().c_str());
        return 1;
    }
}

} // namespace

// Paths arrive as UTF-8 and are converted to UTF-16 for the Pdf facade. forceRewrite asks save to
// write a complete new file.
int rewrite(const char* in, const char* out) {
    Pdf pdf;
    if (!pdf.open(platform::utf8ToUtf16(in))) {
        std::fprintf(stderr, "%s: cannot open (code %d) %s\n", in, pdf.errorCode(),
                     platform::utf16ToUtf8(pdf.lastError()).c_str());
        return 1;
    }
    if (!pdf.save(platform::utf8ToUtf16(out), /*forceRewrite=*/true)) {
        std::fprintf(stderr, "%s: cannot save: %s\n", out,
                     platform::utf16ToUtf8(pdf.lastError()).c_str());
        return 1;
    }
    std::printf("%s: rewritten to %s\n", in, out);
    return 0;
}

int main(int argc, char** argv) {
    // --rewrite is recognised only as the first argument; anywhere later it would be taken as a
    // file name. Usage errors exit with 2, which is distinct from the 1 used for failed files.
    if (argc >= 2 && std::strcmp(argv[1], "--rewrite") == 0) {
        if (argc != 4) {
            std::fprintf(stderr, "usage: pdfinspect --rewrite in.pdf out.pdf\n");
            return 2;
        }
        return rewrite(argv[2], argv[3]);
    }
    bool traceOn = false, sizesOnly = false;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0)
            traceOn = true;
        else if (std::strcmp(argv[i], "--sizes") == 0)
            sizesOnly = true;
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: pdfinspect [--trace] [--sizes] file.pdf ...\n"
                             "       pdfinspect --rewrite in.pdf out.pdf\n");
        return 2;
    }
    // The sink is installed before any file is opened so that trace lines from every open reach
    // standard error. A newline is added only when the line lacks one.
    if (traceOn)
        setTraceSink([](const std::string& line) {
            std::fprintf(stderr, "trace: %s%s", line.c_str(),
                         !line.empty() && line.back() == '\n' ? "" : "\n");
        });
    int rc = 0;
    // The results are ORed, so one failing file makes the exit status 1 while every remaining file
    // is still inspected.
    for (const char* f : files)
        rc |= inspect(f, sizesOnly);
    return rc;
}
