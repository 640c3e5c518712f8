// The visible box as viewers draw it: pages rendered by poppler at 150 dpi, the pixels
// measured. A round picture must stay round and the form must land exactly on /Rect, on
// plain, turned and cropped pages; the text read back by MuPDF must be the text written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/signing/sigannot.h"
#include "platform/bitmap.h"
#include "platform/text.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"

using namespace pdflib;
using vktest::runProcess;

namespace {

constexpr double kDpi = 150;

// A one-page document; object 4 stands in for the signature dictionary (MuPDF draws a
// placeholder of its own on a signature field without a value).
constexpr int kSignatureDict = 4;

std::vector<uint8_t> onePage(const std::string& pageExtra) {
    const std::string pdf = vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R " + pageExtra + " >>",
         "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached >>"},
        "/Root 1 0 R");
    return std::vector<uint8_t>(pdf.begin(), pdf.end());
}

std::u16string u16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

void writeDocument(PdfMem& doc, const std::string& path) {
    PdfWriter writer(doc);
    MemBuffer out;
    ASSERT_TRUE(writer.write(out, false));
    vktest::writeFileText(path, std::string(out.text()));
}

struct Rgb {
    int width = 0, height = 0;
    std::string pixels;
    const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(pixels.data()) +
               3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
    }
};

Rgb render(const std::string& pdf, const std::string& prefix) {
    runProcess({"/usr/bin/pdftoppm", "-r", "150", "-cropbox", "-singlefile", pdf, prefix});
    Rgb page;
    std::istringstream in(vktest::readFileText(prefix + ".ppm"));
    std::string magic;
    int maxValue = 0;
    in >> magic >> page.width >> page.height >> maxValue;
    in.get();
    page.pixels.assign(std::istreambuf_iterator<char>(in), {});
    if (page.pixels.size() != 3 * static_cast<size_t>(page.width) * page.height)
        page = Rgb{};
    return page;
}

struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1; // inclusive pixel bounds; x1 < 0: nothing found
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

// The bounds of the pixels of one strong colour.
Box boundsOf(const Rgb& page, const std::function<bool(int, int, int)>& colour) {
    Box box{page.width, page.height, -1, -1};
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) {
            const unsigned char* p = page.at(x, y);
            if (colour(p[0], p[1], p[2])) {
                box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
            }
        }
    return box;
}

bool red(int r, int g, int b) {
    return r > 160 && g < 100 && b < 100;
}
bool blue(int r, int g, int b) {
    return b > 160 && r < 100 && g < 100;
}

struct Page {
    const char* label;
    std::string dict;
    double crop[4]; // the visible page box
    int rotate;
};

// Where a point of the page's user space appears in the rendering (pixels from the top
// left), for a page shown turned clockwise by `rotate`.
void toPixels(const Page& page, double x, double y, double& px, double& py) {
    const double s = kDpi / 72;
    const double l = page.crop[0], b = page.crop[1], r = page.crop[2], t = page.crop[3];
    switch (page.rotate) {
    case 90:
        px = (y - b) * s, py = (x - l) * s;
        break;
    case 180:
        px = (r - x) * s, py = (y - b) * s;
        break;
    case 270:
        px = (t - y) * s, py = (r - x) * s;
        break;
    default:
        px = (x - l) * s, py = (t - y) * s;
    }
}

const Page kPages[] = {
    {"plain", "/MediaBox [0 0 300 240]", {0, 0, 300, 240}, 0},
    {"turned 90", "/MediaBox [0 0 300 240] /Rotate 90", {0, 0, 300, 240}, 90},
    {"turned 180", "/MediaBox [0 0 300 240] /Rotate 180", {0, 0, 300, 240}, 180},
    {"turned 270", "/MediaBox [0 0 300 240] /Rotate 270", {0, 0, 300, 240}, 270},
    {"cropped", "/MediaBox [0 0 500 400] /CropBox [40 70 340 310]", {40, 70, 340, 310}, 0},
    {"cropped and turned",
     "/MediaBox [0 0 500 400] /CropBox [40 70 340 310] /Rotate 90",
     {40, 70, 340, 310},
     90},
};

struct OutlineOn {
    OutlineOn() { setBoxOutlineForTesting(true); }
    ~OutlineOn() { setBoxOutlineForTesting(false); }
};

// The red circle's width in the picture file's own pixels (its soft edge included).
double circleInPicture(const std::string& path) {
    const std::string bytes = vktest::readFileText(path);
    platform::Bitmap bitmap;
    if (!platform::decodePicture({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                 bitmap))
        return 0;
    Rgb picture;
    picture.width = bitmap.width;
    picture.height = bitmap.pixelHeight();
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t* row = bitmap.topDownRow(y);
            uint8_t rgb[3];
            if (bitmap.bitsPerPixel == 8) {
                const uint8_t* e = &bitmap.palette[4 * size_t{row[x]}];
                rgb[0] = e[2], rgb[1] = e[1], rgb[2] = e[0];
            } else {
                const size_t step = static_cast<size_t>(bitmap.bitsPerPixel / 8);
                rgb[0] = row[step * static_cast<size_t>(x) + 2];
                rgb[1] = row[step * static_cast<size_t>(x) + 1];
                rgb[2] = row[step * static_cast<size_t>(x)];
            }
            picture.pixels.append(reinterpret_cast<const char*>(rgb), 3);
        }
    return boundsOf(picture, red).width();
}

// The page's text as MuPDF reads it from the drawing, its lines joined by line feeds.
std::string textOf(const std::string& pdf) {
    const auto extracted = runProcess({"/usr/bin/mutool", "draw", "-F", "txt", "-o", "-", pdf});
    std::string lines;
    std::istringstream in(extracted.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "\f") // the page's end
            lines += (lines.empty() ? "" : "\n") + line;
    return lines;
}

SignatureAppearance textBox(const std::string& utf8Text) {
    SignatureAppearance appearance;
    appearance.visible = 1;
    appearance.customText = true;
    appearance.text = platform::utf8ToUtf16(utf8Text);
    appearance.left = 20, appearance.bottom = 20, appearance.right = 300, appearance.top = 180;
    return appearance;
}

// A font file turned into a collection of one face: a "ttcf" header of 16 bytes, then the
// font with its table offsets moved by those 16 bytes.
std::string asCollection(const std::string& font) {
    std::string out = std::string("ttcf\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x10", 16);
    std::string face = font;
    const auto u8 = [&face](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(face[i]));
    };
    const size_t tables = u8(4) << 8 | u8(5);
    for (size_t i = 0; i < tables; ++i) {
        const size_t at = 12 + 16 * i + 8;
        const uint32_t offset = u8(at) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
        const uint32_t moved = offset + 16;
        for (int k = 0; k < 4; ++k)
            face[at + static_cast<size_t>(k)] = static_cast<char>(moved >> (24 - 8 * k));
    }
    return out + face;
}

} // namespace

// A 120 x 60 picture with a circle in it, in a 220 x 80 box: the circle is drawn round
// (within 2 %) and at the size that fitting the picture into its part of the box gives,
// beside the text or alone; and the box's outline is /Rect to within a pixel. A turned page
// shows the box turned: 80 wide and 220 high.
TEST(SigAnnotRendered, CircleStaysRoundAndTheFormFillsTheRect) {
    const OutlineOn outline;
    vktest::TempDir dir("vk-render");
    const std::string picture = std::string(VK_TEST_DATA_DIR) + "/images/circle.png";
    const double inPicture = circleInPicture(picture);
    ASSERT_GT(inPicture, 40);
    const double box[4] = {20, 30, 240, 110};
    int n = 0;
    for (const Page& page : kPages)
        for (const bool text : {false, true}) {
            SCOPED_TRACE(std::string(page.label) + (text ? ", with text" : ", picture alone"));
            PdfMem doc(onePage(page.dict));
            SignatureAppearance appearance;
            appearance.visible = 1;
            appearance.textFlags = text ? SignatureAppearance::kShowDistName : 0;
            appearance.left = box[0], appearance.bottom = box[1];
            appearance.right = box[2], appearance.top = box[3];
            appearance.imageFile = u16(picture);
            const auto created = SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
            // Read before writing: the writer numbers the objects anew.
            const Tok* rect = doc.objects->getValue(created.objNum)->get("/Rect");
            ASSERT_TRUE(rect && rect->itemCount() == 4);
            double ax = 0, ay = 0, bx = 0, by = 0;
            toPixels(page, rect->getItem(0)->getReal(), rect->getItem(1)->getReal(), ax, ay);
            toPixels(page, rect->getItem(2)->getReal(), rect->getItem(3)->getReal(), bx, by);
            const std::string pdf = dir.str("page" + std::to_string(++n) + ".pdf");
            writeDocument(doc, pdf);
            const Rgb rendered = render(pdf, dir.str("page" + std::to_string(n)));
            ASSERT_GT(rendered.width, 0);

            const Box circle = boundsOf(rendered, red);
            ASSERT_GE(circle.x1, 0) << "no circle drawn";
            const double w = circle.width(), h = circle.height();
            EXPECT_LE(std::fabs(w - h) / std::max(w, h), 0.02) << w << " x " << h;
            // The picture's part: the whole box alone, beside text at most its width at the
            // box's full height and 80 % of the box; fitted into it.
            const bool turned = page.rotate == 90 || page.rotate == 270;
            const double boxW = turned ? 80 : 220, boxH = turned ? 220 : 80;
            const double partW =
                text ? std::min(std::trunc(boxH / 60 * 120), std::trunc(boxW * 0.8)) : boxW;
            const double scale = std::min(partW / 120, boxH / 60);
            const double diameter = inPicture * scale * kDpi / 72;
            // Within 2 %, or a pixel and a half for the small circles of a turned box.
            EXPECT_LE(std::fabs(w - diameter), std::max(0.02 * diameter, 1.5))
                << w << " vs " << diameter;

            const Box drawn = boundsOf(rendered, blue);
            ASSERT_GE(drawn.x1, 0) << "no outline drawn";
            EXPECT_NEAR(drawn.x0, std::min(ax, bx), 1.0);
            EXPECT_NEAR(drawn.x1 + 1, std::max(ax, bx), 1.0);
            EXPECT_NEAR(drawn.y0, std::min(ay, by), 1.0);
            EXPECT_NEAR(drawn.y1 + 1, std::max(ay, by), 1.0);
            // The circle is inside the box.
            EXPECT_GE(circle.x0, drawn.x0);
            EXPECT_LE(circle.x1, drawn.x1);
            EXPECT_GE(circle.y0, drawn.y0);
            EXPECT_LE(circle.y1, drawn.y1);
        }
}

// Text read back from the drawn box (MuPDF's text output) is the text written, in every
// script the box can write: each byte maps back to its character through /ToUnicode.
TEST(SigAnnotRendered, TextReadBackIsTheTextWritten) {
    struct Case {
        const char* script;
        const char* text; // UTF-8; each line is one line of the box
    } cases[] = {
        {"Latin-1", "Größe café Ñandú ÆØÅ ¿½"},
        {"euro and escapes", "Preis 5 € (netto) \\ brutto"},
        {"Cyrillic", "Жук съел щуку"},
        {"Greek", "Καλημέρα κόσμε"},
        {"Polish", "Zażółć gęślą jaźń"},
        {"Turkish", "Iğdır şişe İstanbul"},
        {"Vietnamese", "Đơn Ưu đãi Sài Gòn"},
        {"Thai", "สวัสดีครับ"},
        {"two lines", "first line\nsecond line"},
    };
    vktest::TempDir dir("vk-text");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        PdfMem doc(onePage("/MediaBox [0 0 600 200]"));
        SignatureAppearance appearance;
        appearance.visible = 1;
        appearance.textFlags = SignatureAppearance::kShowReason;
        appearance.reason = platform::utf8ToUtf16(c.text);
        appearance.left = 20, appearance.bottom = 20, appearance.right = 580, appearance.top = 120;
        SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
        const std::string pdf = dir.str("text" + std::to_string(++n) + ".pdf");
        writeDocument(doc, pdf);
        EXPECT_EQ(textOf(pdf), c.text);
        const auto check = runProcess({"/usr/bin/qpdf", "--check", pdf});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }
}

// The user's own text: word-wrapped inside the box (a long line between words, a 200-letter
// word between letters, nothing lost), and an empty text leaving the box without text and font.
TEST(SigAnnotRendered, OwnTextWrapsAndEmptyTextDrawsNothing) {
    vktest::TempDir dir("vk-own");
    std::string word;
    for (int i = 0; i < 20; ++i)
        word += "ABCDEFGHIJ";
    const std::string longLine =
        "a very long line of ordinary words that cannot fit on one line of a box this narrow";
    for (const std::string& text : {word, longLine}) {
        PdfMem doc(onePage("/MediaBox [0 0 600 300]"));
        SignatureAppearance appearance = textBox(text);
        SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
        const std::string pdf = dir.str("own.pdf");
        writeDocument(doc, pdf);
        const std::string read = textOf(pdf);
        EXPECT_GE(std::count(read.begin(), read.end(), '\n'), 1) << read;
        // The broken word's first piece keeps the space the wrap puts before it.
        std::string joined;
        std::istringstream lines(read);
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(' '));
            joined += (joined.empty() || text == word ? "" : " ") + line;
        }
        EXPECT_EQ(joined, text);
    }
    PdfMem doc(onePage("/MediaBox [0 0 600 300]"));
    SignatureAppearance empty = textBox("");
    const auto created = SigAnnot::create(doc, kSignatureDict, 0, empty, nullptr);
    EXPECT_EQ(created.fontObjNum, 0);
}

// A TrueType font file of the user's, alone and as a collection: the box's text is set in a
// subset of it and reads back as written.
TEST(SigAnnotRendered, OwnFontFileAndCollection) {
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(dejavu))
        GTEST_SKIP() << "fonts-dejavu-core missing";
    vktest::TempDir dir("vk-font");
    const std::string collection = dir.str("DejaVuPair.ttc");
    vktest::writeFileText(collection, asCollection(vktest::readFileText(dejavu)));
    const std::string text = "Žluťoučký kůň € Жук";
    for (const std::string& font : {dejavu, collection}) {
        SCOPED_TRACE(font);
        PdfMem doc(onePage("/MediaBox [0 0 600 300]"));
        SignatureAppearance appearance = textBox(text);
        appearance.fontFile = platform::utf8ToUtf16(font);
        const auto created = SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
        ASSERT_NE(created.fontObjNum, 0);
        const std::string base(doc.objects->getValue(created.fontObjNum)->get("/BaseFont")->text());
        EXPECT_EQ(base, font == dejavu ? "/AAnsDA+DejaVuSans" : "/AAirDA+DejaVuPair");
        const std::string pdf = dir.str("font.pdf");
        writeDocument(doc, pdf);
        EXPECT_EQ(textOf(pdf), text);
        const auto fonts = runProcess({"/usr/bin/pdffonts", pdf});
        EXPECT_NE(fonts.out.find("TrueType"), std::string::npos) << fonts.out;
    }
}

// Photos stored turned, with the EXIF orientation that turns them back (1 to 8): each is
// drawn upright, its red corner top left, its blue band on the right, its green bar bottom
// left. The 48 x 32 picture fills a 96 x 64 box, two points to a pixel.
TEST(SigAnnotRendered, PhotosAreDrawnUpright) {
    vktest::TempDir dir("vk-orient");
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        PdfMem doc(onePage("/MediaBox [0 0 300 240]"));
        SignatureAppearance appearance;
        appearance.visible = 1;
        appearance.left = 20, appearance.bottom = 30, appearance.right = 116, appearance.top = 94;
        appearance.imageFile =
            u16(std::string(VK_TEST_DATA_DIR) + "/images/orient" + std::to_string(n) + ".jpg");
        SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
        const std::string pdf = dir.str("orient.pdf");
        writeDocument(doc, pdf);
        const Rgb page = render(pdf, dir.str("orient"));
        ASSERT_GT(page.width, 0);
        // The colour at a pixel of the picture, counted from its top left.
        const auto at = [&page](double px, double py) {
            const double s = kDpi / 72;
            const unsigned char* p = page.at(static_cast<int>((20 + 2 * px) * s),
                                             static_cast<int>((240 - 94 + 2 * py) * s));
            return std::string(p[0] > 160 ? "R" : "-") + (p[1] > 120 ? "G" : "-") +
                   (p[2] > 160 ? "B" : "-");
        };
        EXPECT_EQ(at(6, 5), "R--");
        EXPECT_EQ(at(44, 16), "--B");
        EXPECT_EQ(at(8, 28), "-G-");
        EXPECT_EQ(at(30, 16), "RGB");
    }
}

// A 32-bit bitmap whose alpha runs from opaque at the top to clear at the bottom, on a
// green page: the page shows through the bottom rows, not through the top ones.
TEST(SigAnnotRendered, BitmapAlphaShowsThePageThrough) {
    vktest::TempDir dir("vk-alpha");
    for (const char* file : {"alpha32v5.bmp", "alpha32fields.bmp"}) {
        SCOPED_TRACE(file);
        const std::string green = "0 1 0 rg 0 0 300 240 re f";
        const std::string pdf = vktest::buildPdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 240] /Contents 5 0 R >>",
             "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached >>",
             "<< /Length " + std::to_string(green.size()) + " >>\nstream\n" + green +
                 "\nendstream"},
            "/Root 1 0 R");
        PdfMem doc(std::vector<uint8_t>(pdf.begin(), pdf.end()));
        SignatureAppearance appearance;
        appearance.visible = 1;
        appearance.left = 20, appearance.bottom = 30, appearance.right = 100, appearance.top = 78;
        appearance.imageFile = u16(std::string(VK_TEST_DATA_DIR) + "/images/" + file);
        SigAnnot::create(doc, kSignatureDict, 0, appearance, nullptr);
        const std::string out = dir.str("alpha.pdf");
        writeDocument(doc, out);
        const Rgb page = render(out, dir.str("alpha"));
        ASSERT_GT(page.width, 0);
        // The 40 x 24 picture fills the 80 x 48 box: two points to a pixel.
        const auto at = [&page](double px, double py) {
            const double s = kDpi / 72;
            return page.at(static_cast<int>((20 + 2 * px + 1) * s),
                           static_cast<int>((240 - 78 + 2 * py + 1) * s));
        };
        const unsigned char* top = at(20, 0);
        const unsigned char* bottom = at(20, 23);
        EXPECT_LT(top[1], 100) << "the opaque top row hides the page";
        EXPECT_GT(bottom[1], 200) << "the clear bottom row shows the green page";
        EXPECT_LT(bottom[0], 60);
    }
}
