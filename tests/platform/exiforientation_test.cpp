// Reading a JPEG's EXIF orientation from hostile and unusual blocks, and turning pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exiforientation.h"

using platform::Bitmap;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v, high byte first when big is true: 0x1234 gives 12 34 big-endian and
// 34 12 little-endian.
void put16(Bytes& b, unsigned v, bool big) {
    if (big)
        b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else
        b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

void put32(Bytes& b, uint32_t v, bool big) {
    // The two halves go in the chosen byte order, so 0x00010002 becomes 00 01 00 02 big-endian and
    // 02 00 01 00 little-endian.
    put16(b, big ? v >> 16 : v & 0xFFFF, big);
    put16(b, big ? v & 0xFFFF : v >> 16, big);
}

// A TIFF block with one IFD0 entry.
Bytes tiff(bool big, uint16_t tag, uint16_t type, uint32_t count, uint32_t value,
           uint32_t ifdOffset = 8, uint16_t entries = 1) {
    // The byte order mark is MM or II, followed by 42 written in that same order.
    Bytes t = {static_cast<uint8_t>(big ? 'M' : 'I'), static_cast<uint8_t>(big ? 'M' : 'I')};
    put16(t, 42, big);
    // The IFD offset counts from the start of the TIFF block; the default 8 puts the IFD right
    // after this 8-byte header, and a large value points past the block.
    put32(t, ifdOffset, big);
    // Only one entry is ever written, so a large entries count claims more bytes than the block
    // holds.
    put16(t, entries, big);
    put16(t, tag, big);
    put16(t, type, big);
    put32(t, count, big);
    // A type 3 value fills the first two bytes of the four-byte value field and is padded with
    // zeros; any other type fills all four bytes.
    if (type == 3) {
        put16(t, value, big);
        put16(t, 0, big);
    } else {
        put32(t, value, big);
    }
    put32(t, 0, big);
    return t;
}

// SOI, the given segments (marker, payload), then SOS.
Bytes jpeg(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
    Bytes f = {0xFF, 0xD8};
    for (const auto& [marker, payload] : segments) {
        f.insert(f.end(), {0xFF, marker});
        // The length is big-endian and counts its own two bytes, so a 5-byte payload gives 7.
        put16(f, static_cast<unsigned>(payload.size() + 2), true);
        f.insert(f.end(), payload.begin(), payload.end());
    }
    // A start-of-scan marker with an empty segment ends the header, and the reader stops looking
    // there.
    f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x02});
    return f;
}

Bytes exif(const Bytes& t) {
    Bytes p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), t.begin(), t.end());
    return p;
}

} // namespace

TEST(ExifOrientation, ReadsTheTagAndRefusesMalformedBlocks) {
    // An APP1 payload without the EXIF header, which the reader must skip and not take as EXIF.
    const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 0};
    struct Case {
        const char* what;
        Bytes file;
        // Every malformed block, and every file without the tag, must give 1.
        int expected;
    } cases[] = {
        {"big-endian short", jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 1, 6))}}), 6},
        {"little-endian short", jpeg({{0xE1, exif(tiff(false, 0x0112, 3, 1, 8))}}), 8},
        {"long value", jpeg({{0xE1, exif(tiff(false, 0x0112, 4, 1, 3))}}), 3},
        {"after an XMP block and a comment",
         jpeg({{0xE1, xmp}, {0xFE, {'h', 'i'}}, {0xE1, exif(tiff(true, 0x0112, 3, 1, 5))}}), 5},
        {"no EXIF block", jpeg({{0xE0, {'J', 'F', 'I', 'F', 0}}}), 1},
        {"other tag only", jpeg({{0xE1, exif(tiff(true, 0x0131, 3, 1, 6))}}), 1},
        {"value out of range", jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 1, 9))}}), 1},
        {"value zero", jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 1, 0))}}), 1},
        {"count zero", jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 0, 6))}}), 1},
        {"wrong type", jpeg({{0xE1, exif(tiff(true, 0x0112, 2, 1, 6))}}), 1},
        {"IFD past the block", jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 1, 6, 0xFFFFFFF0))}}), 1},
        {"more entries than bytes", jpeg({{0xE1, exif(tiff(true, 0x0131, 3, 1, 6, 8, 60000))}}), 1},
        {"bad byte order mark", jpeg({{0xE1, exif(Bytes{'X', 'X', 0, 42, 0, 0, 0, 8})}}), 1},
        {"not a JPEG", Bytes{'B', 'M', 0, 0}, 1},
        {"segment length past the end", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E'}, 1},
        {"segment length below two", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xDA}, 1},
        {"EXIF after the picture data", [] {
             Bytes f = jpeg({});
             const Bytes late = jpeg({{0xE1, exif(tiff(true, 0x0112, 3, 1, 6))}});
             // Dropping the second file's SOI puts its EXIF segment after the first SOS, where it
             // must be ignored.
             f.insert(f.end(), late.begin() + 2, late.end());
             return f;
         }(),
         1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::jpegExifOrientation(c.file), c.expected) << c.what;

    // Every truncation of a real photo's header reads within its bytes and finds the tag
    // only when the whole block is there.
    std::ifstream in(std::string(VK_TEST_DATA_DIR) + "/images/orient6.jpg", std::ios::binary);
    const Bytes photo{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(photo.size(), 100u);
    ASSERT_EQ(platform::jpegExifOrientation(photo), 6);
    // The first segment's length is in bytes 4 and 5, after SOI and the marker, and counts itself,
    // so that block ends at 4 plus the length; this assumes the EXIF block comes first.
    const size_t blockEnd = 4 + (size_t{photo[4]} << 8 | photo[5]);
    for (size_t n = 0; n < 120; ++n) {
        const Bytes part(photo.begin(), photo.begin() + static_cast<long>(n));
        // Every shorter prefix must give 1 without reading past its last byte.
        EXPECT_EQ(platform::jpegExifOrientation(part), n >= blockEnd ? 6 : 1) << n;
    }
}

// A 3 x 2 picture of distinct pixels (8-bit indices, bottom-up with alpha) turned by each
// orientation: every pixel lands where the turn puts it, the alpha with it.
TEST(ExifOrientation, TurnsPixelsAndAlpha) {
    // Stored rows from the top: a b c / d e f.
    const char stored[2][4] = {"abc", "def"};
    struct Case {
        int orientation;
        std::vector<std::string> shown; // rows from the top
    } cases[] = {
        {1, {"abc", "def"}},     {2, {"cba", "fed"}},     {3, {"fed", "cba"}},
        {4, {"def", "abc"}},     {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}},
        {7, {"fc", "eb", "da"}}, {8, {"cf", "be", "ad"}}, {9, {"abc", "def"}},
    };
    // Orientation 6 turns the picture a quarter turn clockwise, so the left column read from the
    // bottom, d then a, becomes the top row; 9 is out of range and leaves the picture as stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        Bitmap bmp;
        bmp.width = 3;
        bmp.height = 2; // bottom-up
        bmp.bitsPerPixel = 8;
        bmp.bits.assign(bmp.stride() * 2, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // Bits are bottom-up, so top row y goes to bits row 1 - y, and abc lands in row 1.
                bmp.bits[static_cast<size_t>(1 - y) * bmp.stride() + static_cast<size_t>(x)] =
                    static_cast<uint8_t>(stored[y][x]);
                // Alpha is top-down with no padding, and each value is the pixel's letter plus
                // 100, so a gets 197.
                bmp.alpha.push_back(static_cast<uint8_t>(stored[y][x] + 100));
            }
        platform::applyOrientation(bmp, c.orientation);
        // Orientations 5 to 8 swap width and height, so the 3 x 2 picture becomes 2 wide and 3
        // high.
        ASSERT_EQ(bmp.pixelHeight(), static_cast<int>(c.shown.size()));
        ASSERT_EQ(bmp.width, static_cast<int>(c.shown[0].size()));
        for (int y = 0; y < bmp.pixelHeight(); ++y)
            for (int x = 0; x < bmp.width; ++x) {
                const char want = c.shown[static_cast<size_t>(y)][static_cast<size_t>(x)];
                EXPECT_EQ(bmp.topDownRow(y)[x], want) << x << "," << y;
                EXPECT_EQ(bmp.alpha[static_cast<size_t>(y * bmp.width + x)], want + 100);
            }
    }
}
