/*
 * PictureLoader reads a picture file into memory under a size cap and hands the bytes to the
 * platform decoder. ImageXObject's constructor turns the loaded bitmap into a PDF image stream.
 * PdfImage writes the samples into the stream's data and stores any palette and soft-mask objects
 * first; the image dictionary is then built under the next free object number. create stores the
 * object in the document's table, and draw emits the operators that paint it under a resource
 * name. The number must be taken after putDib, or it would match the palette's or soft mask's
 * number.
 */
#include "pdflib/appearance/imagexobject.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/ex.h"
#include "base/format.h"
#include "pdflib/appearance/pdfimage.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "platform/text.h"

namespace pdflib {

bool PictureLoader::load(const std::u16string& fileName) {
    // Cleared first so that every early return below leaves loaded() false instead of keeping an
    // earlier picture.
    m_bitmap = platform::Bitmap{};
    const std::string path = platform::utf16ToUtf8(fileName);
    std::error_code error;
    // No picture within the pixel limit needs more bytes than this; larger files are not
    // read into memory at all.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxPictureFileBytes)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return false; // a folder, or a file too large to hold
    }
    // The iterator copy stops quietly on a read error, so bad() is what catches it; reaching end
    // of file alone does not set bad, so a complete read passes.
    if (in.bad())
        return false;
    return loadBytes(bytes);
}

bool PictureLoader::loadBytes(std::span<const uint8_t> bytes) {
    return platform::decodePicture(bytes, m_bitmap);
}

std::pair<int, int> PictureLoader::pixelSize() const {
    if (!loaded())
        return {0, 0};
    return {m_bitmap.width, m_bitmap.pixelHeight()};
}

ImageXObject::ImageXObject(PdfMem& document, const PictureLoader& loader, int widthPoints)
    : StreamDict(0, nullptr) {
    PdfObjects& objects = *document.objects;
    const platform::Bitmap& bitmap = loader.bitmap();
    m_pixelWidth = bitmap.width;
    m_pixelHeight = bitmap.pixelHeight();
    // For example, a 400-pixel-wide picture defaults to 200 points; putDib takes the value but
    // does not resample.
    if (widthPoints <= 0)
        widthPoints = m_pixelWidth / 2;

    PdfImage image;
    // Either failure throws before an object number is taken, so no stray number is used.
    if (!loader.loaded() || !image.putDib(objects, bitmap, widthPoints, data))
        VK_THROW("put dib failed");

    // Taken only now because putDib has already stored the palette and soft-mask streams at free
    // numbers; taking it earlier would give this object the palette's number.
    objNum = nextFreeObjNum(objects);
    value = Tok::makeDict(objNum);
    value->addEntry("/Type", "/XObject");
    value->addEntry("/Subtype", "/Image");
    value->addEntry("/BitsPerComponent", image.bitsPerComponent);
    if (image.imageMask) {
        value->addEntry("/ImageMask", Tok::makeBool(true, objNum));
        // A 1-bit picture becomes a stencil mask; when its first palette entry is the brighter
        // one, the Decode array [1 0] swaps the meaning of the sample values.
        if (image.invertMask) {
            Tok* decode = value->addEntry("/Decode", Tok::makeArray(objNum));
            decode->addItem(Tok::makeInt(1, objNum));
            decode->addItem(Tok::makeInt(0, objNum));
        }
    } else if (image.colorSpace == "/Indexed") {
        Tok* cs = value->addEntry("/ColorSpace", Tok::makeArray(objNum));
        cs->addItem(Tok::makeName("/Indexed", objNum));
        cs->addItem(Tok::makeName("/DeviceRGB", objNum));
        // The Indexed high value is the last index, so a 768-byte palette gives 255 and a 48-byte
        // one gives 15.
        cs->addItem(Tok::makeInt(static_cast<int>(image.palette.size() / 3) - 1, objNum));
        references.add(cs->addItem(Tok::makeRef(image.paletteObjNum, objNum)));
    } else {
        value->addEntry("/ColorSpace", "/DeviceRGB");
    }
    value->addEntry("/Width", m_pixelWidth);
    value->addEntry("/Height", m_pixelHeight);
    // The length of whatever putDib wrote into data, JPEG or Flate bytes alike.
    value->addEntry("/Length", static_cast<int>(data.size()));
    value->addEntry("/Filter", image.jpeg ? "/DCTDecode" : "/FlateDecode");
    if (image.softMaskObjNum != 0)
        references.add(value->addRefEntry("/SMask", image.softMaskObjNum));
    value->setObjNum(objNum);
    changed = true;
    updateTypeFlags();
}

ImageXObject& ImageXObject::create(PdfMem& document, const PictureLoader& loader, int widthPoints) {
    auto image = std::make_unique<ImageXObject>(document, loader, widthPoints);
    ImageXObject& stored = *image;
    // The number and the reference are read before the move, which leaves `image` empty while the
    // table keeps the same object.
    const int n = image->objNum;
    PdfObjects& objects = *document.objects;
    objects.setObject(n, std::move(image));
    objects.rebuildReferrers(n);
    return stored;
}

void ImageXObject::draw(WriteBytes& content, const std::string& name, double x, double y,
                        double width, double height) const {
    // The negated comparisons also reject NaN sizes.
    if (!(width > 0) || !(height > 0) || m_pixelWidth <= 0 || m_pixelHeight <= 0)
        return;
    // A 200×100 pixel image in a 100×100 area gives scale min(0.5, 1) = 0.5, so w = 100, h = 50,
    // and the y origin moves up by 25 to centre it.
    const double scale = std::min(width / static_cast<double>(m_pixelWidth),
                                  height / static_cast<double>(m_pixelHeight));
    const double w = m_pixelWidth * scale;
    const double h = m_pixelHeight * scale;
    const std::string ops = formatText("q\n%.3f 0 0 %.3f %.3f %.3f cm\n%s Do\nQ\n", w, h,
                                       x + (width - w) / 2, y + (height - h) / 2, name.c_str());
    content.writeText(ops.c_str());
}

} // namespace pdflib
