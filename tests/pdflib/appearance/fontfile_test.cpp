// The TrueType subset: glyph choice per used byte, composite glyphs, the rebuilt tables and
// checksums, read back with a small parser of our own here (fontTools checks the embedded
// file in the signing tests). Malformed fonts fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "pdflib/appearance/fontfile.h"
#include "platform/fontlookup.h"

using namespace pdflib;

namespace {

// Reads a big-endian 16-bit value; at() throws rather than reading past the end of the vector.
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
// Reads a big-endian 32-bit value built from two 16-bit halves.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

struct Table {
    size_t offset, length;
};

// Maps each tag in the table directory to its offset and length. The table count sits at byte 4,
// and the 16-byte records start at byte 12 with tag, checksum, offset and length.
std::map<std::string, Table> directory(const std::vector<uint8_t>& font) {
    std::map<std::string, Table> tables;
    for (int i = 0; i < be16(font, 4); ++i) {
        const size_t e = 12 + 16 * static_cast<size_t>(i);
        tables[std::string(font.begin() + static_cast<long>(e),
                           font.begin() + static_cast<long>(e) + 4)] = {be32(font, e + 8),
                                                                        be32(font, e + 12)};
    }
    return tables;
}

// Loads an installed Arial-compatible font, skipping the test when there is none, and keeps the
// source bytes so the subset size can be compared with them.
class Subset : public ::testing::Test {
protected:
    void SetUp() override {
        platform::FontFileData data;
        if (!platform::loadFontFile("Arial", data))
            GTEST_SKIP() << "no Arial-compatible font installed";
        source = data.bytes;
        font = std::make_unique<FontFile>(data.bytes, "Arial", data.index, "AAalAA+Arial");
        ASSERT_TRUE(font->init());
    }
    std::vector<uint8_t> write(const std::vector<UsedCode>& used) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(font->writeEmbedded(used, out));
        return out;
    }
    // The subset glyph index the format 6 cmap gives a byte.
    static uint16_t cmapEntry(const std::vector<uint8_t>& subset, int code) {
        const Table cmap = directory(subset).at("cmap");
        // After a 12-byte cmap header, the subtable's 10 bytes of format, length, language,
        // firstCode and entryCount come before the 16-bit glyph array indexed by code, which here
        // starts at code 0.
        return be16(subset, cmap.offset + 12 + 10 + 2 * static_cast<size_t>(code));
    }
    std::vector<uint8_t> source;
    std::unique_ptr<FontFile> font;
};

} // namespace

TEST(FontFileTables, SearchFieldsFollowTheTableCount) {
    struct Case {
        int tables;
        SearchFields fields;
    } cases[] = {{11, {128, 3, 48}}, {12, {128, 3, 64}}, {16, {256, 4, 0}}, {1, {16, 0, 0}}};
    for (const auto& c : cases) {
        const SearchFields f = searchFieldsFor(c.tables);
        EXPECT_EQ(f.searchRange, c.fields.searchRange) << c.tables;
        EXPECT_EQ(f.entrySelector, c.fields.entrySelector) << c.tables;
        EXPECT_EQ(f.rangeShift, c.fields.rangeShift) << c.tables;
    }
    const uint8_t bytes[] = {0, 0, 0, 1, 0, 0, 0, 2, 0xFF};
    // The checksum sums big-endian 32-bit words and zero-pads the tail: 1 + 2 + 0xFF000000.
    EXPECT_EQ(tableChecksum(bytes, sizeof bytes), 3u + 0xFF000000u);
}

TEST_F(Subset, ThreeLettersKeepTheirGlyphsAfterTwoNotdefs) {
    const auto subset = write({{'A', u'A'}, {'b', u'b'}, {'c', u'c'}});
    const auto tables = directory(subset);
    // numGlyphs in maxp and numberOfHMetrics in hhea are both 5: two notdef glyphs plus the three
    // letters.
    EXPECT_EQ(be16(subset, tables.at("maxp").offset + 4), 5);
    EXPECT_EQ(be16(subset, tables.at("hhea").offset + 34), 5);
    // Five long metrics of 4 bytes each.
    EXPECT_EQ(tables.at("hmtx").length, 5u * 4);
    for (int code = 0; code < 256; ++code) {
        // Codes not used map to glyph 0.
        const uint16_t expected = code == 'A' ? 2 : code == 'b' ? 3 : code == 'c' ? 4 : 0;
        EXPECT_EQ(cmapEntry(subset, code), expected) << code;
    }
    // Kept tables only, search fields to match, whole-file checksum.
    for (const char* dropped : {"OS/2", "kern", "GPOS", "GSUB", "gasp"})
        EXPECT_EQ(tables.count(dropped), 0u) << dropped;
    for (const char* kept :
         {"head", "hhea", "maxp", "hmtx", "cmap", "loca", "glyf", "name", "post"})
        EXPECT_EQ(tables.count(kept), 1u) << kept;
    const SearchFields f = searchFieldsFor(static_cast<int>(tables.size()));
    EXPECT_EQ(be16(subset, 6), f.searchRange);
    EXPECT_EQ(be16(subset, 8), f.entrySelector);
    EXPECT_EQ(be16(subset, 10), f.rangeShift);
    // With the head checkSumAdjustment written, the whole file sums to 0xB1B0AFBA.
    EXPECT_EQ(tableChecksum(subset.data(), subset.size()), 0xB1B0AFBAu);
    for (const auto& [tag, t] : tables) {
        // The head checksum is taken with its adjustment field as zero, so recomputing it over the
        // written table would not match.
        if (tag == "head")
            continue;
        const uint32_t stored = be32(
            subset,
            12 + 16 * static_cast<size_t>(std::distance(tables.begin(), tables.find(tag))) + 4);
        EXPECT_EQ(stored, tableChecksum(subset.data() + t.offset, t.length)) << tag;
    }
    // post version 3.0 carries no glyph names, so the table is just its 32-byte header.
    EXPECT_EQ(be32(subset, tables.at("post").offset), 0x00030000u);
    EXPECT_EQ(tables.at("post").length, 32u);
    EXPECT_LT(subset.size(), source.size() / 10);

    // Widths: used codes their letters', all others glyph 0's.
    EXPECT_EQ(font->glyphWidth('A'), font->charWidth(u'A'));
    // An unused code takes the width of glyph 0.
    EXPECT_EQ(font->glyphWidth('x'), font->glyphAdvance(0));
    EXPECT_NE(font->glyphWidth('A'), font->glyphWidth('x'));
}

TEST_F(Subset, CompositeGlyphBringsItsComponentsRenumbered) {
    const auto subset = write({{0xE9, u'\u00E9'}}); // e acute: e and the accent
    const auto tables = directory(subset);
    // Five glyphs: two notdefs, the composite, and its two components.
    ASSERT_EQ(be16(subset, tables.at("maxp").offset + 4), 5);
    EXPECT_EQ(cmapEntry(subset, 0xE9), 2);
    const Table loca = tables.at("loca");
    const Table glyf = tables.at("glyf");
    // indexToLocFormat: 1 means 32-bit loca entries, and 0 means 16-bit entries that store half
    // the offset.
    const bool longLoca = be16(subset, tables.at("head").offset + 50) == 1;
    auto glyphStart = [&](int i) -> size_t {
        return longLoca ? be32(subset, loca.offset + 4 * static_cast<size_t>(i))
                        : 2u * be16(subset, loca.offset + 2 * static_cast<size_t>(i));
    };
    const size_t g = glyf.offset + glyphStart(2);
    // A contour count of -1 marks a composite glyph.
    ASSERT_EQ(static_cast<int16_t>(be16(subset, g)), -1);
    // Component records: flags, glyph index, ...; both indices point into the subset.
    std::vector<uint16_t> components;
    // Components start after the 10-byte header of contour count and bounding box.
    size_t p = g + 10;
    for (;;) {
        const uint16_t flags = be16(subset, p);
        components.push_back(be16(subset, p + 2));
        // Flags and glyph index take 4 bytes, and the arguments take 4 as words (bit 0) or 2 as
        // bytes. Then one scale, separate x and y scales, or a 2x2 matrix adds 2, 4 or 8 bytes.
        size_t size = 4 + ((flags & 1) ? 4 : 2);
        size += (flags & 0x8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0;
        p += size;
        // Bit 5 says more components follow.
        if (!(flags & 0x20))
            break;
    }
    // The components were renumbered to subset indices 3 and 4, right after the composite.
    EXPECT_EQ(components, (std::vector<uint16_t>{3, 4}));
    // Each component glyph is a simple glyph with contours.
    for (int i : {3, 4})
        EXPECT_GT(static_cast<int16_t>(be16(subset, glyf.offset + glyphStart(i))), 0) << i;
}

TEST_F(Subset, BytesFromOtherCodePagesGetTheirOwnCharactersGlyphs) {
    // 0x80 written for the euro sign, 0xC6 for Cyrillic Zhe (code page 1251).
    const auto subset = write({{0x80, u'\u20AC'}, {0xC6, u'\u0416'}});
    EXPECT_EQ(cmapEntry(subset, 0x80), 2);
    EXPECT_EQ(cmapEntry(subset, 0xC6), 3);
    EXPECT_NE(font->glyphFor(0x20AC), 0);
    // Byte 0xC6 maps through Zhe, not through the character U+00C6, so the two glyphs differ.
    EXPECT_NE(font->glyphFor(0x0416), font->glyphFor(0xC6));
    EXPECT_EQ(font->glyphWidth(0x80), font->charWidth(u'\u20AC'));
    EXPECT_EQ(font->glyphWidth(0xC6), font->charWidth(u'\u0416'));
    const auto tables = directory(subset);
    const Table hmtx = tables.at("hmtx");
    // Each long metric is 4 bytes, so offset 8 is glyph 2's advance (the euro sign), scaled to
    // thousandths of an em.
    EXPECT_EQ(be16(subset, hmtx.offset + 8) * 1000 / font->unitsPerEm(),
              font->charWidth(u'\u20AC'));
}

TEST(FontFileMalformed, DamagedFontsFailWithoutReadingOutside) {
    platform::FontFileData data;
    if (!platform::loadFontFile("Arial", data))
        GTEST_SKIP() << "no Arial-compatible font installed";
    const std::vector<uint8_t>& good = data.bytes;
    std::vector<std::vector<uint8_t>> inputs;
    inputs.push_back({});
    // Truncated copies: inside the directory, a little further in, and at half the file.
    inputs.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 40));
    inputs.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 2000));
    inputs.push_back(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
    {
        std::vector<uint8_t> collection = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        inputs.push_back(collection);
    }
    // Table offsets and lengths pointing far out, one entry at a time.
    for (int entry = 0; entry < be16(good, 4); ++entry) {
        auto bad = good;
        const size_t e = 12 + 16 * static_cast<size_t>(entry);
        // A 0x7F high byte moves the offset about 2 GB past the data, and 0xFF at byte 12 does the
        // same for the length.
        bad[e + 8] = 0x7F;
        inputs.push_back(bad);
        bad = good;
        bad[e + 12] = 0xFF;
        inputs.push_back(bad);
    }
    // The fixed seed makes the 40 damaged copies the same on every run; each gets 200 random bytes
    // within its first 4096.
    std::mt19937 rng(1234);
    for (int i = 0; i < 40; ++i) {
        auto bad = good;
        for (int k = 0; k < 200; ++k)
            bad[rng() % 4096] = static_cast<uint8_t>(rng());
        inputs.push_back(bad);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        FontFile font(inputs[i], "Arial", 0, "AAalAA+Arial");
        // A font rejected by init is acceptable; only accepted ones go on to be subset.
        if (!font.init())
            continue;
        std::vector<uint8_t> out;
        std::vector<UsedCode> used;
        for (char16_t c : std::u16string(u"Hello \u00E9\u00C5\u20AC"))
            used.push_back({static_cast<uint8_t>(c & 0xFF), c});
        // The result is ignored: the subset may fail, but it must stay within the input bytes.
        font.writeEmbedded(used, out); // either result; it must not crash
        // Every code's width is asked for, including codes that the damaged subset never mapped.
        for (int code = 0; code < 256; ++code)
            font.glyphWidth(code);
    }
}
