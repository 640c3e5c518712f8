/*
 * Tests XrefTable, which holds one entry per object number up to a limit; readXrefStreamRows,
 * which decodes cross-reference stream rows into such a table; and ObjHeaderIndex, which scans a
 * file image for "N G obj" headers. Tables are filled through set or readXrefStreamRows and
 * inspected through find and count. The index is built once from the bytes and then answers
 * searches by position and by object number.
 */
#include "pdflib/document/xreftable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pdflib;

namespace {

// Lets the test data be written as plain numbers.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// A view of the string's bytes, valid only while the string lives.
std::span<const uint8_t> span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

TEST(XrefTable, FirstSectionReadWinsAndLimitIsKept) {
    XrefTable t;
    t.setLimit(100);
    EXPECT_TRUE(t.set(7, XrefTable::kFree, 0));
    EXPECT_FALSE(t.set(7, XrefTable::kInUse, 500)); // older section: ignored
    EXPECT_EQ(t.find(7)->type, XrefTable::kFree);
    // count is one past the highest number set, so setting 7 gives 8 entries, and the numbers
    // below it read back as kUnset.
    EXPECT_EQ(t.count(), 8);
    EXPECT_EQ(t.find(3)->type, XrefTable::kUnset);
    // A number past the limit or below zero is refused and leaves count unchanged.
    EXPECT_FALSE(t.set(101, XrefTable::kInUse, 1));
    EXPECT_FALSE(t.set(-1, XrefTable::kInUse, 1));
    EXPECT_EQ(t.count(), 8);
    // A number at or past count gives null rather than an unset entry.
    EXPECT_EQ(t.find(8), nullptr);
}

TEST(XrefStreamRows, DecodesTableOfLayouts) {
    // widths are the byte sizes of the three fields of a row. index holds pairs of first object
    // number and count, and rows is the number of rows the call should report as read.
    struct Case {
        const char* name;
        int64_t widths[3];
        std::vector<uint8_t> data;
        std::vector<std::pair<int64_t, int64_t>> index;
        int rows;
        // expected (objnum, type, offset, index)
        std::vector<std::tuple<int, uint8_t, int32_t, int32_t>> entries;
    };
    // In "plain 1 2 1" each row is four bytes. The second row is type 1 with the offset bytes 0x01
    // 0x00 read big-endian as 256, and the third is type 2, read as 'c' with offset 5 and index 3.
    // Other cases show that a row shorter than a full row is ignored, that an offset beyond 32
    // bits or an unknown type leaves the entry unset, and that rows run on across index pairs in
    // order.
    const std::vector<Case> cases = {
        {"plain 1 2 1",
         {1, 2, 1},
         bytes({0, 0, 0, 255, 1, 0x01, 0x00, 0, 2, 0, 5, 3}),
         {{0, 3}},
         3,
         {{0, 'f', 0, 0}, {1, 'n', 256, 0}, {2, 'c', 5, 3}}},
        {"no type field means in use",
         {0, 3, 0},
         bytes({0, 0, 9, 0, 1, 0}),
         {{4, 2}},
         2,
         {{4, 'n', 9, 0}, {5, 'n', 256, 0}}},
        {"8-byte offsets",
         {1, 8, 2},
         bytes({1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}),
         {{1, 1}},
         1,
         {{1, 'n', 0x1000, 0}}},
        {"offset too big for 32 bits stays unset",
         {1, 8, 0},
         bytes({1, 0, 0, 0, 1, 0, 0, 0, 0}),
         {{1, 1}},
         1,
         {{1, 0, 0, 0}}},
        {"data shorter than the index",
         {1, 1, 1},
         bytes({1, 9, 0, 1, 8}),
         {{1, 5}},
         1,
         {{1, 'n', 9, 0}}},
        {"unknown type leaves entry unset",
         {1, 1, 0},
         bytes({7, 1, 1, 2}),
         {{1, 2}},
         2,
         {{1, 0, 0, 0}, {2, 'n', 2, 0}}},
        {"several index pairs",
         {1, 1, 0},
         bytes({1, 10, 1, 20, 1, 30}),
         {{3, 1}, {10, 2}},
         3,
         {{3, 'n', 10, 0}, {10, 'n', 20, 0}, {11, 'n', 30, 0}}},
        {"zero row size reads nothing", {0, 0, 0}, bytes({1, 2, 3}), {{0, 3}}, 0, {}},
        {"negative count reads nothing", {1, 1, 0}, bytes({1, 2}), {{0, -4}}, 0, {}},
    };
    for (const Case& c : cases) {
        XrefTable t;
        // The return value counts the rows decoded, including a row whose unknown type set
        // nothing.
        EXPECT_EQ(readXrefStreamRows(t, c.data, c.widths, c.index), c.rows) << c.name;
        for (const auto& [n, type, offset, idx] : c.entries) {
            const XrefTable::XrefEntry* e = t.find(n);
            // Type 0 in an expectation means the entry must be absent or kUnset.
            if (type == 0) {
                EXPECT_TRUE(e == nullptr || e->type == XrefTable::kUnset)
                    << c.name << " object " << n;
                continue;
            }
            ASSERT_NE(e, nullptr) << c.name << " object " << n;
            EXPECT_EQ(e->type, type) << c.name << " object " << n;
            EXPECT_EQ(e->offset, offset) << c.name << " object " << n;
            EXPECT_EQ(e->index, idx) << c.name << " object " << n;
        }
    }
}

TEST(ObjHeaderIndex, FindsHeadersAndAnswersTheThreeSearches) {
    const std::string image =
        "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n2  0\nobj 7\nendobj\nx3 0 obj 1 endobj\n"
        "1 0 obj (new) endobj\n";
    ObjHeaderIndex index(span(image));
    const auto& h = index.headers();
    // There are four headers. "2  0\nobj" counts despite the mixed white space, "x3 0 obj" is
    // recorded but flagged as not following white space, and object 1 appears twice.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].start, 9);
    EXPECT_EQ(h[0].objNum, 1);
    EXPECT_EQ(h[1].objNum, 2); // any white space between the parts
    EXPECT_EQ(h[1].start, 29);
    EXPECT_EQ(h[2].objNum, 3);
    EXPECT_FALSE(h[2].afterSpace); // "x3 0 obj"
    EXPECT_EQ(h[3].objNum, 1);

    // keyword is the position of "obj". firstKeywordFrom gives the first header whose keyword
    // starts at or after the position, and lastKeywordEndingBy gives the last one whose three
    // keyword bytes end at or before it.
    EXPECT_EQ(index.firstKeywordFrom(0)->start, 9);
    EXPECT_EQ(index.firstKeywordFrom(h[0].keyword)->start, 9); // from inside the header
    EXPECT_EQ(index.firstKeywordFrom(h[0].keyword + 1)->objNum, 2);
    EXPECT_EQ(index.lastKeywordEndingBy(h[1].keyword + 2)->objNum, 1);
    EXPECT_EQ(index.lastKeywordEndingBy(h[1].keyword + 3)->objNum, 2);
    EXPECT_EQ(index.lastKeywordEndingBy(5), nullptr);
    // The exact search wants the last header of the number, after white space.
    EXPECT_EQ(index.lastHeaderFor(1)->start, h[3].start);
    // Object 3's only header does not follow white space, so the exact search skips it.
    EXPECT_EQ(index.lastHeaderFor(3), nullptr);
    EXPECT_EQ(index.lastHeaderFor(9), nullptr);
}

TEST(ObjHeaderIndex, IgnoresLookalikes) {
    // "endobj", "obj 5" and "12 x obj" are not headers. The over-long number still forms a header,
    // recorded with object number -1.
    const std::string image = "endobj obj 5 obj 12 x obj 99999999999 0 obj \n7 0 obj";
    ObjHeaderIndex index(span(image));
    ASSERT_EQ(index.headers().size(), 2u);
    EXPECT_EQ(index.headers()[0].objNum, -1); // number too long
    EXPECT_EQ(index.headers()[1].objNum, 7);
}
