#include "pdflib/syntax/plaincopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/corpus.h"

using namespace pdflib;

namespace {

// Old number k becomes k + 100, except multiples of 7, which have no new number (written
// as null, as a reference to an object that does not exist).
std::vector<int32_t> testMap() {
    std::vector<int32_t> map(60, 0);
    for (size_t k = 1; k < map.size(); ++k)
        map[k] = k % 7 == 0 ? 0 : static_cast<int32_t>(k) + 100;
    return map;
}

// What the reader and writer make of the bytes: parse, renumber the references as the
// rewrite does, write. nullopt when the parse throws, is cut short or finds a stream.
std::optional<std::string> throughTree(std::string_view bytes, const std::vector<int32_t>& map) {
    InStream in(bytes);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    ParsedObject parsed;
    try {
        parsed = parser.parseObject(1);
    } catch (const Ex&) {
        return std::nullopt;
    }
    if (!parsed.value || parsed.cutShort || parsed.streamKeyword)
        return std::nullopt;
    if (parsed.references)
        renumberReferences(*parsed.references, {map.data(), map.size()});
    MemBuffer out;
    TokWriter writer(out);
    writer.write(parsed.value.get());
    return std::string(out.text());
}

std::optional<std::string> copied(std::string_view bytes, PlainCopy::End end,
                                  const std::vector<int32_t>& map) {
    PlainCopy copy;
    std::string out = "kept";
    if (!copy.copy(bytes, end, {map.data(), map.size()}, out)) {
        EXPECT_EQ(out, "kept") << "a refused copy leaves the output as it was";
        return std::nullopt;
    }
    EXPECT_EQ(out.compare(0, 4, "kept"), 0);
    return out.substr(4);
}

} // namespace

// Values the copy takes give exactly the bytes of parse + write; the others are refused
// (and the tree, which may read them differently, writes them).
TEST(PlainCopy, SameBytesAsParseAndWriteOrRefused) {
    const auto map = testMap();
    const struct {
        const char* bytes;
        bool copies;
    } cases[] = {
        // Scalars and references, renumbered or (no new number, not positive) null.
        {" 5 endobj", true},
        {"-3.25 endobj", true},
        {"+.5 endobj", true},
        {"/Name#20x endobj", true},
        {"(a (nested) \\) string) endobj", true},
        {"<00 ff> endobj", true},
        {"<> endobj", true},
        {"true endobj", true},
        {"false endobj", true},
        {"null endobj", true},
        {"12 0 R endobj", true},
        {"14 0 R endobj", true},
        {"0 0 R endobj", true},
        {"-4 0 R endobj", true},
        {"999 0 R endobj", true},
        {"3.7 1.5 R endobj", true},
        {"12 0R endobj", true},
        // Arrays: a line feed after every eighth element, around long ones.
        {"[1 2 3] endobj", true},
        {"[] endobj", true},
        {"[1 2 3 4 5 6 7] endobj", true},
        {"[1 2 3 4 5 6 7 8] endobj", true},
        {"[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17]endobj", true},
        {"[1 0 R 2 0 R 3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R] endobj", true},
        {"[[1 2][3 [4]] << /A 1 >>] endobj", true},
        {"[(a)(b)/c/d<01>] endobj", true},
        // Dictionaries: one entry per line when there are several, nested ones, comments.
        {"<< >> endobj", true},
        {"<</A 1>> endobj", true},
        {"<</A 1 /B 2 0 R>> endobj", true},
        {"<< /A << /X 1 /Y 2 >> /B [1 2] /C (s) /D 3 0 R >>\nendobj", true},
        {"<< /A << /X 1 >> >> endobj", true},
        {"<< /K /V /K /W >> endobj", true},
        {"<< % comment\n/A 1 %another\r/B 2 >> endobj", true},
        {"<</Type/Page/Parent 3 0 R/Kids[4 0 R 5 0 R]/MediaBox[0 0 612 792]>>endobj", true},
        {"\r\n<< /A true /B false /C null >>\r\nendobj", true},
        // Refused: keywords, damage, the forms the parser mends in its own ways.
        {"5 6 endobj", false},
        {"1 2 3 R endobj", false},
        {"<< /A 1 /B >> endobj", false},
        {"<< 1 /A >> endobj", false},
        {"<< /A 1 0 >> endobj", false},
        {"[1 [2] 3 R] endobj", false},
        {"[ /A R ] endobj", false},
        {"[1 2 endobj", false},
        {"<< /A 1 endobj", false},
        {"1 2] endobj", false},
        {"<< /A [1 >> ] endobj", false},
        {"(unterminated endobj", false},
        {"<01 endobj", false},
        {"< < /A 1 >> endobj", false},
        {"<< /A 1 >> > endobj", false},
        {"<< /A 1.2.3 >> endobj", false},
        {"<< /A . >> endobj", false},
        {"<< /A 1e5 >> endobj", false},
        {"<< /A tru >> endobj", false},
        {"<< /A nul >> endobj", false},
        {"<< /A {1} >> endobj", false},
        {"<< /A ) >> endobj", false},
        {"<< /A 1 >>\x0c endobj", false},
        {"<< /Length 3 >> stream\nabc\nendstream endobj", false},
        {"<< /A 1 >> obj", false},
        {"<< /A 1 >> startxref", false},
        {"<< /A 1 >> endobjx endobj", false},
        {"<< /A 1 >>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto tree = throughTree(c.bytes, map);
        const auto copy = copied(c.bytes, PlainCopy::End::Endobj, map);
        EXPECT_EQ(copy.has_value(), c.copies) << "case " << c.bytes;
        if (copy) {
            ASSERT_TRUE(tree.has_value()) << "case " << c.bytes;
            EXPECT_EQ(*copy, *tree) << "case " << c.bytes;
        }
    }
}

// A member of an object stream ends with its bytes; a keyword "endobj" there is not its end.
TEST(PlainCopy, ObjectStreamMemberEndsWithItsBytes) {
    const auto map = testMap();
    const struct {
        const char* bytes;
        bool copies;
    } cases[] = {
        {"<< /A 1 0 R /B [2 0 R] >>\n", true},
        {"  17 ", true},
        {"3 0 R", true},
        {"(s)%comment", true},
        {"<< /A 1 >> endobj", false},
        {"<< /A 1 >> 2", false},
        {"<< /A 1", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        const auto tree = throughTree(c.bytes, map);
        const auto copy = copied(c.bytes, PlainCopy::End::Input, map);
        EXPECT_EQ(copy.has_value(), c.copies) << "case " << c.bytes;
        if (copy) {
            ASSERT_TRUE(tree.has_value()) << "case " << c.bytes;
            EXPECT_EQ(*copy, *tree) << "case " << c.bytes;
        }
    }
}

TEST(PlainCopy, NestingBeyondItsDepthIsLeftToTheParser) {
    const auto map = testMap();
    const std::string deep = std::string(kMaxPlainDepth, '[') + std::string(kMaxPlainDepth, ']');
    EXPECT_TRUE(copied(deep + " endobj", PlainCopy::End::Endobj, map));
    const std::string deeper = "[" + deep + "] endobj";
    EXPECT_FALSE(copied(deeper, PlainCopy::End::Endobj, map));
}

// Every object of the real files: where the copy takes an object's bytes (from its header's
// "obj" on), parse + write gives the same bytes.
TEST(PlainCopy, CorpusObjectsCopyAsTheyAreWritten) {
    const auto rows = vktest::corpusRows();
    if (rows.empty())
        GTEST_SKIP() << "no corpus in this build";
    std::vector<int32_t> map(1 << 16, 0);
    for (size_t k = 1; k < map.size(); ++k)
        map[k] = k % 7 == 0 ? 0 : static_cast<int32_t>(k) + 3;
    size_t copiedCount = 0;
    for (const auto& row : rows) {
        std::ifstream f(vktest::corpusDir() + "/" + row.columns[0], std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(f)), {});
        size_t objects = 0;
        for (size_t at = file.find(" obj"); at != std::string::npos && objects < 4000;
             at = file.find(" obj", at + 4)) {
            // "<number> <generation> obj"
            size_t p = at;
            while (p > 0 && file[p - 1] >= '0' && file[p - 1] <= '9')
                --p;
            if (p == at || p == 0 || file[p - 1] != ' ')
                continue;
            ++objects;
            const std::string_view body = std::string_view(file).substr(at + 4);
            const auto copy = copied(body, PlainCopy::End::Endobj, map);
            if (!copy)
                continue;
            ++copiedCount;
            const auto tree = throughTree(body, map);
            ASSERT_TRUE(tree.has_value()) << row.columns[0] << " at " << at;
            ASSERT_EQ(*copy, *tree) << row.columns[0] << " at " << at;
        }
    }
    EXPECT_GT(copiedCount, 0u);
}
