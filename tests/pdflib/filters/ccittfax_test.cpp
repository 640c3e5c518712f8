/*
 * Tests the CCITT fax decoder on streams libtiff wrote for three images, in Group 4 and several
 * Group 3 codings, and on hand-built, cut-short, oversized and garbage inputs. The output packs
 * one bit per pixel and starts each row on a byte, so comparisons clear the pad bits first. Each
 * image's PBM raster is the reference: it matches the output when blackIs1 is set and matches its
 * inverse otherwise.
 */
#include <gtest/gtest.h>

#include "pdflib/filters/ccittfax.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::filterFixture;

namespace {

struct Image {
    const char* name;
    int width;
    int height;
};

// Widths 203 and 77 are not multiples of 8, so their rows end in pad bits.
const Image kImages[] = {{"shapes", 203, 61}, {"noise", 77, 40}, {"wide", 2700, 9}};

std::vector<uint8_t> inverted(std::vector<uint8_t> v) {
    for (auto& b : v)
        b = static_cast<uint8_t>(~b);
    return v;
}

// Clears the pad bits at the end of each row.
std::vector<uint8_t> withoutPadBits(std::vector<uint8_t> v, int width) {
    // For 203 columns a row is 26 bytes, and the mask keeps the top three bits of each row's last
    // byte, since 0xFF << 5 keeps 0xE0.
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    if (width % 8 == 0)
        return v;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - width % 8));
    // Starts at the last byte of the first row and steps one row at a time.
    for (size_t i = rowBytes - 1; i < v.size(); i += rowBytes)
        v[i] &= mask;
    return v;
}

CcittParams paramsFor(const Image& img, int k, bool byteAlign, bool blackIs1) {
    CcittParams p;
    p.width = img.width;
    p.height = img.height;
    p.columns = img.width;
    p.k = k;
    p.encodedByteAlign = byteAlign;
    p.blackIs1 = blackIs1;
    return p;
}

} // namespace

// A nonzero count means some code in a table is a prefix of another, which would make decoding
// ambiguous.
TEST(CcittFax, CodeTablesArePrefixFree) {
    EXPECT_EQ(ccittTableConflictsForTesting(), 0);
}

TEST(CcittFax, DecodesLibtiffStreams) {
    struct Coding {
        const char* suffix;
        int k;
        bool byteAlign;
    };
    // libtiff writes an EOL before every G3 line; "fill" aligns those EOLs to bytes.
    const Coding codings[] = {{"g4", -1, false},
                              {"g3", 0, false},
                              {"g3_2d", 1, false},
                              {"g3_fill", 0, true},
                              {"g3_2d_fill", 1, true}};
    for (const auto& img : kImages) {
        const auto pbm = filterFixture(std::string("fax_") + img.name + ".out");
        for (const auto& c : codings) {
            const std::string file = std::string("fax_") + img.name + "_" + c.suffix + ".bin";
            const auto input = filterFixture(file);
            std::vector<uint8_t> out;
            // black as 1: the same bits as the PBM raster
            ASSERT_TRUE(ccittFaxDecode(input, paramsFor(img, c.k, c.byteAlign, true), out)) << file;
            EXPECT_EQ(withoutPadBits(out, img.width), withoutPadBits(pbm, img.width)) << file;
            // black as 0 (the default): the inverse
            ASSERT_TRUE(ccittFaxDecode(input, paramsFor(img, c.k, c.byteAlign, false), out))
                << file;
            EXPECT_EQ(withoutPadBits(inverted(out), img.width), withoutPadBits(pbm, img.width))
                << file;
        }
    }
}

TEST(CcittFax, EachRowStartsOnAByte) {
    // 203 columns: rows of 26 bytes, the last 5 bits of each row padding (white).
    const auto input = filterFixture("fax_shapes_g4.bin");
    CcittParams p = paramsFor(kImages[0], -1, false, true);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ccittFaxDecode(input, p, out));
    // One 26-byte row for each of the 61 rows.
    EXPECT_EQ(out.size(), 26u * 61u);
    // pad bits are white
    for (size_t row = 0; row < 61; ++row)
        EXPECT_EQ(out[row * 26 + 25] & 0x1F, 0) << row;
}

TEST(CcittFax, AllWhiteGroup4) {
    // Two lines of vertical-0 codes against the white reference line, then EOFB.
    const std::vector<uint8_t> input{0xC0, 0x04, 0x00, 0x40, 0x00};
    CcittParams p;
    p.width = 16;
    p.height = 2;
    p.columns = 16;
    p.k = -1;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ccittFaxDecode(input, p, out));
    // Two rows of 16 white pixels give four 0xFF bytes, since black is 0 by default.
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(CcittFax, ShortDataKeepsTheCompletedRows) {
    const auto full = filterFixture("fax_shapes_g3.bin");
    const auto pbm = filterFixture("fax_shapes.out");
    // The data is cut at half its size, three bytes short, and to nothing. Each time the decoder
    // still returns true and keeps only whole rows, all matching the start of the reference.
    for (const size_t keep : {full.size() / 2, full.size() - 3, size_t{0}}) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(keep));
        std::vector<uint8_t> out;
        ASSERT_TRUE(ccittFaxDecode(cut, paramsFor(kImages[0], 0, false, true), out)) << keep;
        EXPECT_EQ(out.size() % 26, 0u);
        EXPECT_LT(out.size(), pbm.size());
        EXPECT_EQ(withoutPadBits(out, 203),
                  withoutPadBits(std::vector<uint8_t>(pbm.begin(),
                                                      pbm.begin() + static_cast<long>(out.size())),
                                 203));
    }
}

TEST(CcittFax, HeightLimitsTheRows) {
    const auto input = filterFixture("fax_noise_g4.bin");
    CcittParams p = paramsFor(kImages[1], -1, false, true);
    p.height = 7;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ccittFaxDecode(input, p, out));
    // 77 columns give 10 bytes per row, and the height stops decoding after 7 rows.
    EXPECT_EQ(out.size(), 7u * 10u);
}

TEST(CcittFax, RunsPastTheLineFail) {
    // The shapes image coded for 203 columns, read as 100 columns wide: its first line's
    // white run of 203 pixels does not fit.
    for (const char* file : {"fax_shapes_g3.bin", "fax_shapes_g4.bin"}) {
        // k is chosen from the file name: -1 for the g4 stream and 0 for g3.
        CcittParams p = paramsFor(
            kImages[0], std::string(file).find("g4") != std::string::npos ? -1 : 0, false, true);
        p.columns = 100;
        std::vector<uint8_t> out;
        EXPECT_FALSE(ccittFaxDecode(filterFixture(file), p, out)) << file;
        // A failed decode leaves nothing in out.
        EXPECT_TRUE(out.empty());
    }
}

TEST(CcittFax, UnusableSizesFail) {
    const std::vector<uint8_t> input{0x80};
    const struct {
        int columns;
        int height;
    } cases[] = {{0, 10}, {-8, 10}, {16, 0}, {16, -1}, {1 << 29, 1}, {1 << 20, 1 << 20}};
    for (const auto& c : cases) {
        CcittParams p;
        p.columns = c.columns;
        p.height = c.height;
        std::vector<uint8_t> out;
        EXPECT_FALSE(ccittFaxDecode(input, p, out, 1 << 24)) << c.columns << "x" << c.height;
    }
}

TEST(CcittFax, GarbageEndsWithoutHangingOrOverflowing) {
    // All-ones and all-zeros bit patterns, and a repeating pattern, for every mode.
    for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}, uint8_t{0x01}}) {
        // With 4096 bytes and a height of 100000, the decoder must stop on its own and never write
        // more than 8 bytes for each row of 64 columns.
        const std::vector<uint8_t> input(4096, fill);
        for (const int k : {-1, 0, 1}) {
            CcittParams p;
            p.columns = 64;
            p.height = 100000;
            p.k = k;
            std::vector<uint8_t> out;
            ccittFaxDecode(input, p, out);
            EXPECT_LE(out.size(), 8u * 100000u);
        }
    }
}
