/*
 * Checks applyPredictor, which undoes PNG (10-15), TIFF (2) and pass-through (1) predictors in
 * place on already decoded stream data. It is tested on output from real encoders after Flate or
 * LZW, on row rules with small hand-made inputs, on parameter sets it must refuse, and against an
 * output limit.
 */
#include <gtest/gtest.h>

#include "pdflib/filters/flatedecode.h"
#include "pdflib/filters/lzwdecode.h"
#include "pdflib/filters/predictor.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::filterFixture;

TEST(Predictor, UndoesPredictorsOfRealEncoders) {
    struct Case {
        const char* encoded;
        bool lzw; // else Flate
        PredictorParams params;
        const char* expected;
    };
    const Case cases[] = {
        // qpdf's cross-reference stream: PNG Up rows of 4 bytes
        {"qpdf_xref.bin", false, {12, 4, 1, 8}, "qpdf_xref.out"},
        // PNG image data: one filter-type byte per row
        {"grad_png_none.zlib", false, {15, 64, 3, 8}, "grad_rgb.out"},
        {"grad_png_mixed.zlib", false, {15, 64, 3, 8}, "grad_rgb.out"},
        {"plasma_png_mixed.zlib", false, {15, 48, 3, 8}, "plasma_rgb.out"},
        {"grad16_png_mixed.zlib", false, {15, 40, 3, 16}, "grad16_rgb_from_png.out"},
        // TIFF horizontal differencing from libtiff, 8 and 16 bits per sample
        {"grad_lzw_pred2.bin", true, {2, 64, 3, 8}, "grad_rgb.out"},
        {"grad_zip_pred2.bin", false, {2, 64, 3, 8}, "grad_rgb.out"},
        {"grad16_lzw_pred2.bin", true, {2, 40, 3, 16}, "grad16_rgb.out"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data;
        const auto encoded = filterFixture(c.encoded);
        // Predictors apply after the compression filter, so the stream is decoded first and the
        // result is then transformed in place.
        ASSERT_TRUE(c.lzw ? lzwDecode(encoded, data) : flateDecode(encoded, data)) << c.encoded;
        ASSERT_TRUE(applyPredictor(data, c.params)) << c.encoded;
        EXPECT_EQ(data, filterFixture(c.expected)) << c.encoded;
    }
}

// Worked PNG cases: Sub with 2 bytes per pixel adds the byte two places left, so 1,2,1,1,1,1
// becomes 1,2,2,3,3,4. Up gives 1+10=11 and 1+20=21. Average then gives 4+(0+11)/2=9 and
// 4+(9+21)/2=19. Paeth's first byte predicts 10 from above, giving 11, and 200+100 wraps to 44.
TEST(Predictor, RowRulesAndEdges) {
    struct Case {
        const char* what;
        PredictorParams params;
        std::vector<uint8_t> input;
        std::vector<uint8_t> expected;
    };
    // Each parameter set reads predictor, columns, colors, bits per component; with PNG values the
    // tag byte of each row picks its filter. TIFF sums whole samples: 0x01F0+0x0020=0x0210 carries
    // into the high byte, and 0xFFFF+2 wraps to 1. 4-bit rows of three samples turn 1,2,3 into
    // 1,3,6 and keep the pad nibble F. A 1-bit row of 0x80 accumulates to all ones, 0xFF.
    const Case cases[] = {
        {"png none strips the tag byte",
         {12, 5, 1, 8},
         {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"unknown png tag copies the row", {12, 2, 1, 8}, {7, 9, 9}, {9, 9}},
        {"png sub with two bytes per pixel",
         {11, 3, 2, 8},
         {1, 1, 2, 1, 1, 1, 1},
         {1, 2, 2, 3, 3, 4}},
        {"png up and average",
         {13, 2, 1, 8},
         {0, 10, 20, 2, 1, 1, 3, 4, 4},
         {10, 20, 11, 21, 9, 19}},
        {"png paeth", {14, 2, 1, 8}, {0, 10, 20, 4, 1, 1}, {10, 20, 11, 21}},
        {"sums wrap at 256", {12, 1, 1, 8}, {0, 200, 2, 100}, {200, 44}},
        {"truncated last row keeps the previous row's tail",
         {12, 4, 1, 8},
         {0, 1, 2, 3, 4, 0, 9},
         {1, 2, 3, 4, 9, 2, 3, 4}},
        {"truncated first row is completed with zeros", {10, 4, 1, 8}, {0, 5, 6}, {5, 6, 0, 0}},
        {"a lone tag byte ends the output", {12, 2, 1, 8}, {0, 1, 2, 0}, {1, 2}},
        {"tiff 8-bit rgb", {2, 2, 3, 8}, {10, 20, 30, 1, 2, 3}, {10, 20, 30, 11, 22, 33}},
        {"tiff 16-bit carries into the high byte",
         {2, 2, 1, 16},
         {0x01, 0xF0, 0x00, 0x20},
         {0x01, 0xF0, 0x02, 0x10}},
        {"tiff 16-bit wraps at 65536",
         {2, 2, 1, 16},
         {0xFF, 0xFF, 0x00, 0x02},
         {0xFF, 0xFF, 0x00, 0x01}},
        {"tiff 4-bit keeps the pad bits",
         {2, 3, 1, 4},
         {0x12, 0x3F, 0x11, 0x10},
         {0x13, 0x6F, 0x12, 0x30}},
        {"tiff 1-bit", {2, 8, 1, 1}, {0x80}, {0xFF}},
        {"predictor 1 passes rows through", {1, 3, 1, 8}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"predictor 1 with unusable columns keeps the data", {1, 0, 1, 8}, {1, 2, 3}, {1, 2, 3}},
        {"empty input", {12, 3, 1, 8}, {}, {}},
    };
    for (const auto& c : cases) {
        auto data = c.input;
        ASSERT_TRUE(applyPredictor(data, c.params)) << c.what;
        EXPECT_EQ(data, c.expected) << c.what;
    }
}

TEST(Predictor, UnusableParametersFail) {
    // Zero or negative columns, colors or bits, very large columns or colors, and 32 bits with
    // predictor 2 each make it return false, whereas predictor 1 with 0 columns keeps the data.
    const PredictorParams bad[] = {
        {12, 0, 1, 8},       {12, 4, 0, 8},       {12, 4, 1, 0}, {12, 4, -3, 8},
        {12, 1 << 30, 4, 8}, {12, 4, 1 << 29, 8}, {2, 4, 1, 32}, {15, 2147483647, 1, 1},
    };
    for (const auto& p : bad) {
        std::vector<uint8_t> data{0, 1, 2, 3, 4};
        EXPECT_FALSE(applyPredictor(data, p))
            << p.predictor << " " << p.columns << " " << p.colors << " " << p.bitsPerComponent;
    }
}

TEST(Predictor, OutputStaysWithinTheLimit) {
    // A huge row from a tiny input would be completed with zeros up to its full length.
    std::vector<uint8_t> data{0, 1};
    // 1 << 20 columns would pad the one-byte row to 1,048,576 bytes, past the 65,536 limit, so the
    // call fails; 1 << 10 gives a 1024-byte row within it.
    EXPECT_FALSE(applyPredictor(data, {12, 1 << 20, 1, 8}, 1 << 16));
    data = {0, 1};
    EXPECT_TRUE(applyPredictor(data, {12, 1 << 10, 1, 8}, 1 << 16));
    EXPECT_EQ(data.size(), 1u << 10);
}
