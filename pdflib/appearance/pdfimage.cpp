/*
 * PdfImage turns a platform bitmap into PDF image samples. putDib checks the depth and size, then
 * chooses a stencil mask, an indexed palette or RGB, and stores a palette stream for 4- and 8-bit
 * pictures. It writes the samples into the caller's sink, as JPEG for RGB pictures above
 * kJpegMinSide on both sides and as Flate otherwise. It also stores an 8-bit gray soft mask when
 * the bitmap has one alpha byte per pixel. rowSamples converts one top-down row to PDF sample
 * order for both encoders. Extra objects go through storeFlateStream at nextFreeObjNum, so each
 * must be stored before the next number is taken.
 */
#include "pdflib/appearance/pdfimage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/filters/flateencoder.h"
#include "platform/jpegcodec.h"

namespace pdflib {

namespace {

constexpr size_t kPaletteChunk = 1000;
constexpr size_t kSampleChunk = 10000;

// Compresses the bitmap to a JPEG written to `sink`: 24- and 32-bit rows go in as they are
// where libjpeg takes blue, green, red order, other rows as red, green, blue samples.
bool compressJpeg(const platform::Bitmap& bitmap, WriteBytes& sink) {
    // rowBytes gives 3 bytes per pixel for 16-bit and deeper pictures, enough for a converted RGB
    // row; the buffer is reused for every row.
    std::vector<uint8_t> row(PdfImage::rowBytes(bitmap));
    platform::JpegEncodeInput input;
    input.width = static_cast<uint32_t>(bitmap.width);
    input.height = static_cast<uint32_t>(bitmap.pixelHeight());
    input.quality = PdfImage::kJpegQuality;
    const bool direct =
        platform::jpegTakesBgr() && (bitmap.bitsPerPixel == 24 || bitmap.bitsPerPixel == 32);
    if (direct)
        input.layout = bitmap.bitsPerPixel == 24 ? platform::JpegEncodeInput::Layout::Bgr
                                                 : platform::JpegEncodeInput::Layout::Bgrx;
    return platform::encodeJpeg(
        input,
        [&](uint32_t y) -> const uint8_t* {
            if (direct)
                return bitmap.topDownRow(static_cast<int32_t>(y));
            PdfImage::rowSamples(bitmap, static_cast<int32_t>(y), row.data());
            return row.data();
        },
        [&](const uint8_t* bytes, size_t size) {
            return sink.writeBytes(bytes, static_cast<int64_t>(size));
        });
}

// A Flate stream object holding `bytes`, stored at the next free number.
int storeFlateStream(PdfObjects& objects, const uint8_t* bytes, size_t length, size_t chunk,
                     TokPtr dict) {
    const int n = nextFreeObjNum(objects);
    auto stream = std::make_unique<StreamDict>(n, nullptr);
    {
        // The block ends the encoder before the size is read, so /Length counts all the compressed
        // bytes.
        FlateEncoder encoder(stream->data, chunk);
        encoder.writeBytes(bytes, static_cast<int64_t>(length));
        encoder.finish();
    }
    dict->addEntry("/Length", static_cast<int>(stream->data.size()));
    dict->addEntry("/Filter", "/FlateDecode");
    dict->setObjNum(n);
    stream->value = std::move(dict);
    stream->changed = true;
    objects.setObject(n, std::move(stream));
    return n;
}

// BGRX palette order puts red at index 2; the weights sum to 1000, so results run from 0 to
// 255000.
unsigned luminance(const uint8_t* bgr) {
    return 299u * bgr[2] + 587u * bgr[1] + 114u * bgr[0];
}

} // namespace

int nextFreeObjNum(const PdfObjects& objects) {
    // An empty table yields 1, so number 0 is never handed out; otherwise the count itself, the
    // number just past the table.
    return objects.count() == 0 ? 1 : objects.count();
}

// Widens 5 bits to 8 with the ends fixed: 0 gives 0, 31 gives 255, 16 gives 136, 30 gives 248.
uint8_t PdfImage::expand5(unsigned v) {
    if (v == 0)
        return 0;
    if (v >= 31)
        return 255;
    return static_cast<uint8_t>(8 * v + 8);
}

// For example, 10 pixels at 1 bit need 2 bytes and 5 pixels at 4 bits need 3 bytes.
size_t PdfImage::rowBytes(const platform::Bitmap& bitmap) {
    const size_t w = static_cast<size_t>(bitmap.width);
    switch (bitmap.bitsPerPixel) {
    case 1:
        return (w + 7) / 8;
    case 4:
        return (w + 1) / 2;
    case 8:
        return w;
    default:
        return 3 * w;
    }
}

void PdfImage::rowSamples(const platform::Bitmap& bitmap, int32_t y, uint8_t* row) {
    const uint8_t* src = bitmap.topDownRow(y);
    const size_t w = static_cast<size_t>(bitmap.width);
    switch (bitmap.bitsPerPixel) {
    case 1:
    case 4:
    case 8:
        std::memcpy(row, src, rowBytes(bitmap));
        break;
    case 16:
        for (size_t x = 0; x < w; ++x, row += 3) {
            // A little-endian word holds red in bits 10–14, green in bits 5–9 and blue in bits
            // 0–4, with the top bit ignored; 0x7C00 gives pure red 255, 0, 0.
            const unsigned v = static_cast<unsigned>(src[2 * x] | src[2 * x + 1] << 8);
            row[0] = expand5((v >> 10) & 0x1F);
            row[1] = expand5((v >> 5) & 0x1F);
            row[2] = expand5(v & 0x1F);
        }
        break;
    case 24:
        for (size_t x = 0; x < w; ++x, src += 3, row += 3) {
            row[0] = src[2];
            row[1] = src[1];
            row[2] = src[0];
        }
        break;
    case 32:
        // The fourth byte of each pixel is dropped; alpha reaches the PDF only through the soft
        // mask.
        for (size_t x = 0; x < w; ++x, src += 4, row += 3) {
            row[0] = src[2];
            row[1] = src[1];
            row[2] = src[0];
        }
        break;
    default:
        break;
    }
}

bool PdfImage::putDib(PdfObjects& objects, const platform::Bitmap& bitmap, int widthPoints,
                      MemBuffer& sink) {
    (void)widthPoints; // the target resolution never asks for resampling
    const int bpp = bitmap.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    const int32_t rows = bitmap.pixelHeight();
    // The buffer must hold at least `rows` full strides so that every topDownRow read stays inside
    // bits; width is checked first, before the division.
    if (bitmap.width <= 0 || rows <= 0 ||
        bitmap.bits.size() / bitmap.stride() < static_cast<size_t>(rows))
        return false;
    const bool rgb = bpp >= 16;
    imageMask = bpp == 1;
    bitsPerComponent = rgb ? 8 : bpp;
    // A stencil mask takes no color space; depths of 16 bits and up all become 8-bit RGB.
    colorSpace = rgb ? "/DeviceRGB" : imageMask ? "" : "/Indexed";

    if (imageMask && bitmap.paletteCount() >= 2)
        invertMask = luminance(&bitmap.palette[0]) > luminance(&bitmap.palette[4]);

    if (bpp == 4 || bpp == 8) {
        const size_t entries = size_t{1} << bpp;
        // Every one of the 2^bpp entries is written, those the bitmap lacks left black, up to
        // kMaxPaletteBytes; an 8-bit picture gives 768 bytes.
        palette.assign(std::min(entries * 3, kMaxPaletteBytes), 0);
        const size_t used = std::min(bitmap.paletteCount(), entries);
        for (size_t i = 0; i < used; ++i) {
            palette[3 * i] = bitmap.palette[4 * i + 2];
            palette[3 * i + 1] = bitmap.palette[4 * i + 1];
            palette[3 * i + 2] = bitmap.palette[4 * i];
        }
        paletteObjNum = storeFlateStream(objects, palette.data(), palette.size(), kPaletteChunk,
                                         Tok::makeDict());
    }

    // Indexed, mask and small pictures stay lossless Flate; only RGB pictures larger than
    // kJpegMinSide in both directions become JPEG.
    jpeg = rgb && bitmap.width > kJpegMinSide && rows > kJpegMinSide;
    if (jpeg) {
        if (!compressJpeg(bitmap, sink))
            return false;
    } else {
        FlateEncoder encoder(sink, kSampleChunk);
        std::vector<uint8_t> row(rowBytes(bitmap));
        for (int32_t y = 0; y < rows; ++y) {
            rowSamples(bitmap, y, row.data());
            encoder.writeBytes(row.data(), static_cast<int64_t>(row.size()));
        }
        encoder.finish();
    }

    const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(rows);
    // Alpha is used only with exactly one byte per pixel and never for a stencil mask; it is
    // stored as its own gray image, which ImageXObject links through /SMask.
    if (!imageMask && bitmap.alpha.size() == pixels) {
        TokPtr dict = Tok::makeDict();
        dict->addEntry("/Type", "/XObject");
        dict->addEntry("/Subtype", "/Image");
        dict->addEntry("/BitsPerComponent", 8);
        dict->addEntry("/ColorSpace", "/DeviceGray");
        dict->addEntry("/Width", bitmap.width);
        dict->addEntry("/Height", rows);
        softMaskObjNum = storeFlateStream(objects, bitmap.alpha.data(), bitmap.alpha.size(),
                                          kSampleChunk, std::move(dict));
    }
    return true;
}

} // namespace pdflib
