// Bitmap: a decoded picture in the device-independent bitmap layout the image writer
// expects, and the decoders that produce it from JPEG, BMP, GIF and PNG file bytes.
//
// Every decoder takes untrusted bytes: it never reads past them, never ends the process,
// and refuses (returns false, leaving the bitmap empty) a file that is truncated, corrupt,
// of an unsupported kind or larger than kMaxPicturePixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Pixel limit of a decoded picture: a header claiming 65535 x 65535 pixels is refused before
// any sample memory is taken. 50 million pixels at 4 bytes stay below 256 MiB of samples.
inline constexpr uint64_t kMaxPicturePixels = 50'000'000;

struct Bitmap {
    int32_t width = 0;
    // Positive: rows stored bottom-up (the first row in `bits` is the bottom one);
    // negative: top-down.
    int32_t height = 0;
    // 1, 4, 8 (indices into `palette`), 16 (5-5-5 with blue in the low bits), 24 (blue,
    // green, red) or 32 (blue, green, red, unused).
    int bitsPerPixel = 0;
    // Colour table of up to 2^bitsPerPixel entries, 4 bytes each (blue, green, red, 0).
    std::vector<uint8_t> palette;
    // Rows of ((bitsPerPixel * width + 31) / 32) * 4 bytes.
    std::vector<uint8_t> bits;
    // Optional opacity, one byte per pixel (0 transparent, 255 opaque), rows top-down.
    // Empty when the picture is opaque.
    std::vector<uint8_t> alpha;

    int32_t pixelHeight() const { return height < 0 ? -height : height; }
    size_t stride() const { return strideFor(bitsPerPixel, width); }
    size_t paletteCount() const { return palette.size() / 4; }
    // The bytes of row y counted from the top of the picture.
    const uint8_t* topDownRow(int32_t y) const;

    static size_t strideFor(int bitsPerPixel, int32_t width) {
        return (static_cast<size_t>(bitsPerPixel) * static_cast<size_t>(width) + 31) / 32 * 4;
    }
    // Whether width x height is positive and within kMaxPicturePixels.
    static bool sizeAllowed(uint64_t width, uint64_t height);
};

// Windows bitmap: BITMAPCOREHEADER, BITMAPINFOHEADER and the V2 to V5 headers; 1, 4, 8, 16,
// 24 and 32 bits per pixel; uncompressed, RLE8, RLE4 and bit fields; bottom-up or top-down.
// An alpha mask (in the V3 to V5 headers, or the fourth of BI_ALPHABITFIELDS) gives alpha,
// unless every pixel is opaque or every one fully transparent (a byte left unused).
bool decodeBmp(std::span<const uint8_t> file, Bitmap& out);
// JPEG (baseline or progressive): 24-bit RGB, or 8-bit with a gray colour table for
// grayscale files; CMYK (also Adobe-inverted) is converted to RGB. A picture with an EXIF
// orientation is turned upright (platform/exiforientation.h).
bool decodeJpeg(std::span<const uint8_t> file, Bitmap& out);
// GIF: the first frame on the logical screen, 8-bit with its colour table; a transparent
// colour index becomes alpha 0.
bool decodeGif(std::span<const uint8_t> file, Bitmap& out);
// PNG: palette files (with alpha from their transparent entries) and gray files without
// transparency as 8-bit palette bitmaps, the others as 24-bit RGB, with alpha when the file
// has an alpha channel or a transparent colour.
bool decodePng(std::span<const uint8_t> file, Bitmap& out);

// Picks the decoder by the file's first bytes. False for an unknown format.
bool decodePicture(std::span<const uint8_t> file, Bitmap& out);

} // namespace platform
