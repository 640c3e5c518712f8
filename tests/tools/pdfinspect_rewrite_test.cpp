// pdfinspect --rewrite: a complete rewrite through the document facade.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// The binary's path in the build tree; the test skips when that file does not exist.
const std::string kTool = std::string(VK_BINARY_DIR) + "/tools/pdfinspect";

// Three objects and a trailer with no xref table or startxref, so the rewritten file must carry a
// cross-reference table of its own.
const char kInput[] = "%PDF-1.5\n"
                      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>\nendobj\n"
                      "trailer\n<< /Root 1 0 R >>\n%%EOF\n"; // no xref: the reader scans

TEST(PdfInspectRewrite, WritesACompleteFileThatQpdfAccepts) {
    if (!fs::exists(kTool))
        GTEST_SKIP() << "pdfinspect not built";
    const vktest::TempDir scratch("vk-inspect");
    const fs::path dir = scratch.path();
    {
        std::ofstream out(dir / "in.pdf", std::ios::binary);
        out << kInput;
    }
    const auto r = vktest::runProcess(
        {kTool, "--rewrite", (dir / "in.pdf").string(), (dir / "out.pdf").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string out = vktest::readFileText(dir / "out.pdf");
    EXPECT_TRUE(out.starts_with("%PDF-1.5\n")) << out;
    // Objects 0 to 3 give four entries: the free head entry and the three objects.
    EXPECT_NE(out.find("\nxref\n0 4\n"), std::string::npos) << out;
    // qpdf is run from a fixed path; exit code 0 means --check found nothing to report.
    const auto check = vktest::runProcess({"/usr/bin/qpdf", "--check", (dir / "out.pdf").string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The input is left alone.
    EXPECT_EQ(vktest::readFileText(dir / "in.pdf"), kInput);

    // A missing input must fail with exit code 1, name the open error, and create no output file.
    const auto missing = vktest::runProcess(
        {kTool, "--rewrite", (dir / "missing.pdf").string(), (dir / "x.pdf").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot open (code 4)"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "x.pdf"));
    // A wrong argument count exits with 2, apart from the 1 of an input that cannot be opened.
    EXPECT_EQ(vktest::runProcess({kTool, "--rewrite", "only-one.pdf"}).exitCode, 2);
    // The folder is removed before scratch goes out of scope.
    fs::remove_all(dir);
}

} // namespace
