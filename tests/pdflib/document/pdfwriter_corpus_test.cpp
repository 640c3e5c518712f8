// Rewrites every file of the real-PDF corpus through the facade and checks the result with
// independent tools: qpdf --check must find no error, and the first pages must render to
// the same pixels as the input's (pdftoppm at 20 dpi), unless a row below explains why not.
// Signed files are also saved the default way, which appends an update to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/pdf.h"
#include "platform/text.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using pdflib::Pdf;

namespace {

// Files whose rendering may legitimately differ after a rewrite, and why.
// In each of them poppler cannot render the input at all, and the rewritten file (whose
// cross-reference section and page tree are sound again) renders its pages.
const std::map<std::string, std::string> kExplainedRenderDifferences = {
    {"damaged/pdfjs_issue9418.pdf",
     "xref offsets wrong and a stale first-page trailer: poppler finds no page tree"},
    {"damaged/pdf-lib_missing_xref_trailer_dict.pdf",
     "no trailer dictionary: poppler cannot reconstruct the document"},
    {"pages/pdfium_page_tree_empty_node.pdf",
     "root /Pages lacks /Count: poppler reports 0 pages; the flat tree has a /Count"},
};

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    for (const auto& row : vktest::corpusRows())
        files.push_back(row.columns[0]);
    return files;
}

// The PPM images of the first three pages, in page order.
std::vector<std::string> render(const fs::path& pdf, const fs::path& prefix) {
    const auto r = vktest::runProcess(
        {"/usr/bin/pdftoppm", "-r", "20", "-f", "1", "-l", "3", pdf.string(), prefix.string()});
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(prefix.parent_path()))
        if (entry.path().filename().string().starts_with(prefix.filename().string() + "-"))
            pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> images;
    for (const auto& page : pages)
        images.push_back(vktest::readFileText(page));
    return images;
}

class CorpusRewrite : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (std::string(VK_CORPUS_DIR).empty())
            GTEST_SKIP() << "no corpus";
        scratch.emplace("vk-rewrite");
        dir = scratch->path();
    }

    // Saves `input` to `output` and checks it with qpdf and our own reader.
    void saveAndCheck(const fs::path& input, const fs::path& output, bool rewrite) {
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input.u16string()));
        const int pages = static_cast<int>(pdf.document()->pages.count());
        ASSERT_TRUE(pdf.save(output.u16string(), rewrite))
            << platform::utf16ToUtf8(pdf.lastError());

        const auto check = vktest::runProcess({"/usr/bin/qpdf", "--check", output.string()});
        // 0: no problem; 3: warnings only. 2 means errors.
        EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 3)
            << "qpdf --check exit " << check.exitCode << "\n"
            << check.out << check.err;
        EXPECT_EQ(check.err.find("error"), std::string::npos) << check.err;

        Pdf again;
        ASSERT_TRUE(again.open(output.u16string())) << platform::utf16ToUtf8(again.lastError());
        EXPECT_EQ(static_cast<int>(again.document()->pages.count()), pages);
    }

    std::optional<vktest::TempDir> scratch;
    fs::path dir;
};

TEST_P(CorpusRewrite, QpdfAcceptsAndRenderingIsUnchanged) {
    const std::string name = GetParam();
    const fs::path input = fs::path(VK_CORPUS_DIR) / name;
    {
        Pdf probe;
        if (!probe.open(input.u16string()))
            GTEST_SKIP() << "does not open (code " << probe.errorCode() << ")";
    }
    const fs::path output = fs::path(dir) / "out.pdf";
    saveAndCheck(input, output, /*rewrite=*/true);
    if (HasFatalFailure())
        return;

    const auto before = render(input, fs::path(dir) / "in");
    const auto after = render(output, fs::path(dir) / "out");
    const auto explained = kExplainedRenderDifferences.find(name);
    if (explained != kExplainedRenderDifferences.end()) {
        RecordProperty("render", explained->second);
        EXPECT_TRUE(before.empty()) << "the input renders now: " << explained->second;
        EXPECT_FALSE(after.empty()) << "the rewritten file must render";
    } else {
        ASSERT_EQ(after.size(), before.size()) << "pages rendered";
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(after[i] == before[i]) << "page " << i + 1 << " renders differently";
    }

    // A signed file is saved by default as an update appended to it.
    Pdf signedProbe;
    ASSERT_TRUE(signedProbe.open(input.u16string()));
    if (signedProbe.document()->hasSignedSignatureField()) {
        const fs::path appended = fs::path(dir) / "appended.pdf";
        saveAndCheck(input, appended, /*rewrite=*/false);
        const std::string original = vktest::readFileText(input);
        const std::string updated = vktest::readFileText(appended);
        EXPECT_EQ(updated.compare(0, original.size(), original), 0)
            << "the signed bytes must stay in front";
        const auto afterUpdate = render(appended, fs::path(dir) / "app");
        EXPECT_EQ(afterUpdate, before);
    }
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, CorpusRewrite, ::testing::ValuesIn(corpusFiles()), testName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusRewrite);

} // namespace
