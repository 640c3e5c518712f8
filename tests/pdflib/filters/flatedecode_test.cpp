/*
 * Checks flateDecode and flateDecodeSalvage on zlib streams. Whole fixtures must inflate to the
 * expected text. Damaged ones must fail with the output cleared, while salvage reports whether the
 * data survived whole or cut. Empty input decodes to nothing, bytes after the stream are ignored,
 * and the size limit stops a highly compressed stream, both strict and salvaged.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <zlib.h>

#include "pdflib/filters/flatedecode.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::filterFixture;

TEST(FlateDecode, InflatesZlibStreamsOfEveryLevel) {
    const auto expected = filterFixture("text.out");
    // Both fixtures must inflate to the same text.out, whatever level packed them.
    for (const char* name : {"text_l9.zlib", "text_l1.zlib"}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(flateDecode(filterFixture(name), out)) << name;
        EXPECT_EQ(out, expected) << name;
    }
}

TEST(FlateDecode, DamagedStreamsFail) {
    const auto good = filterFixture("text_l9.zlib");
    const auto expected = filterFixture("text.out");
    // Salvaged, a stream whose deflate data is whole gives all of it; one cut short gives
    // a part of the start.
    enum Salvaged { All, Start, Unknown };
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        Salvaged salvaged;
    };
    // The cases below drop 4 bytes and halve the stream, so a tiny fixture would leave nothing
    // meaningful to test.
    ASSERT_GT(good.size(), 10u);
    std::vector<uint8_t> badSum = good;
    // The last four bytes of a zlib stream are its Adler-32 checksum; flipping bits in the final
    // one breaks only the checksum and leaves the deflate data whole.
    badSum[good.size() - 1] = static_cast<uint8_t>(good[good.size() - 1] ^ 0x55);
    std::vector<uint8_t> badHeader = good;
    badHeader[0] = 0x79;
    const Case cases[] = {
        {"truncated", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}, Start},
        {"missing checksum", {good.begin(), good.end() - 4}, All},
        {"bad checksum", badSum, All},
        {"bad header", badHeader, All},
        {"raw deflate without header", {good.begin() + 2, good.end()}, Unknown},
    };
    for (const auto& c : cases) {
        // Prefilled so that the expectation below shows a failed strict decode empties the output.
        std::vector<uint8_t> out{1, 2, 3};
        EXPECT_FALSE(flateDecode(c.input, out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;

        // Salvage runs on the same input, reusing the output right after the strict decode failed.
        const FlateSalvage how = flateDecodeSalvage(c.input, out);
        if (c.salvaged == All) {
            EXPECT_EQ(how, FlateSalvage::Whole) << c.what;
            EXPECT_EQ(out, expected) << c.what;
        } else {
            EXPECT_EQ(how, FlateSalvage::Cut) << c.what;
        }
        if (c.salvaged == Start) {
            // Half of the compressed bytes must still give more than a quarter of the text, and
            // all of it must be a prefix of the expected output.
            EXPECT_GT(out.size(), expected.size() / 4) << c.what;
            EXPECT_LT(out.size(), expected.size()) << c.what;
            EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin())) << c.what;
        }
    }
    std::vector<uint8_t> out{1};
    // Unlike flateDecode, which accepts empty input, salvaging nothing reports Cut.
    EXPECT_EQ(flateDecodeSalvage({}, out), FlateSalvage::Cut);
    EXPECT_TRUE(out.empty());
}

TEST(FlateDecode, EmptyStreamIsEmpty) {
    // /Length 0 streams with /FlateDecode occur in real files (an empty page content).
    std::vector<uint8_t> out{1};
    EXPECT_TRUE(flateDecode({}, out));
    EXPECT_TRUE(out.empty());
}

TEST(FlateDecode, TrailingBytesAfterTheStreamAreIgnored) {
    auto input = filterFixture("text_l9.zlib");
    input.insert(input.end(), {'\r', '\n', 'x'});
    std::vector<uint8_t> out;
    ASSERT_TRUE(flateDecode(input, out));
    EXPECT_EQ(out, filterFixture("text.out"));
}

TEST(FlateDecode, BombStopsAtTheLimit) {
    // 8 MB of zeros deflate to about 8 KB: far beyond the first 10x buffer.
    std::vector<uint8_t> zeros(8 << 20, 0);
    // compressBound gives the worst-case packed size; compress2 then lowers size to the real
    // length.
    uLongf size = compressBound(zeros.size());
    std::vector<uint8_t> packed(size);
    ASSERT_EQ(compress2(packed.data(), &size, zeros.data(), zeros.size(), 9), Z_OK);
    packed.resize(size);

    std::vector<uint8_t> out;
    EXPECT_FALSE(flateDecode(packed, out, 1 << 20));
    EXPECT_TRUE(out.empty());
    // The limit is inclusive: 8 << 20 = 8,388,608 output bytes pass with a limit of exactly that,
    // and one less fails.
    EXPECT_TRUE(flateDecode(packed, out, zeros.size())); // exactly at the limit
    EXPECT_EQ(out.size(), zeros.size());
    EXPECT_FALSE(flateDecode(packed, out, zeros.size() - 1));
    // Salvaging stops at the limit too.
    EXPECT_EQ(flateDecodeSalvage(packed, out, 1 << 20), FlateSalvage::Cut);
    // Salvage keeps what was inflated up to the limit: exactly 1 << 20 bytes.
    EXPECT_EQ(out.size(), size_t{1} << 20);
}
