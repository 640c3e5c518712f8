// The image of a visible signature: PictureLoader decodes a JPEG, BMP, GIF or PNG file,
// ImageXObject writes it into the document as an image XObject and draws it.
//
// Pixel sizes are the image's own pixels (after a JPEG's EXIF orientation is applied),
// whatever resolution the file states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/writebytes.h"
#include "pdflib/document/streamdict.h"
#include "platform/bitmap.h"

namespace pdflib {

class PdfMem;

class PictureLoader {
public:
    // Larger files are refused unread (a 32-bit bitmap at the pixel limit is 200 MB).
    static constexpr uintmax_t kMaxPictureFileBytes = uintmax_t{256} << 20;

    // Reads and decodes the whole file. False (and nothing loaded) when the file is missing
    // or unreadable, not a supported format, truncated or corrupt, or above
    // platform::kMaxPicturePixels.
    bool load(const std::u16string& fileName);
    // Decodes file bytes already in memory; false as for load.
    bool loadBytes(std::span<const uint8_t> bytes);
    bool loaded() const { return m_bitmap.width > 0; }
    // (width, height) in pixels; (0, 0) without a picture.
    std::pair<int, int> pixelSize() const;
    const platform::Bitmap& bitmap() const { return m_bitmap; }

private:
    platform::Bitmap m_bitmap;
};

class ImageXObject : public StreamDict {
public:
    // Writes the loaded picture's samples (through PdfImage) and the image dictionary:
    // /Type /XObject, /Subtype /Image, /BitsPerComponent, /ImageMask true or /ColorSpace,
    // /Width, /Height, /Length, /Filter, and /SMask for a picture with transparency. Palette
    // and soft-mask streams are stored in the document first; this object takes the next
    // free number after them (stored by create). widthPoints 0 or less means half the pixel
    // width. Raises Ex "put dib failed" when nothing was loaded or the samples cannot be
    // written.
    ImageXObject(PdfMem& document, const PictureLoader& loader, int widthPoints);

    // Builds the image object and stores it in the document's object table; the table owns
    // it and objNum is its number.
    static ImageXObject& create(PdfMem& document, const PictureLoader& loader, int widthPoints);

    // Appends "q\n<w> 0 0 <h> <x> <y> cm\n<name> Do\nQ\n": the image scaled to fit the area
    // (x, y, width, height) keeping its aspect, centred in it. Nothing for an empty area.
    void draw(WriteBytes& content, const std::string& name, double x, double y, double width,
              double height) const;

    int pixelWidth() const { return m_pixelWidth; }
    int pixelHeight() const { return m_pixelHeight; }

private:
    int m_pixelWidth = 0;
    int m_pixelHeight = 0;
};

} // namespace pdflib
