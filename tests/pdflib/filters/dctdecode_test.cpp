/*
 * Checks dctDecode against stored expected output. Reference images must decode byte for byte, and
 * a stream without its end marker must still decode. The third argument switches the color
 * transform. Damaged or oversized input must return false and leave the output empty.
 */
#include <gtest/gtest.h>

#include "pdflib/filters/dctdecode.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::filterFixture;

TEST(DctDecode, MatchesDjpegOnCjpegFiles) {
    // Each name has a .jpg input and a .out file holding exactly the bytes the decode must
    // produce.
    for (const char* name : {"grad_base", "grad_prog", "grad_gray"}) {
        const std::string n = name;
        std::vector<uint8_t> out;
        ASSERT_TRUE(dctDecode(filterFixture(n + ".jpg"), out)) << name;
        EXPECT_EQ(out, filterFixture(n + ".out")) << name;
    }
}

TEST(DctDecode, MissingEndMarkerStillDecodes) {
    auto jpg = filterFixture("grad_base.jpg");
    // The fixture must end with the JPEG end-of-image marker FF D9, so cutting the last two bytes
    // removes exactly that marker and nothing else.
    ASSERT_EQ(jpg[jpg.size() - 2], 0xFF);
    ASSERT_EQ(jpg.back(), 0xD9);
    jpg.resize(jpg.size() - 2);
    std::vector<uint8_t> out;
    ASSERT_TRUE(dctDecode(jpg, out));
    EXPECT_EQ(out, filterFixture("grad_base.out"));
}

TEST(DctDecode, ColorTransformZeroKeepsStoredComponents) {
    const auto jpg = filterFixture("grad_base.jpg");
    std::vector<uint8_t> converted;
    std::vector<uint8_t> raw;
    ASSERT_TRUE(dctDecode(jpg, converted, 1));
    ASSERT_TRUE(dctDecode(jpg, raw, 0));
    EXPECT_EQ(converted, filterFixture("grad_base.out"));
    // Without the transform the output has the same size but different bytes, so the argument
    // changes only how samples are converted.
    ASSERT_EQ(raw.size(), converted.size());
    EXPECT_NE(raw, converted);
}

TEST(DctDecode, CorruptDataFailsWithoutEndingTheProcess) {
    const auto good = filterFixture("grad_base.jpg");
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
    };
    // The frame header becomes that of a lossless JPEG, which libjpeg does not decode.
    std::vector<uint8_t> badMarker = good;
    // Searching from offset 2 skips the start-of-image marker, and only the first FF C0 frame
    // marker is changed.
    for (size_t i = 2; i + 1 < badMarker.size(); ++i)
        if (badMarker[i] == 0xFF && badMarker[i + 1] == 0xC0) {
            badMarker[i + 1] = 0xC3;
            break;
        }
    std::vector<uint8_t> noSoi = good;
    // Every JPEG starts with FF D8; clearing the second byte leaves the data with no start marker.
    noSoi[1] = 0x00;
    const Case cases[] = {
        {"empty", {}},
        {"not a jpeg", {'%', 'P', 'D', 'F', '-', '1', '.', '4'}},
        {"no start marker", noSoi},
        {"bad marker", badMarker},
        {"header only", {good.begin(), good.begin() + 20}},
    };
    for (const auto& c : cases) {
        // Out starts non-empty so that the check after the call proves a failing decode clears it.
        std::vector<uint8_t> out{1};
        EXPECT_FALSE(dctDecode(c.input, out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(DctDecode, FrameLargerThanTheLimitFails) {
    auto jpg = filterFixture("grad_base.jpg");
    // Find the frame header (FF C0) and claim 30000 x 30000 pixels.
    size_t at = 2;
    while (at + 9 < jpg.size() && !(jpg[at] == 0xFF && jpg[at + 1] == 0xC0))
        ++at;
    // The frame header is FF C0, a two-byte length, a precision byte, then height and width as
    // big-endian pairs at offsets 5-6 and 7-8, so all four bytes must lie inside the file.
    ASSERT_LT(at + 9, jpg.size());
    jpg[at + 5] = 0x75;
    jpg[at + 6] = 0x30;
    jpg[at + 7] = 0x75;
    jpg[at + 8] = 0x30;
    std::vector<uint8_t> out;
    // 30000 x 30000 is 900,000,000 pixels, far past the limit of 64 << 20 = 67,108,864 passed as
    // the last argument.
    EXPECT_FALSE(dctDecode(jpg, out, -1, 64 << 20));
}
