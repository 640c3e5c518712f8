// JPEG files to bitmaps: decoded by platform/jpegcodec.h, then laid out as the bitmap the
// image writer expects (blue, green, red rows; CMYK converted; gray with a colour table).
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exiforientation.h"
#include "platform/jpegcodec.h"

namespace platform {

namespace {

uint8_t cmykChannel(unsigned c, unsigned k, bool inverted) {
    // Adobe files store the inks inverted (0 = full ink).
    if (inverted)
        return static_cast<uint8_t>(c * k / 255);
    return static_cast<uint8_t>((255 - c) * (255 - k) / 255);
}

} // namespace

bool decodeJpeg(std::span<const uint8_t> file, Bitmap& out) {
    out = Bitmap{};
    if (file.empty())
        return false;
    JpegDecodeOptions options;
    options.colours = JpegDecodeOptions::Colours::GrayBgrOrCmyk;
    // A file cut short is an error, not a picture padded with gray; one that only lacks its
    // end marker after the last row is accepted.
    options.requireAllRows = true;
    options.maxPixels = kMaxPicturePixels;
    // Whole-image buffers of progressive files stay within the sample limit too.
    options.maxLibraryMemory = static_cast<size_t>(kMaxPicturePixels * 4);
    JpegSamples jpeg;
    if (!decodeJpegSamples(file, options, jpeg))
        return false;
    const int comps = jpeg.components;
    const bool gray = comps == 1;
    const bool cmyk = comps == 4;
    if (!gray && !cmyk && comps != 3)
        return false;

    try {
        Bitmap bmp;
        bmp.width = static_cast<int32_t>(jpeg.width);
        bmp.height = -static_cast<int32_t>(jpeg.height); // top-down
        bmp.bitsPerPixel = gray ? 8 : 24;
        if (gray) {
            bmp.palette.resize(256 * 4);
            for (unsigned i = 0; i < 256; ++i) {
                bmp.palette[i * 4] = bmp.palette[i * 4 + 1] = bmp.palette[i * 4 + 2] =
                    static_cast<uint8_t>(i);
                bmp.palette[i * 4 + 3] = 0;
            }
        }
        const size_t stride = bmp.stride();
        const size_t rowBytes = static_cast<size_t>(comps) * jpeg.width;
        bmp.bits.assign(stride * jpeg.height, 0);
        for (uint32_t y = 0; y < jpeg.height; ++y) {
            const uint8_t* s = jpeg.samples.data() + rowBytes * y;
            uint8_t* dst = bmp.bits.data() + stride * y;
            if (gray || (!cmyk && jpeg.bgr)) {
                std::copy(s, s + rowBytes, dst);
            } else if (cmyk) {
                for (uint32_t x = 0; x < jpeg.width; ++x, s += 4, dst += 3) {
                    dst[0] = cmykChannel(s[2], s[3], jpeg.adobeMarker);
                    dst[1] = cmykChannel(s[1], s[3], jpeg.adobeMarker);
                    dst[2] = cmykChannel(s[0], s[3], jpeg.adobeMarker);
                }
            } else {
                for (uint32_t x = 0; x < jpeg.width; ++x, s += 3, dst += 3) {
                    dst[0] = s[2];
                    dst[1] = s[1];
                    dst[2] = s[0];
                }
            }
        }
        out = std::move(bmp);
        applyOrientation(out, jpegExifOrientation(file));
    } catch (const std::bad_alloc&) {
        out = Bitmap{};
        return false;
    }
    return true;
}

} // namespace platform
