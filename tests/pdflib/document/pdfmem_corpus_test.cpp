// Opens every file of the real-PDF corpus and compares the page list with the table that
// tools/corpus_expected.py made from qpdf (tests/data/reader/corpus_expected.tsv).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "support/corpus.h"
#include "support/cryptotest.h"

using namespace pdflib;

namespace {

// Holds one corpus file's row from the expected-results table; for files that are not ok, the page
// count and size list stay empty.
struct Expected {
    std::string status; // ok, password, unopenable
    int pages = 0;
    std::vector<std::string> sizes; // one per page: WxH@X,Y/R
};

// Splits on every separator, so "a\t\tb" gives "a", "", "b", but a trailing separator adds no
// empty field and an empty line gives no fields.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, sep))
        out.push_back(field);
    return out;
}

std::map<std::string, Expected> readExpected() {
    std::map<std::string, Expected> table;
    std::ifstream in(std::string(VK_TEST_DATA_DIR) + "/reader/corpus_expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto f = split(line, '\t');
        // Rows with fewer than four tab-separated fields are dropped without notice.
        if (f.size() < 4)
            continue;
        Expected e;
        e.status = f[1];
        // A "-" page count means none, since password and unopenable rows carry no pages.
        e.pages = f[2] == "-" ? 0 : std::stoi(f[2]);
        if (f[3] != "-") {
            // Each space-separated run is a page text, optionally followed by "*N" for N repeats:
            // "595x842@0,0/0*3" adds that text three times, while a run without a star is taken
            // whole once.
            for (const std::string& run : split(f[3], ' ')) {
                const auto star = run.find('*');
                const int times = star == std::string::npos ? 1 : std::stoi(run.substr(star + 1));
                for (int i = 0; i < times; ++i)
                    e.sizes.push_back(run.substr(0, star));
            }
        }
        // A file name that appears twice keeps its last row.
        table[f[0]] = e;
    }
    return table;
}

// MANIFEST.tsv rows: file name -> encryption column.
std::vector<std::pair<std::string, std::string>> readManifest() {
    std::vector<std::pair<std::string, std::string>> rows;
    // Rows with seven or fewer columns are skipped; column 0 is the file name and column 7 the
    // encryption.
    for (const auto& row : vktest::corpusRows())
        if (row.columns.size() > 7)
            rows.emplace_back(row.columns[0], row.columns[7]);
    return rows;
}

// Formats a page the same way as the expected table, after reading its rotation so the /R part is
// current.
std::string pageText(PageDict* page) {
    page->readRotation();
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d@%d,%d/%d", page->width, page->height, page->x, page->y,
                  page->rotate);
    return text;
}

// Files where we find pages that qpdf does not, with the reason.
const std::map<std::string, std::vector<std::string>> kKnownDifferences = {
    // The trailer's /Root names an object that is not a catalog; qpdf stops there, we take
    // the file's /Type /Catalog object and reach its one page.
    {"damaged/pdfjs_issue9418.pdf", {"3024x2304@0,0/0"}},
};

} // namespace

TEST(PdfMemCorpus, EveryFileQpdfOpensOpensWithTheSamePages) {
    const std::string corpus = VK_CORPUS_DIR;
    if (corpus.empty())
        GTEST_SKIP() << "no corpus";
    const auto expected = readExpected();
    // An empty table means the expected-results file was missing or held no usable rows, so the
    // loop below would compare nothing.
    ASSERT_FALSE(expected.empty()) << "corpus_expected.tsv missing";
    std::vector<std::string> waiting;
    int compared = 0;
    // The manifest drives the loop, so a manifest file without an expected row fails the test at
    // once and stops the remaining files.
    for (const auto& [file, encryption] : readManifest()) {
        SCOPED_TRACE(file);
        auto it = expected.find(file);
        ASSERT_NE(it, expected.end())
            << "not in corpus_expected.tsv: regenerate it with tools/corpus_expected.py";
        const Expected& want = it->second;
        std::vector<uint8_t> bytes = vktest::readFileBytes(std::filesystem::path(corpus) / file);
        // Any encryption column value other than "none" marks the file as encrypted, which decides
        // below whether an unsupported-encryption failure is deferred instead of failed.
        const bool encrypted = encryption != "none";
        try {
            int status = 0;
            PdfMem doc(std::move(bytes), &status);
            // For files expected to be unopenable, returning from the constructor without throwing
            // is enough; neither the status nor the pages are checked.
            if (want.status == "unopenable")
                continue; // anything but a crash or a hang will do
            if (want.status == "password") {
                EXPECT_TRUE(doc.needsPassword);
                continue;
            }
            EXPECT_FALSE(doc.needsPassword);
            EXPECT_EQ(status, 0);
            std::vector<std::string> got;
            for (PageDict* page : doc.pages)
                got.push_back(pageText(page));
            const auto differs = kKnownDifferences.find(file);
            // A known-difference entry replaces the qpdf page list wholesale, not per page.
            EXPECT_EQ(got, differs != kKnownDifferences.end() ? differs->second : want.sizes);
            ++compared;
        } catch (const Ex& e) {
            const std::string message = e.message();
            // Only the exact unsupported-encryption message on a file the manifest marks as
            // encrypted is deferred; any other failure goes on to the checks below.
            if (encrypted && message == "encrypted documents are not supported by this build") {
                waiting.push_back(file);
                continue;
            }
            if (want.status == "unopenable")
                continue;
            ADD_FAILURE() << "open failed: " << e.text();
        }
    }
    std::printf("corpus: %d files compared with qpdf\n", compared);
    if (!waiting.empty()) {
        std::printf("corpus: %zu encrypted files wait for the security handler:\n", waiting.size());
        for (const auto& f : waiting)
            std::printf("  %s\n", f.c_str());
    }
    // Skipped, password, unopenable and deferred files never reach the increment, so this guards
    // against a corpus where almost nothing was really compared.
    EXPECT_GT(compared, 40);
}

// Decrypts a metadata stream and the first page's content stream for each file, checking that both
// decode to readable text.
TEST(PdfMemCorpus, EncryptedStreamsDecodeIncludingCryptFilters) {
    const std::string corpus = VK_CORPUS_DIR;
    if (corpus.empty())
        GTEST_SKIP() << "no corpus";
    // RC4 and AES-128 documents; the last one's XMP uses /Filter /Crypt /Name /Identity
    // with metadata left in clear.
    for (const char* file : {"encrypted/pdfjs_issue17215.pdf", "encrypted/qpdf_V4-aes.pdf",
                             "encrypted/qpdf_metadata-crypt-filter.pdf"}) {
        SCOPED_TRACE(file);
        PdfMem doc(vktest::readFileBytes(std::filesystem::path(corpus) / file));
        // The decryptor must be set, or the streams below would be read as stored.
        ASSERT_TRUE(doc.decryptor);
        PdfObject* meta = doc.getMetadataObject();
        ASSERT_NE(meta, nullptr);
        const MemBuffer& xmp = doc.getDecodedStream(meta->objNum);
        EXPECT_NE(xmp.text().find("<rdf:RDF"), std::string_view::npos) << xmp.text().substr(0, 80);
        // The metadata buffer is released once checked, before the content stream is decoded.
        doc.releaseDecodedStream(meta->objNum);
        // A page's content stream decodes to operators.
        const Tok* contents = doc.pages[0]->value->get("/Contents");
        ASSERT_TRUE(contents && contents->is(TokType::Reference));
        const MemBuffer& ops = doc.getDecodedStream(contents->intValue);
        // Any one of these operator spellings counts as decoded content, so a stream need not
        // contain text.
        EXPECT_TRUE(ops.text().find("BT") != std::string_view::npos ||
                    ops.text().find(" re") != std::string_view::npos ||
                    ops.text().find(" cm") != std::string_view::npos)
            << ops.text().substr(0, 80);
    }
}
