// The one libjpeg glue: what it refuses and why, how data that runs out ends under each
// policy, and rows compressed by it decoding back to themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/jpegcodec.h"

using platform::decodeJpegSamples;
using platform::encodeJpeg;
using platform::JpegDecodeOptions;
using platform::JpegEncodeInput;
using platform::JpegSamples;

namespace {

// The picture is 32 by 24 pixels. x * 8 stays at most 248 and y * 10 at most 230, so gradient
// values never wrap in a byte.
constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 24;

// A colour gradient in red, green, blue rows.
std::vector<uint8_t> gradient() {
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            // Pixels are packed RGB, three bytes each, row after row with no padding.
            uint8_t* p = &rgb[(y * kWidth + x) * 3];
            p[0] = static_cast<uint8_t>(x * 8);
            p[1] = static_cast<uint8_t>(y * 10);
            p[2] = 128;
        }
    return rgb;
}

// Encodes the rows with default JpegEncodeInput settings apart from the size. The row callback
// hands out row y at offset y * 32 * 3, and the sink appends every chunk and reports success.
std::vector<uint8_t> encoded(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> out;
    JpegEncodeInput input;
    input.width = kWidth;
    input.height = kHeight;
    std::string reason;
    // A failed encode is reported with its reason, but the function still returns whatever reached
    // the sink.
    EXPECT_TRUE(encodeJpeg(
        input, [&](uint32_t y) { return rgb.data() + y * kWidth * 3; },
        [&](const uint8_t* bytes, size_t size) {
            out.insert(out.end(), bytes, bytes + size);
            return true;
        },
        &reason))
        << reason;
    return out;
}

} // namespace

TEST(JpegCodec, RowsRoundTrip) {
    const std::vector<uint8_t> rgb = gradient();
    const std::vector<uint8_t> jpeg = encoded(rgb);
    // A floor on the output size before decoding it.
    ASSERT_GT(jpeg.size(), 100u);
    JpegSamples out;
    std::string reason;
    // Default options decode to three components in RGB order, matching the input layout byte for
    // byte.
    ASSERT_TRUE(decodeJpegSamples(jpeg, {}, out, &reason)) << reason;
    EXPECT_EQ(out.width, kWidth);
    EXPECT_EQ(out.height, kHeight);
    EXPECT_EQ(out.components, 3);
    EXPECT_FALSE(out.bgr);
    ASSERT_EQ(out.samples.size(), rgb.size());
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(int(out.samples[i]) - int(rgb[i])));
    EXPECT_LE(worst, 12) << "quality 95 keeps a smooth gradient close";

    // The display order the picture reader asks for.
    JpegDecodeOptions display;
    display.colours = JpegDecodeOptions::Colours::GrayBgrOrCmyk;
    ASSERT_TRUE(decodeJpegSamples(jpeg, display, out));
    // The order is checked only when the decoder chose BGR. The first sample must then be the blue
    // of pixel 0, which is 128.
    if (out.bgr) {
        EXPECT_NEAR(out.samples[0], rgb[2], 12); // blue first
    }
}

TEST(JpegCodec, RefusalsSayWhy) {
    const std::vector<uint8_t> jpeg = encoded(gradient());
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        JpegDecodeOptions options;
        const char* reason; // "" for any libjpeg message
    };
    JpegDecodeOptions fewPixels;
    // One pixel under 32 * 24 = 768.
    fewPixels.maxPixels = kWidth * kHeight - 1;
    JpegDecodeOptions fewBytes;
    // One byte under 768 * 3 = 2304 samples.
    fewBytes.maxSampleBytes = kWidth * kHeight * 3 - 1;
    JpegDecodeOptions strict;
    strict.requireAllRows = true;
    // The first three quarters of the encoded bytes, so only part of the data is there.
    const std::vector<uint8_t> half(jpeg.begin(), jpeg.begin() + jpeg.size() * 3 / 4);
    const Case cases[] = {
        {"not a JPEG", {'%', 'P', 'D', 'F'}, {}, ""},
        {"empty", {}, {}, ""},
        {"over the pixel limit", jpeg, fewPixels, "too many pixels"},
        {"over the sample limit", jpeg, fewBytes, "too many samples"},
        {"cut short, every row required", half, strict, "the data is cut short"},
    };
    for (const Case& c : cases) {
        JpegSamples out;
        // Filled beforehand so that each case also shows a refusal empties the samples.
        out.samples = {1, 2, 3};
        std::string reason;
        EXPECT_FALSE(decodeJpegSamples(c.data, c.options, out, &reason)) << "case " << c.name;
        EXPECT_TRUE(out.samples.empty()) << "case " << c.name;
        // Cases with a reason check its exact words. The others only need some message from the
        // decoder.
        if (*c.reason) {
            EXPECT_EQ(reason, c.reason) << "case " << c.name;
        } else {
            EXPECT_FALSE(reason.empty()) << "case " << c.name;
        }
    }
}

TEST(JpegCodec, DataThatRunsOutEndsByPolicy) {
    const std::vector<uint8_t> jpeg = encoded(gradient());
    // Cut in the middle of the compressed rows (after the start-of-scan marker).
    size_t scan = 0;
    // Stops at the first match, because !scan ends the loop once scan is set.
    for (size_t i = 0; i + 1 < jpeg.size() && !scan; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            scan = i;
    ASSERT_GT(scan, 0u);
    // Cuts halfway between the scan start and the end of the file. For example, a scan at 600 in
    // 1000 bytes cuts at 800.
    const std::vector<uint8_t> cut(jpeg.begin(),
                                   jpeg.begin() + static_cast<ptrdiff_t>((scan + jpeg.size()) / 2));
    // Drops the last two bytes of the file.
    const std::vector<uint8_t> noEnd(jpeg.begin(), jpeg.end() - 2);
    JpegDecodeOptions strict;
    strict.requireAllRows = true;
    JpegSamples out;
    // The lenient policy (the filter) ends the data with an end marker: rows come out.
    ASSERT_TRUE(decodeJpegSamples(cut, {}, out));
    // Even with the data cut, all 2304 samples come out, so missing rows are filled rather than
    // left out.
    EXPECT_EQ(out.samples.size(), size_t{kWidth} * kHeight * 3);
    EXPECT_TRUE(decodeJpegSamples(noEnd, {}, out));
    // The strict one (pictures) refuses rows that are not in the data.
    std::string reason;
    EXPECT_FALSE(decodeJpegSamples(cut, strict, out, &reason));
    EXPECT_EQ(reason, "the data is cut short");
    // The strict refusal also clears the samples left in out by the previous successful decode.
    EXPECT_TRUE(out.samples.empty());
}

TEST(JpegCodec, ASinkThatFailsEndsTheEncoding) {
    const std::vector<uint8_t> rgb = gradient();
    JpegEncodeInput input;
    input.width = kWidth;
    input.height = kHeight;
    int calls = 0;
    std::string reason;
    EXPECT_FALSE(encodeJpeg(
        input, [&](uint32_t y) { return rgb.data() + y * kWidth * 3; },
        [&](const uint8_t*, size_t) {
            ++calls;
            return false;
        },
        &reason));
    // A single call shows the encoder gives up at the first failed write instead of trying again.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reason, "the output could not be written");
}
