/*
 * Reads the EXIF orientation of a JPEG by walking its marker segments up to the first APP1 block
 * that begins with "Exif\0\0", then scanning the TIFF entries of IFD0 with bounds-checked reads;
 * any problem yields 1. applyOrientation builds a new top-down bitmap by copying, for each shown
 * pixel, the stored pixel it maps from, carrying alpha along when it covers every pixel, and then
 * moves the result over the input.
 */
#include "platform/exiforientation.h"

#include <cstring>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

// Reads of TIFF numbers in the block's byte order; each checks that the bytes are there.
class TiffReader {
public:
    TiffReader(std::span<const uint8_t> bytes, bool bigEndian)
        : m_bytes(bytes), m_bigEndian(bigEndian) {}

    bool u16(size_t at, uint16_t& v) const {
        // Testing `at > size` first keeps `size - at` from wrapping; with size 10 and at 9 only
        // one byte is left, so the read fails.
        if (at > m_bytes.size() || m_bytes.size() - at < 2)
            return false;
        const uint8_t* p = m_bytes.data() + at;
        v = static_cast<uint16_t>(m_bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
        return true;
    }
    bool u32(size_t at, uint32_t& v) const {
        uint16_t a = 0, b = 0;
        if (!u16(at, a) || !u16(at + 2, b))
            return false;
        // Built from two 16-bit halves: in little-endian order the half at the higher offset is
        // the high one.
        v = m_bigEndian ? uint32_t{a} << 16 | b : uint32_t{b} << 16 | a;
        return true;
    }

private:
    std::span<const uint8_t> m_bytes;
    bool m_bigEndian;
};

int orientationInTiff(std::span<const uint8_t> tiff) {
    if (tiff.size() < 8)
        return 1;
    bool bigEndian = false;
    if (tiff[0] == 'M' && tiff[1] == 'M')
        bigEndian = true;
    else if (!(tiff[0] == 'I' && tiff[1] == 'I'))
        return 1;
    const TiffReader r(tiff, bigEndian);
    uint16_t magic = 0;
    uint32_t ifd = 0;
    uint16_t count = 0;
    // The IFD offset counts from the start of the TIFF header, that is the payload after
    // "Exif\0\0"; only IFD0 is searched, and its link to a next IFD is never followed.
    if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, count))
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count, so with ifd 8 entry 1 starts at 8
        // + 2 + 12 = 22; the arithmetic is done in size_t so a large offset cannot wrap 32 bits.
        const size_t entry = size_t{ifd} + 2 + 12 * size_t{i};
        uint16_t tag = 0, type = 0;
        uint32_t values = 0;
        if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, values))
            return 1;
        if (tag != kOrientationTag)
            continue;
        uint32_t value = 0;
        if (values < 1)
            return 1;
        // A single SHORT or LONG value is held inline in the entry's last four bytes; a SHORT uses
        // the first two of them.
        if (type == kTypeShort) {
            uint16_t v = 0;
            if (!r.u16(entry + 8, v))
                return 1;
            value = v;
        } else if (type != kTypeLong || !r.u32(entry + 8, value)) {
            return 1;
        }
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

} // namespace

int jpegExifOrientation(std::span<const uint8_t> file) {
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8)
        return 1;
    size_t pos = 2;
    for (;;) {
        // Every segment must start with 0xFF; anything else ends the search.
        if (pos >= file.size() || file[pos] != 0xFF)
            return 1;
        while (pos < file.size() && file[pos] == 0xFF) // fill bytes
            ++pos;
        if (pos >= file.size())
            return 1;
        const uint8_t marker = file[pos++];
        if (marker == 0xDA || marker == 0xD9) // the picture data: no EXIF block before it
            return 1;
        // TEM and the restart markers carry no length field, so the next marker follows at once.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) // no length
            continue;
        if (file.size() - pos < 2)
            return 1;
        // The big-endian length counts its own two bytes: a length of 2 means an empty payload,
        // and `pos += length` lands on the next marker.
        const size_t length = size_t{file[pos]} << 8 | file[pos + 1];
        if (length < 2 || file.size() - pos < length)
            return 1;
        const std::span<const uint8_t> payload = file.subspan(pos + 2, length - 2);
        if (marker == 0xE1 && payload.size() >= 6 &&
            std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
            return orientationInTiff(payload.subspan(6));
        pos += length;
    }
}

void applyOrientation(Bitmap& bitmap, int orientation) {
    // Orientation 1, values out of range and pixels packed below one byte are left unchanged.
    if (orientation < 2 || orientation > 8 || bitmap.bitsPerPixel < 8 || bitmap.width <= 0)
        return;
    const size_t bytes = static_cast<size_t>(bitmap.bitsPerPixel / 8);
    const int32_t w = bitmap.width;
    const int32_t h = bitmap.pixelHeight();
    // Orientations 5 to 8 exchange the axes, so the output width is the source height.
    const bool swap = orientation >= 5;
    Bitmap out;
    out.width = swap ? h : w;
    out.height = -(swap ? w : h); // top-down
    out.bitsPerPixel = bitmap.bitsPerPixel;
    out.palette = bitmap.palette;
    const size_t stride = out.stride();
    const int32_t outRows = -out.height;
    out.bits.assign(stride * static_cast<size_t>(outRows), 0);
    // Alpha is used only when it holds exactly one byte per pixel in top-down rows; otherwise the
    // output has no alpha.
    const bool alpha = bitmap.alpha.size() == static_cast<size_t>(w) * static_cast<size_t>(h);
    if (alpha)
        out.alpha.assign(bitmap.alpha.size(), 0);
    for (int32_t y = 0; y < outRows; ++y) {
        uint8_t* dst = out.bits.data() + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < out.width; ++x) {
            // The stored pixel shown at (x, y).
            int32_t sx = x, sy = y;
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y, sy = x;
                break;
            case 6:
                // With h 3, output column 0 reads source row 2: the bottom row becomes the left
                // column, a quarter turn clockwise.
                sx = y, sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y, sy = x;
                break;
            }
            std::memcpy(dst + static_cast<size_t>(x) * bytes,
                        bitmap.topDownRow(sy) + static_cast<size_t>(sx) * bytes, bytes);
            if (alpha)
                out.alpha[static_cast<size_t>(y) * static_cast<size_t>(out.width) +
                          static_cast<size_t>(x)] =
                    bitmap.alpha[static_cast<size_t>(sy) * static_cast<size_t>(w) +
                                 static_cast<size_t>(sx)];
        }
    }
    // The input's pixels, alpha and bottom-up layout are all replaced; the result always has a
    // negative height.
    bitmap = std::move(out);
}

} // namespace platform
