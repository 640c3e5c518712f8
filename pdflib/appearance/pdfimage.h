// PdfImage: writes the samples of a decoded bitmap for an image XObject.
//
// By bits per pixel: 1 becomes a stencil mask, 4 and 8 palette indices under an /Indexed
// colour space whose palette is its own Flate stream (padded to 16 or 256 entries), 16, 24
// and 32 RGB samples. RGB images above 10 x 10 pixels are JPEG-compressed at quality 95;
// everything else is deflated, so palette images stay lossless. An alpha channel becomes an
// 8-bit gray /SMask image (Flate). Rows are written top to bottom.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "platform/bitmap.h"

namespace pdflib {

class PdfObjects;

class PdfImage {
public:
    static constexpr int kJpegQuality = 95;
    // Images with a side of this many pixels or fewer are never JPEG-compressed.
    static constexpr int kJpegMinSide = 10;
    static constexpr size_t kMaxPaletteBytes = 1000;

    // Writes the samples into `sink` and stores the palette and soft-mask streams (when
    // needed) in `objects` at the next free numbers. False for a bitmap of another bit
    // count, without samples or with rows missing, or when the JPEG compressor fails.
    // widthPoints is the width the image is shown at; the samples are never resampled.
    bool putDib(PdfObjects& objects, const platform::Bitmap& bitmap, int widthPoints,
                MemBuffer& sink);

    // Set by putDib.
    int bitsPerComponent = 0;
    bool imageMask = false;
    // For a mask: the colour table makes index 1 the dark one, so the mask is inverted.
    bool invertMask = false;
    bool jpeg = false;
    std::string colorSpace;       // "/DeviceRGB", "/Indexed" or empty for a mask
    std::vector<uint8_t> palette; // RGB triples for /Indexed
    int paletteObjNum = 0;
    int softMaskObjNum = 0;

    // The samples of row y (counted from the top) as written: packed indices for 1, 4 and 8
    // bits, RGB triples otherwise. `row` must hold rowBytes() bytes.
    static void rowSamples(const platform::Bitmap& bitmap, int32_t y, uint8_t* row);
    static size_t rowBytes(const platform::Bitmap& bitmap);
    // A 5-bit channel of a 16-bit pixel scaled to 8 bits.
    static uint8_t expand5(unsigned v);
};

// The next free object number of a table: its length, or 1 when empty.
int nextFreeObjNum(const PdfObjects& objects);

} // namespace pdflib
