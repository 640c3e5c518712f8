// Page trees that yield no page: the reader takes the page objects themselves, in object
// number order, with what their parent chain still gives; the rewritten file has a sound
// page tree that qpdf reads with the same pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfwriter.h"
#include "support/cryptotest.h"
#include "support/process.h"

using namespace pdflib;

namespace {

std::vector<std::string> pageTexts(PdfMem& doc) {
    std::vector<std::string> out;
    for (PageDict* page : doc.pages) {
        page->readRotation();
        char text[96];
        std::snprintf(text, sizeof text, "%dx%d@%d,%d/%d", page->width, page->height, page->x,
                      page->y, page->rotate);
        out.push_back(text);
    }
    return out;
}

} // namespace

TEST(PageScan, BrokenTreesGiveThePageObjects) {
    const struct {
        const char* file;
        std::vector<std::string> pages;
        bool scanned;
    } cases[] = {
        // Object 3 inherits the root's box; object 6 (an annotation with /Parent and
        // /Contents) is no page.
        {"scan_kids_missing.pdf", {"595x842@0,0/0", "300x400@0,0/90"}, true},
        {"scan_pages_type_damaged.pdf", {"595x842@0,0/0", "300x400@0,0/90", "100x200@0,0/0"}, true},
        {"scan_cycle.pdf", {"595x842@0,0/0", "300x400@0,0/90"}, true},
        {"scan_no_pages_entry.pdf", {"595x842@0,0/0", "300x400@0,0/90"}, true},
        // No page object anywhere: the kids that name nothing stand in as empty pages.
        {"scan_no_page_left.pdf", {"595x842@0,0/0", "595x842@0,0/0"}, false},
        // A /Count that lies does not matter: the kids are walked in tree order.
        {"scan_count_zero.pdf", {"300x400@0,0/90", "595x842@0,0/0"}, false},
    };
    const std::filesystem::path dir = std::filesystem::path(VK_BINARY_DIR) / "pagescan";
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> lines;
        ScopedTraceSink sink([&lines](const std::string& line) { lines.push_back(line); });
        PdfMem doc(vktest::readFileBytes(std::string(VK_TEST_DATA_DIR) + "/reader/" + c.file));
        EXPECT_EQ(pageTexts(doc), c.pages);
        bool traced = false;
        for (const auto& line : lines)
            traced = traced || line.find("recovered by scanning") != std::string::npos;
        EXPECT_EQ(traced, c.scanned);

        // Rewritten, the file has a page tree of its own: qpdf counts the same pages.
        PdfWriter writer(doc);
        MemBuffer out;
        ASSERT_TRUE(writer.write(out, false));
        const std::string path = (dir / c.file).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(out.data(), 1, static_cast<size_t>(out.size()), f);
        std::fclose(f);
        const auto npages = vktest::runProcess({"/usr/bin/qpdf", "--show-npages", path});
        EXPECT_EQ(npages.exitCode, 0) << npages.err;
        EXPECT_EQ(npages.out, std::to_string(c.pages.size()) + "\n");
        PdfMem again(vktest::readFileBytes(path));
        EXPECT_EQ(pageTexts(again), c.pages);
    }
}
