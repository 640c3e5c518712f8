// The image XObject written from decoded pictures: dictionaries, compression choice, exact
// samples of lossless images, palettes, soft masks, and the drawing operators.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/appearance/imagexobject.h"
#include "pdflib/appearance/pdfimage.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/syntax/tokwriter.h"

using namespace pdflib;

namespace {

// Reads a whole test picture into memory as raw bytes; if the file cannot be opened the stream
// yields nothing and the vector comes back empty.
std::vector<uint8_t> readImage(const std::string& name) {
    std::ifstream in(std::string(VK_TEST_DATA_DIR) + "/images/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal one-page PDF with three numbered objects and no cross-reference section; /Size 4
// leaves 4 as the next free object number, which is why the palette references expected below read
// "4 0 R".
std::vector<uint8_t> onePagePdf() {
    const std::string text = "%PDF-1.4\n"
                             "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                             "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                             "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] "
                             ">>\nendobj\n"
                             "trailer\n<< /Root 1 0 R /Size 4 >>\n%%EOF\n";
    return {text.begin(), text.end()};
}

// Writes one token tree through TokWriter into a memory buffer and returns it as text, so
// dictionaries can be compared as strings.
std::string serialise(const Tok* node) {
    MemBuffer out;
    TokWriter writer(out);
    writer.write(node);
    return std::string(out.text());
}

// The dictionary's entries in insertion order, "key value" joined by "; " (values
// serialised without line breaks).
std::string entries(const Tok* dict) {
    std::string out;
    for (int i = 0; i < dict->keyCount(); ++i) {
        // Each value is serialised separately; the writer may break lines or leave trailing
        // spaces, so both are stripped below to keep the comparison independent of layout, e.g.
        // "/DeviceRGB \n" becomes "/DeviceRGB".
        std::string value = serialise(dict->getItem(i));
        std::string flat;
        for (char ch : value)
            if (ch != '\n')
                flat += ch;
        while (!flat.empty() && flat.back() == ' ')
            flat.pop_back();
        // No separator before the first entry, so an empty dictionary gives an empty string.
        out += (i ? "; " : "") + std::string(dict->getKey(i)->text()) + " " + flat;
    }
    return out;
}

// Undoes the Flate compression of a stream body; a decoding failure marks the test failed but
// still returns whatever bytes were produced.
std::vector<uint8_t> inflate(const MemBuffer& data) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(flateDecode(data.bytes(), out));
    return out;
}

// Each test builds a fresh in-memory document, so object numbering always starts from the same
// point.
struct Document {
    std::unique_ptr<PdfMem> doc = std::make_unique<PdfMem>(onePagePdf());
    PdfObjects& objects() { return *doc->objects; }
};

// Loads the picture and registers its image XObject in the document; the file name is printed if
// the bytes cannot be decoded.
ImageXObject& imageOf(Document& d, const std::string& file) {
    PictureLoader loader;
    EXPECT_TRUE(loader.loadBytes(readImage(file))) << file;
    return ImageXObject::create(*d.doc, loader, 0);
}

// A bitmap of w x h pixels at 24 bits, every pixel the same colour.
platform::Bitmap plainRgb(int w, int h) {
    platform::Bitmap bmp;
    bmp.width = w;
    bmp.height = h;
    bmp.bitsPerPixel = 24;
    // The buffer is stride times height, so any row padding is filled with 0x80 too; the writer
    // must drop that padding, since the lossless case expects exactly w*h*3 samples.
    bmp.bits.assign(bmp.stride() * static_cast<size_t>(h), 0x80);
    return bmp;
}

} // namespace

TEST(ImageXObject, DictionariesByKindOfPicture) {
    struct Case {
        const char* file;
        const char* dictStart; // the dictionary up to /Width
        const char* filter;
        bool softMask;
    } cases[] = {
        {"photo.jpg",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace /DeviceRGB",
         "/DCTDecode", false},
        {"rgb24.bmp",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace /DeviceRGB",
         "/DCTDecode", false},
        {"rgb555.bmp",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace /DeviceRGB",
         "/DCTDecode", false},
        {"mono.bmp",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 1; /ImageMask true; /Width",
         "/FlateDecode", false},
        {"pal4.bmp",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 4; /ColorSpace [/Indexed /DeviceRGB "
         "15 4 0 R ]",
         "/FlateDecode", false},
        {"pal8.bmp",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace [/Indexed /DeviceRGB "
         "255 4 0 R ]",
         "/FlateDecode", false},
        {"pal.gif",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace [/Indexed /DeviceRGB "
         "255 4 0 R ]",
         "/FlateDecode", false},
        {"trans.gif",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace [/Indexed /DeviceRGB "
         "255 4 0 R ]",
         "/FlateDecode", true},
        {"paltrans.png",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace [/Indexed "
         "/DeviceRGB 255 4 0 R ]",
         "/FlateDecode", true},
        {"alpha.png",
         "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace /DeviceRGB",
         "/DCTDecode", true},
    };
    // All cases are 40 x 24 pixels, so the lossless RGB pictures (rgb24, rgb555, alpha.png) exceed
    // the ten-pixel threshold and come out as JPEG.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Document d;
        ImageXObject& image = imageOf(d, c.file);
        const std::string dict = entries(image.value.get());
        // rfind with position 0 only matches at the start, so this is a prefix test: the entries
        // must begin exactly with the expected keys in this order.
        EXPECT_EQ(dict.rfind(c.dictStart, 0), 0u) << dict;
        // Width, Height, Length and Filter must appear consecutively, and /Length must equal the
        // size of the compressed data actually stored.
        EXPECT_NE(dict.find("/Width 40; /Height 24; /Length " + std::to_string(image.data.size()) +
                            "; /Filter " + c.filter),
                  std::string::npos)
            << dict;
        EXPECT_EQ(dict.find("/SMask") != std::string::npos, c.softMask) << dict;
        // The returned object is the one registered under its own object number in the document.
        EXPECT_EQ(d.objects().getObject(image.objNum), &image);
        if (c.softMask) {
            const int mask = d.objects().getRefTarget(image.objNum, "/SMask");
            auto* stream = dynamic_cast<StreamDict*>(d.objects().getObject(mask));
            ASSERT_NE(stream, nullptr);
            platform::Bitmap source;
            // The soft mask must equal the decoder's own alpha plane byte for byte: one grey byte
            // per pixel, so 40 * 24 = 960 bytes.
            ASSERT_TRUE(platform::decodePicture(readImage(c.file), source));
            EXPECT_EQ(inflate(stream->data), source.alpha);
            EXPECT_EQ(inflate(stream->data).size(), 40u * 24u);
            EXPECT_EQ(entries(stream->value.get()),
                      "/Type /XObject; /Subtype /Image; /BitsPerComponent 8; /ColorSpace "
                      "/DeviceGray; /Width 40; /Height 24; /Length " +
                          std::to_string(stream->data.size()) + "; /Filter /FlateDecode");
        }
    }
}

// Palette pictures stay lossless: the deflated indices looked up in the palette stream give
// exactly the pixels ImageMagick reads from the source file.
TEST(ImageXObject, PalettePicturesKeepTheirExactPixels) {
    for (const char* file :
         {"pal4.bmp", "pal8.bmp", "rle4.bmp", "pal.gif", "pal.png", "paltrans.png"}) {
        SCOPED_TRACE(file);
        Document d;
        ImageXObject& image = imageOf(d, file);
        const Tok* cs = image.value->get("/ColorSpace");
        ASSERT_NE(cs, nullptr);
        auto* paletteStream =
            dynamic_cast<StreamDict*>(d.objects().getObject(cs->getItem(3)->intValue));
        ASSERT_NE(paletteStream, nullptr);
        const std::vector<uint8_t> palette = inflate(paletteStream->data);
        const int bpc = image.value->get("/BitsPerComponent")->intValue;
        // Three bytes per palette entry: 16 entries (48 bytes) at four bits, 256 entries (768
        // bytes) at eight.
        EXPECT_EQ(palette.size(), bpc == 4 ? 48u : 768u);
        const std::vector<uint8_t> samples = inflate(image.data);
        const int w = image.pixelWidth();
        const int h = image.pixelHeight();
        // Four-bit rows hold two pixels per byte, rounded up: a width of 40 gives 20 bytes, a
        // width of 5 gives 3.
        const size_t rowBytes = bpc == 4 ? static_cast<size_t>(w + 1) / 2 : static_cast<size_t>(w);
        ASSERT_EQ(samples.size(), rowBytes * static_cast<size_t>(h));
        std::vector<uint8_t> rgb;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t byte = samples[static_cast<size_t>(y) * rowBytes +
                                             static_cast<size_t>(bpc == 4 ? x / 2 : x)];
                // At four bits the even pixel sits in the high nibble and the odd pixel in the low
                // nibble.
                const unsigned index = bpc == 8 ? byte : (x % 2 == 0 ? byte >> 4 : byte & 0x0F);
                rgb.insert(rgb.end(), palette.begin() + index * 3, palette.begin() + index * 3 + 3);
            }
        const std::string expected =
            std::string(file) == "rle4.bmp" ? "rle4.rgb" : std::string(file) + ".rgb";
        EXPECT_EQ(rgb, readImage(expected));
    }
}

TEST(ImageXObject, JpegOnlyAboveTenPixelsEachWay) {
    struct Case {
        int w, h;
        bool jpeg;
    } cases[] = {{10, 200, false}, {200, 10, false}, {10, 10, false},
                 {11, 11, true},   {1, 1, false},    {2000, 11, true}};
    for (const Case& c : cases) {
        Document d;
        PdfImage writer;
        MemBuffer sink;
        ASSERT_TRUE(writer.putDib(d.objects(), plainRgb(c.w, c.h), 0, sink));
        EXPECT_EQ(writer.jpeg, c.jpeg) << c.w << "x" << c.h;
        if (!c.jpeg) {
            const std::vector<uint8_t> samples = inflate(sink);
            // A lossless stream inflates to tightly packed RGB with no row padding: 10 x 200 gives
            // 6000 bytes, all 0x80.
            EXPECT_EQ(samples, std::vector<uint8_t>(static_cast<size_t>(c.w * c.h * 3), 0x80));
        } else {
            ASSERT_GT(sink.size(), 4);
            // A JPEG stream starts with the start-of-image marker FF D8.
            EXPECT_EQ(sink.data()[0], 0xFF);
            EXPECT_EQ(sink.data()[1], 0xD8);
        }
    }
}

TEST(ImageXObject, SixteenBitPixelsAndPalettePadding) {
    struct Five {
        unsigned v;
        uint8_t out;
    } fives[] = {{0, 0}, {1, 16}, {2, 24}, {15, 128}, {30, 248}, {31, 255}};
    // The pinned values map 0 to 0 and 31 to 255; between them each value lands on (v+1)*8, e.g.
    // 15 gives 128 and 30 gives 248.
    for (const Five& f : fives)
        EXPECT_EQ(PdfImage::expand5(f.v), f.out) << f.v;

    // One 16-bit pixel: red 31, green 1, blue 0 (0x7C20).
    platform::Bitmap px;
    px.width = 1;
    px.height = 1;
    px.bitsPerPixel = 16;
    // The pixel is stored low byte first and the row is padded to four bytes; green 1 therefore
    // expands to 16 below.
    px.bits = {0x20, 0x7C, 0, 0};
    uint8_t rgb[3] = {};
    PdfImage::rowSamples(px, 0, rgb);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 16);
    EXPECT_EQ(rgb[2], 0);

    // A 4-bit picture with three colours: the palette is padded with black to 16 entries.
    platform::Bitmap pal;
    pal.width = 2;
    pal.height = 1;
    pal.bitsPerPixel = 4;
    // Palette entries are four bytes each in blue, green, red order plus an unused byte; the
    // writer turns them into RGB triples, so {1,2,3,0} becomes 3,2,1.
    pal.palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    // 0x12 holds pixel indices 1 and 2, high nibble first.
    pal.bits = {0x12, 0, 0, 0};
    Document d;
    PdfImage writer;
    MemBuffer sink;
    ASSERT_TRUE(writer.putDib(d.objects(), pal, 0, sink));
    std::vector<uint8_t> expected = {3, 2, 1, 6, 5, 4, 9, 8, 7};
    // Three colours give nine bytes, padded with zeros up to 16 entries times 3 = 48.
    expected.resize(48, 0);
    EXPECT_EQ(writer.palette, expected);
    auto* stream = dynamic_cast<StreamDict*>(d.objects().getObject(writer.paletteObjNum));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(inflate(stream->data), expected);
    // The palette stream carries only its length and filter, with no image keys.
    EXPECT_EQ(entries(stream->value.get()),
              "/Length " + std::to_string(stream->data.size()) + "; /Filter /FlateDecode");
}

// A one-bit picture whose colour table puts white first paints its black pixels, not its
// white ones.
TEST(ImageXObject, OneBitMaskFollowsTheColourTable) {
    for (bool whiteFirst : {false, true}) {
        platform::Bitmap bmp;
        bmp.width = 8;
        bmp.height = 1;
        bmp.bitsPerPixel = 1;
        bmp.palette = {0, 0, 0, 0, 255, 255, 255, 0};
        if (whiteFirst)
            std::swap_ranges(bmp.palette.begin(), bmp.palette.begin() + 4, bmp.palette.begin() + 4);
        // The first four pixels use index 1 and the last four use index 0.
        bmp.bits = {0xF0, 0, 0, 0};
        Document d;
        PdfImage writer;
        MemBuffer sink;
        ASSERT_TRUE(writer.putDib(d.objects(), bmp, 0, sink));
        EXPECT_TRUE(writer.imageMask);
        EXPECT_EQ(writer.invertMask, whiteFirst);
    }
    Document d;
    ImageXObject& image = imageOf(d, "mono.bmp");
    // A picture written as an image mask has no colour space, and with black first no /Decode
    // inversion is needed.
    EXPECT_EQ(image.value->get("/ColorSpace"), nullptr);
    EXPECT_EQ(image.value->get("/Decode"), nullptr); // ImageMagick writes black first
}

// A 200 x 100 pixel picture fitted into areas of other shapes: scaled to the area's width or
// height, whichever is tighter, centred along the other.
TEST(ImageXObject, DrawFitsAndCentresKeepingTheAspect) {
    struct Case {
        double x, y, width, height;
        const char* ops;
    } cases[] = {
        {0, 0, 100, 40, "q\n80.000 0 0 40.000 10.000 0.000 cm\n/SigIm7 Do\nQ\n"},
        {5, 0, 100, 100, "q\n100.000 0 0 50.000 5.000 25.000 cm\n/SigIm7 Do\nQ\n"},
        {40, 10, 160, 80, "q\n160.000 0 0 80.000 40.000 10.000 cm\n/SigIm7 Do\nQ\n"},
        {0, 0, 33, 200, "q\n33.000 0 0 16.500 0.000 91.750 cm\n/SigIm7 Do\nQ\n"},
        {0, 0, 400, 30, "q\n60.000 0 0 30.000 170.000 0.000 cm\n/SigIm7 Do\nQ\n"},
        {0, 0, 0, 30, ""},
        {0, 0, 30, -1, ""},
    };
    // A black 200 x 100 pixel bitmap file.
    std::vector<uint8_t> file(54 + 200 * 100 * 3, 0);
    const uint8_t header[] = {'B', 'M', 0, 0,   0, 0, 0, 0,   0, 0, 54, 0, 0, 0, 40,
                              0,   0,   0, 200, 0, 0, 0, 100, 0, 0, 0,  1, 0, 24};
    // The header is copied over the start of a zero-filled buffer, so every pixel byte after it is
    // zero.
    std::copy(std::begin(header), std::end(header), file.begin());
    PictureLoader big;
    ASSERT_TRUE(big.loadBytes(file));
    Document d;
    for (const Case& c : cases) {
        MemBuffer content;
        // Each case builds a new XObject from the same loader and document; only the operators
        // written to the content buffer are compared.
        ImageXObject image(*d.doc, big, 0);
        image.draw(content, "/SigIm7", c.x, c.y, c.width, c.height);
        EXPECT_EQ(content.text(), c.ops) << c.width << " " << c.height;
    }
}

TEST(ImageXObject, NothingLoadedIsRefused) {
    PictureLoader loader;
    EXPECT_FALSE(loader.load(u"/nonexistent/picture.jpg"));
    const std::string bad = std::string(VK_TEST_DATA_DIR) + "/images/bad_crc.png";
    // The path is widened one byte per UTF-16 unit, which works for the ASCII test data directory.
    EXPECT_FALSE(loader.load(std::u16string(bad.begin(), bad.end())));
    // A failed load leaves the loader reporting a size of zero by zero.
    EXPECT_EQ(loader.pixelSize(), std::make_pair(0, 0));
    Document d;
    const int before = d.objects().count();
    EXPECT_THROW(ImageXObject(*d.doc, loader, 0), Ex);
    // A refused picture must not leave a partly built object registered in the document.
    EXPECT_EQ(d.objects().count(), before);
}

TEST(ImageXObject, LoaderReportsPixelSize) {
    PictureLoader loader;
    const std::string path = std::string(VK_TEST_DATA_DIR) + "/images/trans.gif";
    ASSERT_TRUE(loader.load(std::u16string(path.begin(), path.end())));
    // This is the same 40 x 24 size that the dictionary cases expect for trans.gif.
    EXPECT_EQ(loader.pixelSize(), std::make_pair(40, 24));
}
