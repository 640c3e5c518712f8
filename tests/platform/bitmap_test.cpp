// The picture decoders against files written by ImageMagick (and a few made by hand), with
// the pixels ImageMagick itself reads from them. Fixtures: tests/data/images/make_images.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bitmap.h"

using platform::Bitmap;

namespace {

std::vector<uint8_t> readImage(const std::string& name) {
    std::ifstream in(std::string(VK_TEST_DATA_DIR) + "/images/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pixel at (x, y from the top) as red, green, blue.
std::array<int, 3> rgbAt(const Bitmap& bmp, int x, int y) {
    const uint8_t* row = bmp.topDownRow(y);
    auto fromPalette = [&](unsigned index) -> std::array<int, 3> {
        if (index >= bmp.paletteCount())
            return {-1, -1, -1};
        const uint8_t* e = &bmp.palette[index * 4];
        return {e[2], e[1], e[0]};
    };
    switch (bmp.bitsPerPixel) {
    case 1:
        return fromPalette((row[x / 8] >> (7 - x % 8)) & 1);
    case 4:
        return fromPalette(x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F);
    case 8:
        return fromPalette(row[x]);
    case 16: {
        const unsigned v = static_cast<unsigned>(row[2 * x] | row[2 * x + 1] << 8);
        auto scale = [](unsigned c) { return static_cast<int>((c * 255 + 15) / 31); };
        return {scale(v >> 10 & 31), scale(v >> 5 & 31), scale(v & 31)};
    }
    case 24:
        return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    case 32:
        return {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    }
    return {-1, -1, -1};
}

struct DecodeCase {
    const char* file;
    const char* expected; // ImageMagick's RGB reading of the file
    int bitsPerPixel;
    int tolerance; // JPEG decoders may round differently
    bool alpha;
};

const DecodeCase kDecodeCases[] = {
    {"rgb24.bmp", "rgb24.bmp.rgb", 24, 0, false},
    {"rgb24td.bmp", "rgb24.bmp.rgb", 24, 0, false},
    {"rgb555.bmp", "rgb555.bmp.rgb", 16, 1, false},
    {"rgb565.bmp", "rgb565.bmp.rgb", 24, 1, false},
    {"rgb32v4.bmp", "rgb32v4.bmp.rgb", 32, 0, false},
    {"pal8.bmp", "pal8.bmp.rgb", 8, 0, false},
    {"pal8td.bmp", "pal8.bmp.rgb", 8, 0, false},
    {"rle8.bmp", "rle8.bmp.rgb", 8, 0, false},
    {"pal4.bmp", "pal4.bmp.rgb", 4, 0, false},
    {"pal4v5.bmp", "pal4v5.bmp.rgb", 4, 0, false},
    {"rle4.bmp", "rle4.rgb", 4, 0, false},
    {"mono.bmp", "mono.bmp.rgb", 1, 0, false},
    {"core8.bmp", "core8.rgb", 8, 0, false},
    {"photo.jpg", "photo.jpg.rgb", 24, 3, false},
    {"gray.jpg", "gray.jpg.rgb", 8, 3, false},
    {"cmyk.jpg", "cmyk.jpg.rgb", 24, 6, false},
    {"pal.gif", "pal.gif.rgb", 8, 0, false},
    {"interlaced.gif", "interlaced.gif.rgb", 8, 0, false},
    {"trans.gif", "trans.gif.rgb", 8, 0, true},
    {"pal.png", "pal.png.rgb", 8, 0, false},
    {"paltrans.png", "paltrans.png.rgb", 8, 0, true},
    {"gray16.png", "gray16.png.rgb", 8, 1, false},
    {"interlaced.png", "interlaced.png.rgb", 24, 1, false},
    {"alpha.png", "alpha.png.rgb", 24, 1, true},
    {"alpha32v5.bmp", "alpha32v5.bmp.rgb", 32, 0, true},
    {"alpha32fields.bmp", "alpha32fields.bmp.rgb", 32, 0, true},
    // Photos with an EXIF orientation, against ImageMagick's reading turned upright.
    {"orient1.jpg", "orient1.jpg.rgb", 24, 3, false},
    {"orient2.jpg", "orient2.jpg.rgb", 24, 3, false},
    {"orient3.jpg", "orient3.jpg.rgb", 24, 3, false},
    {"orient4.jpg", "orient4.jpg.rgb", 24, 3, false},
    {"orient5.jpg", "orient5.jpg.rgb", 24, 3, false},
    {"orient6.jpg", "orient6.jpg.rgb", 24, 3, false},
    {"orient7.jpg", "orient7.jpg.rgb", 24, 3, false},
    {"orient8.jpg", "orient8.jpg.rgb", 24, 3, false},
};

TEST(BitmapTest, DecodedPixelsEqualImageMagicksReading) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = readImage(c.file);
        const std::vector<uint8_t> expected = readImage(c.expected);
        ASSERT_FALSE(file.empty());
        Bitmap bmp;
        ASSERT_TRUE(platform::decodePicture(file, bmp));
        EXPECT_EQ(bmp.bitsPerPixel, c.bitsPerPixel);
        const int w = bmp.width;
        const int h = bmp.pixelHeight();
        if (std::string(c.file).starts_with("orient")) {
            EXPECT_EQ(w, 48) << "turned upright: wider than high";
        }
        ASSERT_EQ(expected.size(), static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto rgb = rgbAt(bmp, x, y);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(rgb[static_cast<size_t>(k)] -
                                                     expected[(static_cast<size_t>(y * w + x)) * 3 +
                                                              static_cast<size_t>(k)]));
            }
        EXPECT_LE(worst, c.tolerance);
        EXPECT_EQ(!bmp.alpha.empty(), c.alpha);
        if (c.alpha) {
            const std::vector<uint8_t> alpha = readImage(std::string(c.file) + ".alpha");
            ASSERT_EQ(bmp.alpha.size(), alpha.size());
            for (size_t i = 0; i < alpha.size(); ++i)
                ASSERT_LE(std::abs(bmp.alpha[i] - alpha[i]), 1) << "alpha at " << i;
        }
    }
}

TEST(BitmapTest, BottomUpAndTopDownRowsGiveTheSamePicture) {
    for (auto [a, b] : {std::pair{"rgb24.bmp", "rgb24td.bmp"}, {"pal8.bmp", "pal8td.bmp"}}) {
        Bitmap up;
        Bitmap down;
        ASSERT_TRUE(platform::decodeBmp(readImage(a), up));
        ASSERT_TRUE(platform::decodeBmp(readImage(b), down));
        EXPECT_GT(up.height, 0);
        EXPECT_LT(down.height, 0);
        for (int y = 0; y < up.pixelHeight(); ++y)
            EXPECT_EQ(0, std::memcmp(up.topDownRow(y), down.topDownRow(y), up.stride())) << a;
    }
}

TEST(BitmapTest, BrokenAndHostileFilesAreRefused) {
    const char* kFiles[] = {"bad_offset.bmp",       "bad_truncated.bmp", "bad_huge.bmp",
                            "bad_headers_only.jpg", "bad_half.jpg",      "bad_huge.gif",
                            "bad_truncated.gif",    "bad_crc.png",       "bad_unknown.img"};
    for (const char* name : kFiles) {
        const std::vector<uint8_t> file = readImage(name);
        ASSERT_FALSE(file.empty()) << name;
        Bitmap bmp;
        EXPECT_FALSE(platform::decodePicture(file, bmp)) << name;
        EXPECT_TRUE(bmp.bits.empty()) << name;
        EXPECT_EQ(bmp.width, 0) << name;
    }
}

// Every prefix of every good file is refused or decoded, never read past (the sanitizer
// build checks the reads).
TEST(BitmapTest, EveryPrefixOfAGoodFileIsHandled) {
    for (const char* name :
         {"pal4.bmp", "rle4.bmp", "rle8.bmp", "core8.bmp", "photo.jpg", "trans.gif", "alpha.png"}) {
        const std::vector<uint8_t> file = readImage(name);
        for (size_t n = 0; n < file.size(); n += 7) {
            const std::vector<uint8_t> prefix(file.begin(),
                                              file.begin() + static_cast<ptrdiff_t>(n));
            Bitmap bmp;
            if (platform::decodePicture(prefix, bmp)) {
                EXPECT_GE(bmp.bits.size(), bmp.stride() * static_cast<size_t>(bmp.pixelHeight()))
                    << name << " " << n;
            }
        }
    }
}

TEST(BitmapTest, PixelLimit) {
    EXPECT_TRUE(Bitmap::sizeAllowed(1, 1));
    EXPECT_TRUE(Bitmap::sizeAllowed(10000, 5000));
    EXPECT_FALSE(Bitmap::sizeAllowed(10001, 5000));
    EXPECT_FALSE(Bitmap::sizeAllowed(65535, 65535));
    EXPECT_FALSE(Bitmap::sizeAllowed(0, 10));
    EXPECT_FALSE(Bitmap::sizeAllowed(uint64_t{1} << 32, 1));
}

} // namespace
