/*
 * Checks InStream, a cursor pos over data and length, by setting pos directly and asserting both
 * what each call returns and where it leaves pos. The calls covered are bounded peeks, keyword
 * matching, windowed and backward search, rebasing onto the header, and stepping back over lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "pdflib/syntax/instream.h"

using namespace pdflib;

// Peek offsets count from pos and give -1 outside the data. peekNextNonSpace looks past the byte
// at pos: from b at 1 it reaches c, and from c at 5 it finds nothing.
TEST(InStream, PeekIsBoundsChecked) {
    InStream in("ab \n c");
    EXPECT_EQ(in.peek(), 'a');
    EXPECT_EQ(in.peek(1), 'b');
    EXPECT_EQ(in.peek(6), -1);
    EXPECT_EQ(in.peek(-1), -1);
    in.pos = 1;
    EXPECT_EQ(in.peekNextNonSpace(), 'c');
    in.pos = 5;
    EXPECT_EQ(in.peekNextNonSpace(), -1);
    InStream empty(nullptr, 10);
    EXPECT_EQ(empty.length, 0);
    EXPECT_TRUE(empty.atEnd());
}

// The four white-space bytes are skipped even though xref fails. trailer then moves pos to 4 + 7 =
// 11, and <<< against the remaining << leaves pos there.
TEST(InStream, MatchKeywordSkipsWhiteSpaceEvenWhenItFails) {
    InStream in("  \r\ntrailer<<");
    EXPECT_EQ(in.matchKeyword("xref"), 0);
    EXPECT_EQ(in.pos, 4);
    EXPECT_EQ(in.matchKeyword("trailer"), 1);
    EXPECT_EQ(in.pos, 11);
    EXPECT_EQ(in.matchKeyword("<<<"), 0);
    EXPECT_EQ(in.pos, 11);
}

TEST(InStream, SkipComment) {
    InStream in("% note\r\n1");
    in.skipComment();
    EXPECT_EQ(in.pos, 6);
}

// A successful search leaves pos just past the match (4 + 3 = 7). A window of 0 searches to the
// end; a miss leaves pos at start plus window, or at the end when there is no window.
TEST(InStream, FindForwardWithinWindow) {
    const struct {
        const char* data;
        int start;
        const char* text;
        int window;
        int found;
        int pos;
    } cases[] = {
        {"abc obj def obj", 0, "obj", 0, 1, 7},
        {"abc obj def obj", 7, "obj", 0, 1, 15},
        {"abc obj def obj", 0, "obj", 6, 0, 6}, // the match would end past the window
        {"abc obj def obj", 0, "obj", 7, 1, 7},
        {"abc", 0, "xyz", 0, 0, 3},
        {"abc", 1, "abc", 0, 0, 3},
        {"abc", 0, "abc", 100, 1, 3},
    };
    for (const auto& c : cases) {
        InStream in(c.data);
        in.pos = c.start;
        EXPECT_EQ(in.findForward(c.text, c.window), c.found) << c.data << " " << c.window;
        EXPECT_EQ(in.pos, c.pos) << c.data << " " << c.window;
    }
}

// findLastEOF leaves pos just after the last %%EOF, at 33. findBackwardFrom sets pos to the end of
// the match, and it accepts a start beyond the data.
TEST(InStream, FindBackward) {
    InStream in("xref 1 xref 2 %%EOF\ntrailer %%EOF\n");
    EXPECT_TRUE(in.findLastEOF());
    EXPECT_EQ(in.pos, 33);
    EXPECT_TRUE(in.findBackwardFrom(12, "xref"));
    EXPECT_EQ(in.pos, 11);
    EXPECT_TRUE(in.findBackwardFrom(10, "xref")); // a match must end at or before pos
    EXPECT_EQ(in.pos, 4);
    EXPECT_FALSE(in.findBackwardFrom(3, "xref"));
    EXPECT_TRUE(in.findBackwardFrom(1000, "trailer"));
    EXPECT_EQ(in.pos, 27);
    InStream none("no end marker");
    EXPECT_FALSE(none.findLastEOF());
}

// The six junk bytes are cut off by moving data forward and shrinking length, so later offsets
// count from %PDF. A header behind 2000 bytes is not found.
TEST(InStream, SkipToHeaderRebases) {
    const std::string file = "junk\r\n%PDF-1.7\n1 0 obj";
    InStream in(file);
    EXPECT_TRUE(in.skipToHeader());
    EXPECT_EQ(in.pos, 0);
    EXPECT_EQ(in.length, static_cast<int32_t>(file.size()) - 6);
    EXPECT_EQ(in.data, reinterpret_cast<const uint8_t*>(file.data()) + 6);
    std::string late(2000, ' ');
    late += "%PDF-1.4";
    InStream far(late);
    EXPECT_FALSE(far.skipToHeader());
}

// For each line ending, two steps back from after %%EOF plus skipping white space reach the
// offset. At the start of the data, skipBackLine returns -1 with pos at 0.
TEST(InStream, SkipBackLineWalksToTheStartxrefValue) {
    for (const std::string eol : {"\n", "\r\n", "\r"}) {
        const std::string file = "x" + eol + "startxref" + eol + "12345" + eol + "%%EOF" + eol;
        InStream in(file);
        ASSERT_TRUE(in.findLastEOF());
        int32_t p = in.skipBackLine();
        ASSERT_GT(p, 0);
        p = in.skipBackLine();
        ASSERT_GT(p, 0);
        // Reading on from here gives the line before "%%EOF"'s: the offset.
        in.skipWhite();
        EXPECT_EQ(file.substr(static_cast<size_t>(in.pos), 5), "12345")
            << "eol size " << eol.size();
    }
    InStream top("%%EOF");
    top.pos = 5;
    EXPECT_EQ(top.skipBackLine(), -1);
    EXPECT_EQ(top.pos, 0);
}
