// The batch list as it is read (line ends, skipped lines, a long line) and the /jobs value.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VellumkeepSign/batchlist.h"
#include "VellumkeepSign/batchrun.h"
#include "support/files.h"

namespace {

// Every path of a list with this text, or the problem that stopped the reading.
std::vector<std::string> readAll(const std::string& text, std::string& problem) {
    // Each call writes the text to a fresh temporary list file, so the reader sees it exactly as a
    // file on disk, with its line ends and byte order mark.
    vktest::TempDir dir("vk-batchlist");
    const std::string file = dir.str() + "/list.txt";
    vktest::writeFileText(file, text);
    vksign::BatchList list;
    std::vector<std::string> paths;
    // If opening fails, the returned paths stay empty and only the problem is set, so the caller
    // checks both.
    if (!list.open(file, problem))
        return paths;
    std::string path;
    // Reading stops at the end of the list or at a problem. Paths read before a problem are kept,
    // and the long-line case below relies on that.
    while (list.next(path, problem))
        paths.push_back(path);
    return paths;
}

TEST(BatchList, ReadsOnePathALine) {
    // 100000 bytes is well above the 65536-byte line limit that the reader reports below.
    const std::string longPath(100000, 'a');
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"plain", "a.pdf\nb.pdf\n", {"a.pdf", "b.pdf"}},
        {"no last line feed", "a.pdf\nb.pdf", {"a.pdf", "b.pdf"}},
        {"CR LF", "a.pdf\r\nb.pdf\r\n", {"a.pdf", "b.pdf"}},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "a.pdf\n",
         {"a.pdf"}},
        {"empty and blank lines", "\n\na.pdf\n \t\n\r\nb.pdf\n\n", {"a.pdf", "b.pdf"}},
        {"comments", "# invoices\na.pdf\n#b.pdf\n", {"a.pdf"}},
        {"a # inside a path", "dir/#1.pdf\n", {"dir/#1.pdf"}},
        {"blanks are part of the path", " a b.pdf \n", {" a b.pdf "}},
        {"UTF-8", "Rechnungen/M\xC3\xA4rz.pdf\n", {"Rechnungen/M\xC3\xA4rz.pdf"}},
        {"only comments", "# nothing\n\n", {}},
        {"empty", "", {}},
        {"a long comment", std::string(60000, '#') + "\nx.pdf\n", {"x.pdf"}},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(readAll(c.text, problem), c.paths) << c.label;
        EXPECT_EQ(problem, "") << c.label;
    }
    // A list longer than one read of the file, lines cut between reads.
    std::string many;
    std::vector<std::string> manyPaths;
    // Odd-numbered lines end in CR LF and even-numbered ones in LF, so both kinds of line end
    // appear all through a long file and must both be stripped.
    for (int i = 0; i < 8000; ++i) {
        manyPaths.push_back("out/document-" + std::to_string(i) + ".pdf");
        many += manyPaths.back() + (i % 2 ? "\r\n" : "\n");
    }
    std::string problem;
    EXPECT_EQ(readAll(many, problem), manyPaths);
    EXPECT_EQ(problem, "");
    // A line no path can be is refused, not held whole.
    const auto beforeLong = readAll("a.pdf\n" + longPath + "\nb.pdf\n", problem);
    ASSERT_EQ(beforeLong.size(), 1u); // printing the long path would flood the log
    EXPECT_EQ(beforeLong[0], "a.pdf");
    EXPECT_EQ(problem, "a line is longer than 65536 bytes");
}

TEST(BatchList, OpenFailuresSayWhy) {
    vktest::TempDir dir("vk-batchlist");
    vksign::BatchList missing, folder;
    std::string problem;
    EXPECT_FALSE(missing.open(dir.str() + "/missing.txt", problem));
    EXPECT_EQ(problem, "No such file or directory");
    EXPECT_FALSE(folder.open(dir.str(), problem));
    EXPECT_EQ(problem, "it is a folder, not a file");
}

TEST(BatchJobs, ValueOfJobs) {
    // hardware_concurrency may return 0, so the expected default for an absent /jobs is at least
    // 1.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const struct {
        std::u16string value;
        std::optional<unsigned> jobs;
    } cases[] = {
        {u"1", 1u},
        {u"4", 4u},
        {u"64", 64u},
        {u"1000", 64u},
        {u"99999999999", 64u},
        {u"0", std::nullopt},
        {u"-2", std::nullopt},
        {u"", processors},
        {u"two", std::nullopt},
        {u"3x", std::nullopt},
        {u" 3", std::nullopt},
    };
    for (const auto& c : cases) {
        vksign::ParameterMap params;
        // An empty case value stands for "not given": the key is left out and batchJobs falls back
        // to the processor count. Values above 64 are clamped to 64, while zero, a sign, letters
        // or a leading blank give no value.
        if (!c.value.empty())
            params[u"jobs"] = c.value;
        // The label narrows each code unit to char, which is enough for these ASCII values.
        EXPECT_EQ(vksign::batchJobs(params), c.jobs) << std::string(c.value.begin(), c.value.end());
    }
}

} // namespace
