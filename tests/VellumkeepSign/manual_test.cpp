// The manual page and the bash completion made from the option table and the README: every
// option reaches both (and the README), every failure of the README's table reaches the
// manual, and the Markdown of the README's cells comes out as man macro text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VellumkeepSign/commandline.h"
#include "VellumkeepSign/manual.h"
#include "support/files.h"

using namespace vksign;

namespace {

std::string readme() {
    return vktest::readFileText(std::filesystem::path(VK_SOURCE_DIR) / "README.md");
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// `word` stands alone in a completion script's word list or case pattern.
bool hasWord(const std::string& script, const std::string& word) {
    for (size_t at = script.find(word); at != std::string::npos; at = script.find(word, at + 1)) {
        const size_t end = at + word.size();
        if (at > 0 && (script[at - 1] == ' ' || script[at - 1] == '"') && end < script.size() &&
            (script[end] == ' ' || script[end] == '"' || script[end] == ')'))
            return true;
    }
    return false;
}

// An option name as the manual page writes it.
std::string roffName(const std::string& name) {
    std::string out;
    for (const char c : name)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

} // namespace

TEST(Manual, EveryOptionInManualCompletionAndReadme) {
    const std::string text = readme();
    const std::string page = manualPage(text);
    const std::string completion = bashCompletion();
    const auto readmeRows = markdownTable(text, "Every option, with an example");
    ASSERT_FALSE(readmeRows.empty());
    for (const auto& [wideName, spec] : optionTable()) {
        const std::string name = consoleText(wideName);
        // The tag of its entry, in both spellings.
        EXPECT_TRUE(contains(page, ".TP\n\\fB\\%/" + roffName(name) + "\\fR")) << name;
        EXPECT_TRUE(contains(page, "\\fB\\%\\-\\-" + roffName(name) + "\\fR")) << name;
        EXPECT_TRUE(hasWord(completion, "/" + name)) << name;
        EXPECT_TRUE(hasWord(completion, "--" + name)) << name;
        bool inReadme = false;
        for (const auto& row : readmeRows)
            inReadme = inReadme || contains(row.at(0), "`/" + name + "`");
        EXPECT_TRUE(inReadme) << "README's option table has no row for /" << name;
    }
}

TEST(Manual, EveryFailureOfTheReadmeInTheManual) {
    const std::string text = readme();
    const std::string page = manualPage(text);
    const auto failures = markdownTable(text, "## When signing fails");
    ASSERT_GE(failures.size(), 10u);
    for (const auto& row : failures) {
        ASSERT_EQ(row.size(), 3u) << row.at(0);
        EXPECT_TRUE(contains(page, ".TP\n" + roffText(row[0]) + "\n")) << row[0];
    }
    EXPECT_TRUE(contains(page, "CertFindCertificateInStore \\- could not find certificate"));
    // The page ends with the see-also section, after the last failure.
    EXPECT_LT(page.find(roffText(failures.back()[0])), page.find(".SH SEE ALSO"));
}

TEST(Manual, MarkdownCellsAsManText) {
    struct Case {
        const char* markdown;
        const char* roff;
    } cases[] = {
        {"plain text", "plain text"},
        {"`/show-date y` on", "\\fB/show\\-date y\\fR on"},
        {"a - b", "a - b"}, // a dash in prose stays a hyphen
        {"**bold** and `code`", "\\fBbold\\fR and \\fBcode\\fR"},
        {"`unterminated", "\\fBunterminated\\fR"},
        {"C:\\path", "C:\\epath"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'quote\n.next", "\\&'quote\n\\&.next"},
        {"mid. line 'quote", "mid. line 'quote"},
        {"see [the page](http://x.example/a) now", "see the page now"},
        {"[not a link", "[not a link"},
        {"\xE2\x80\xA6 3F2A\xE2\x80\xA6"
         "C9",
         "\\[u2026] 3F2A\\[u2026]C9"},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\\[u00E9]t\\[u00E9] \\[u1F600]"},
        {"broken \xC3", "broken ?"},
        {"broken \xC3x", "broken ?x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roffText(c.markdown), c.roff) << "case " << c.markdown;
}

TEST(Manual, MarkdownTables) {
    const std::string text = "# Title\n"
                             "| a | b |\n|---|---|\n| before | heading |\n"
                             "## The table\n"
                             "Some words.\n\n"
                             "| name | meaning |\n"
                             "|:---|---:|\n"
                             "| `x` | one \\| two |\n"
                             "|y|z|\n"
                             "\n"
                             "| other | table |\n";
    const auto rows = markdownTable(text, "## The table");
    const std::vector<MarkdownRow> expected = {{"`x`", "one | two"}, {"y", "z"}};
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(markdownTable(text, "## Missing").empty());
}
