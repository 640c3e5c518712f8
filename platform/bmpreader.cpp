// Our own reader of Windows bitmap files, and the parts of Bitmap shared by all decoders.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "platform/bitmap.h"

namespace platform {

// Maps a row counted from the top onto the stored order. In a bottom-up bitmap of 3 rows, y 0 is
// stored row 2; in a top-down one the stored row is y itself. y must lie in 0..pixelHeight()-1,
// and this is not checked here.
const uint8_t* Bitmap::topDownRow(int32_t y) const {
    const int32_t rows = pixelHeight();
    const size_t row = height > 0 ? static_cast<size_t>(rows - 1 - y) : static_cast<size_t>(y);
    return bits.data() + row * stride();
}

// Both factors are at most INT32_MAX, so their product fits in 64 bits before the comparison. A
// 65535 x 65535 header gives about 4.29 billion pixels and is refused.
bool Bitmap::sizeAllowed(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height <= kMaxPicturePixels;
}

namespace {

// The "BM" file header comes before the info header; the compression codes below are the values
// the info header stores.
constexpr size_t kFileHeader = 14;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One colour channel given by a bit mask, scaled to 0..255.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    // The shift is the mask's lowest set bit and max is the mask shifted down. For the 5-6-5 green
    // mask 0x07E0, shift is 5 and max is 63. A zero mask leaves max at 0, so every pixel then
    // reads as 0 in that channel.
    explicit Channel(uint32_t m) : mask(m) {
        if (m != 0) {
            shift = std::countr_zero(m);
            max = m >> shift;
        }
    }
    uint8_t operator()(uint32_t pixel) const {
        if (max == 0)
            return 0;
        const uint64_t v = (pixel & mask) >> shift;
        // The product is computed in 64 bits, so it cannot overflow for a 32-bit mask. With max
        // 63, a field value of 32 gives 32 * 255 / 63 = 129.
        return static_cast<uint8_t>(v * 255 / max);
    }
};

// Run-length data (RLE8, or RLE4 when `nibbles`) into one index byte per pixel, rows
// bottom-up. Moves outside the picture are clipped. False when the data ends before the
// end-of-bitmap code and before the last row.
bool decodeRle(std::span<const uint8_t> data, bool nibbles, int32_t width, int32_t rows,
               std::vector<uint8_t>& indices) {
    // Pixels that no run reaches stay at index 0. Rows here are in run order, with row 0 at the
    // bottom.
    indices.assign(static_cast<size_t>(width) * static_cast<size_t>(rows), 0);
    int64_t x = 0;
    int64_t y = 0;
    size_t pos = 0;
    // Writes only inside the picture but always advances x. A run past the right edge is therefore
    // dropped without shifting the pixels after it.
    auto put = [&](uint8_t index) {
        if (x < width && y < rows)
            indices[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                index;
        ++x;
    };
    while (y < rows) {
        // pos never passes data.size(), so the unsigned difference is the number of bytes still
        // left.
        if (data.size() - pos < 2)
            return false;
        const uint8_t count = data[pos];
        const uint8_t value = data[pos + 1];
        pos += 2;
        // An encoded run gives count pixels of one value. In RLE4 the two nibbles alternate, high
        // one first, so count 3 of 0x12 gives 1, 2, 1.
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(nibbles ? static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            continue;
        }
        if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of bitmap
            return true;
        } else if (value == 2) { // move right and up
            if (data.size() - pos < 2)
                return false;
            x += data[pos];
            y += data[pos + 1];
            pos += 2;
        } else { // `value` literal pixels, padded to a 16-bit boundary
            // Example: 5 RLE4 literals take 3 bytes, padded to 4; 3 RLE8 literals take 3 bytes,
            // padded to 4; 4 RLE8 literals need no padding.
            const size_t bytes = nibbles ? (value + 1u) / 2 : value;
            const size_t padded = (bytes + 1) & ~size_t{1};
            if (data.size() - pos < padded)
                return false;
            for (int i = 0; i < value; ++i) {
                const uint8_t b = data[pos + static_cast<size_t>(nibbles ? i / 2 : i)];
                put(nibbles ? static_cast<uint8_t>(i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
            }
            pos += padded;
        }
    }
    // Reaching the last row without an end-of-bitmap code still counts as success.
    return true;
}

// The opacity of 16- or 32-bit pixels given by an alpha mask, rows top-down as Bitmap keeps
// it. Left empty when every pixel is opaque, and also when every pixel is fully transparent:
// such files come from writers that give the mask but leave the byte unused, and showing
// nothing at all would lose the picture.
void readAlpha(std::span<const uint8_t> pixels, int bpp, uint32_t mask, int32_t w, int32_t n,
               bool topDown, std::vector<uint8_t>& alpha) {
    const Channel channel(mask);
    const size_t stride = Bitmap::strideFor(bpp, w);
    // alpha is top-down, so the first stored row of a bottom-up file lands in the last alpha row.
    alpha.assign(static_cast<size_t>(w) * static_cast<size_t>(n), 0);
    bool opaque = true;
    bool clear = true;
    for (int32_t y = 0; y < n; ++y) {
        const uint8_t* src = pixels.data() + static_cast<size_t>(y) * stride;
        const int32_t row = topDown ? y : n - 1 - y;
        uint8_t* dst = alpha.data() + static_cast<size_t>(row) * static_cast<size_t>(w);
        for (int32_t x = 0; x < w; ++x) {
            // The caller has already checked that pixels hold n full rows of stride bytes.
            const uint32_t v = bpp == 16 ? le16(src + 2 * static_cast<size_t>(x))
                                         : le32(src + 4 * static_cast<size_t>(x));
            dst[x] = channel(v);
            opaque = opaque && dst[x] == 255;
            clear = clear && dst[x] == 0;
        }
    }
    if (opaque || clear)
        alpha.clear();
}

// Writes out only on success, so a false return leaves out as the caller set it. Allocation
// failure is the only way it leaves by exception.
bool readBmp(std::span<const uint8_t> file, Bitmap& out) {
    const size_t size = file.size();
    // 26 bytes: the file header plus the smallest info header, the 12-byte core one.
    if (size < kFileHeader + 12 || file[0] != 'B' || file[1] != 'M')
        return false;
    const uint8_t* p = file.data();
    const uint32_t offBits = le32(p + 10);
    const uint32_t headerSize = le32(p + 14);
    // headerSize is checked against the bytes after the file header, so the header's own fields
    // lie inside the file.
    if (headerSize < 12 || headerSize > size - kFileHeader)
        return false;
    // A size between 12 and 40 other than 12 is not a known header.
    const bool core = headerSize < 40;
    if (core && headerSize != 12)
        return false;
    const uint8_t* h = p + kFileHeader;

    int64_t width = 0;
    int64_t height = 0;
    uint32_t bpp = 0;
    uint32_t compression = kBiRgb;
    uint32_t colorsUsed = 0;
    if (core) {
        // The core header stores unsigned 16-bit sizes, so such files are always bottom-up.
        width = le16(h + 4);
        height = le16(h + 6);
        bpp = le16(h + 10);
    } else {
        // Info headers store signed 32-bit sizes; a negative height marks top-down rows.
        width = static_cast<int32_t>(le32(h + 4));
        height = static_cast<int32_t>(le32(h + 8));
        bpp = le16(h + 14);
        compression = le32(h + 16);
        colorsUsed = le32(h + 32);
    }
    const bool topDown = height < 0;
    const int64_t rows = topDown ? -height : height;
    if (width <= 0 || rows <= 0 ||
        !Bitmap::sizeAllowed(static_cast<uint64_t>(width), static_cast<uint64_t>(rows)))
        return false;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    // Each compression code is tied to the depths it allows: RLE8 to 8 bits, RLE4 to 4 bits, and
    // bit fields to 16 or 32. Any other code is refused.
    const bool rle = compression == kBiRle8 || compression == kBiRle4;
    const bool fields = compression == kBiBitfields || compression == kBiAlphaBitfields;
    if (compression == kBiRle8 && bpp != 8)
        return false;
    if (compression == kBiRle4 && bpp != 4)
        return false;
    if (fields && bpp != 16 && bpp != 32)
        return false;
    if (compression != kBiRgb && !rle && !fields)
        return false;
    // Run data is read bottom-up only, so a top-down RLE file is refused.
    if (rle && topDown)
        return false;

    // Colour masks: inside the V2 and later headers, else right after the 40-byte header.
    size_t tableStart = kFileHeader + headerSize;
    // The default masks are 5-5-5 for 16 bits and 8-8-8 for 32. Uncompressed pixels use them, and
    // the "standard" test below compares against them.
    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (bpp == 32)
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    if (fields) {
        size_t at = kFileHeader + 40;
        // Headers of 52 bytes or more hold the masks at offset 40 inside them. A 40-byte header is
        // followed by 3 masks, or 4 with an alpha mask, and the colour table then starts after
        // them.
        if (headerSize < 52) {
            const size_t count = compression == kBiAlphaBitfields ? 4 : 3;
            if (size - tableStart < count * 4)
                return false;
            at = tableStart;
            tableStart += count * 4;
        }
        for (int i = 0; i < 3; ++i)
            masks[i] = le32(p + at + 4 * static_cast<size_t>(i));
    }
    // The alpha mask: in the V3 and later headers (also read for uncompressed 32-bit pixels,
    // where those headers' writers put it), or the fourth mask after a 40-byte header.
    uint32_t alphaMask = 0;
    // Example: a 40-byte header with BI_ALPHABITFIELDS has its fourth mask at file offset 14 + 40
    // + 12 = 66.
    if (bpp == 32 || (bpp == 16 && fields)) {
        if (headerSize >= 56 && (fields || compression == kBiRgb))
            alphaMask = le32(p + kFileHeader + 52);
        else if (compression == kBiAlphaBitfields)
            alphaMask = le32(p + kFileHeader + 40 + 12);
    }

    Bitmap bmp;
    bmp.width = static_cast<int32_t>(width);
    bmp.height = static_cast<int32_t>(height);
    bmp.bitsPerPixel = static_cast<int>(bpp);
    if (bpp <= 8) {
        const uint32_t full = 1u << bpp;
        // Core files always carry a full table. Otherwise colorsUsed gives the entry count, where
        // 0 or a value above 2^bpp means 2^bpp. For example, 8 bits with colorsUsed 16 reads 16
        // entries.
        const uint32_t count = (colorsUsed == 0 || colorsUsed > full || core) ? full : colorsUsed;
        const size_t entry = core ? 3 : 4;
        // The check divides rather than multiplies, so a large count cannot overflow it.
        if (tableStart > size || (size - tableStart) / entry < count)
            return false;
        bmp.palette.resize(count * 4);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = p + tableStart + i * entry;
            // Core entries are 3 bytes and info entries 4; both begin with blue, green, red. The
            // fourth byte is set to 0, as Bitmap's palette layout requires.
            std::memcpy(&bmp.palette[i * 4], e, 3);
            bmp.palette[i * 4 + 3] = 0;
        }
    }

    // offBits only has to lie before the end of the file; the rows themselves are measured against
    // the bytes that follow it.
    if (offBits >= size)
        return false;
    const std::span<const uint8_t> pixels = file.subspan(offBits);
    const int32_t w = bmp.width;
    const int32_t n = static_cast<int32_t>(rows);

    if (rle) {
        std::vector<uint8_t> indices;
        if (!decodeRle(pixels, compression == kBiRle4, w, n, indices))
            return false;
        // RLE files are never top-down (refused above), so the height is already positive.
        bmp.height = n; // bottom-up, like the run data
        bmp.bits.assign(bmp.stride() * static_cast<size_t>(n), 0);
        for (int32_t y = 0; y < n; ++y) {
            uint8_t* dst = bmp.bits.data() + static_cast<size_t>(y) * bmp.stride();
            const uint8_t* src = indices.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
            if (bpp == 8) {
                std::memcpy(dst, src, static_cast<size_t>(w));
            } else {
                for (int32_t x = 0; x < w; ++x)
                    dst[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? src[x] << 4 : src[x] & 0x0F);
            }
        }
        out = std::move(bmp);
        return true;
    }

    const size_t stride = Bitmap::strideFor(static_cast<int>(bpp), w);
    // Checked by division so that stride * n cannot overflow. Bytes after the last row are
    // ignored.
    if (pixels.size() / stride < static_cast<size_t>(n))
        return false;
    const size_t imageBytes = stride * static_cast<size_t>(n);

    // Alpha is read from the file's own pixels, before any conversion below.
    if (alphaMask != 0)
        readAlpha(pixels, static_cast<int>(bpp), alphaMask, w, n, topDown, bmp.alpha);

    // Pixels whose layout already matches Bitmap are copied unchanged: files without bit fields,
    // or with fields equal to the defaults. The copy keeps the file's row order and the sign of
    // height.
    const bool standard =
        !fields || (bpp == 16 && masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) ||
        (bpp == 32 && masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF);
    if (standard) {
        bmp.bits.assign(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(imageBytes));
        out = std::move(bmp);
        return true;
    }

    // Other bit fields (5-6-5 and the like): converted to 24-bit blue, green, red.
    const Channel red(masks[0]);
    const Channel green(masks[1]);
    const Channel blue(masks[2]);
    // Rows keep the file's order, so height keeps its sign; only the pixel layout changes.
    bmp.bitsPerPixel = 24;
    const size_t outStride = bmp.stride();
    bmp.bits.assign(outStride * static_cast<size_t>(n), 0);
    for (int32_t y = 0; y < n; ++y) {
        const uint8_t* src = pixels.data() + static_cast<size_t>(y) * stride;
        uint8_t* dst = bmp.bits.data() + static_cast<size_t>(y) * outStride;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = bpp == 16 ? le16(src + 2 * static_cast<size_t>(x))
                                         : le32(src + 4 * static_cast<size_t>(x));
            // Bitmap's 24-bit pixels are stored blue, green, red.
            dst[3 * x] = blue(v);
            dst[3 * x + 1] = green(v);
            dst[3 * x + 2] = red(v);
        }
    }
    out = std::move(bmp);
    return true;
}

} // namespace

// Clears out first, so any failure leaves an empty bitmap. An allocation failure is reported as
// false rather than escaping.
bool decodeBmp(std::span<const uint8_t> file, Bitmap& out) {
    out = Bitmap{};
    try {
        return readBmp(file, out);
    } catch (const std::bad_alloc&) {
        out = Bitmap{};
        return false;
    }
}

bool decodePicture(std::span<const uint8_t> file, Bitmap& out) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    out = Bitmap{};
    // Chosen by magic bytes: "BM"; the JPEG start-of-image marker followed by 0xFF; "GIF8" with at
    // least the six bytes of a GIF header; and the eight-byte PNG signature.
    if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M')
        return decodeBmp(file, out);
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF)
        return decodeJpeg(file, out);
    if (file.size() >= 6 && std::memcmp(file.data(), "GIF8", 4) == 0)
        return decodeGif(file, out);
    if (file.size() >= 8 && std::memcmp(file.data(), kPng, 8) == 0)
        return decodePng(file, out);
    return false;
}

} // namespace platform
