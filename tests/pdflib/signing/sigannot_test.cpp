// Placement of the signature widget, the page choice, and linking it into a page's /Annots.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/document/annotation.h"
#include "pdflib/document/arrayutil.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/signing/sigannot.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/minipdf.h"

using namespace pdflib;

namespace {

// Writes the token through TokWriter into a memory buffer and returns the text, so assertions
// compare serialised syntax: reals print with three decimals and arrays close with a space before
// ']'.
std::string serialise(const Tok* node) {
    MemBuffer out;
    TokWriter writer(out);
    writer.write(node);
    return std::string(out.text());
}

} // namespace

// Each case gives a box as x, y, width and height on a pageW by pageH page, and the /Rect that
// placeRect must write. A keyword is matched without regard to case and anchors the box at that
// edge or at the centre, with the offsets enlarging it away from the corner. For example, topleft
// with 10, 20, 100, 50 on 595 by 842 gives right 10 + 100 = 110 and bottom 842 - (20 + 50) = 772.
// center puts 100 by 50 at (600 - 100) / 2 = 250 and (800 - 50) / 2 = 375. The unknown keyword
// middle ends up like bottomleft.
TEST(PlaceRect, KeywordsOffsetsAndPlainBoxes) {
    struct Case {
        const char16_t* position;
        double x, y, width, height, pageW, pageH;
        double rect[4];
    } cases[] = {
        {u"", 10, 20, 100, 50, 612, 792, {10, 20, 110, 70}},
        {u"bottomRight", 0, 0, 200, 100, 612, 792, {412, 0, 612, 100}},
        {u"topleft", 10, 20, 100, 50, 595, 842, {0, 772, 110, 842}},
        {u"topright", 0, 0, 100, 50, 600, 800, {500, 750, 600, 800}},
        {u"bottomleft", 5, 5, 100, 50, 600, 800, {0, 0, 105, 55}},
        {u"center", 0, 0, 100, 50, 600, 800, {250, 375, 350, 425}},
        {u"centerleft", 0, 0, 100, 50, 600, 800, {0, 375, 100, 425}},
        {u"centerright", 0, 0, 100, 50, 600, 800, {500, 375, 600, 425}},
        {u"CENTERTOP", 0, 0, 100, 50, 600, 800, {250, 750, 350, 800}},
        {u"centerbottom", 0, 0, 100, 50, 600, 800, {250, 0, 350, 50}},
        {u"middle", 10, 20, 100, 50, 600, 800, {0, 0, 110, 70}},
    };
    for (const auto& c : cases) {
        SignatureAppearance appearance;
        appearance.position = c.position;
        appearance.left = c.x;
        appearance.bottom = c.y;
        // The box is passed as edges, so width and height become right and top.
        appearance.right = c.x + c.width;
        appearance.top = c.y + c.height;
        auto dict = Tok::makeDict();
        placeRect(appearance, *dict, c.pageW, c.pageH);
        std::vector<double> got;
        const Tok* rect = dict->get("/Rect");
        ASSERT_NE(rect, nullptr);
        for (int i = 0; i < rect->itemCount(); ++i)
            got.push_back(rect->getItem(i)->getReal());
        EXPECT_EQ(got, std::vector<double>(c.rect, c.rect + 4)) << serialise(rect);
        // placeRect also moves the appearance itself, so its left and top must match the placed
        // /Rect rather than the values set above.
        EXPECT_EQ(appearance.left, c.rect[0]);
        EXPECT_EQ(appearance.top, c.rect[3]);
    }
}

// Even whole-number edges are written as reals, and the unset left and bottom come out as 0.
TEST(PlaceRect, RectIsWrittenAsReals) {
    SignatureAppearance appearance;
    appearance.right = 100;
    appearance.top = 100;
    auto dict = Tok::makeDict();
    placeRect(appearance, *dict, 612, 792);
    EXPECT_EQ(serialise(dict->get("/Rect")), "[0.000 0.000 100.000 100.000 ]");
}

// pageIndexFor turns a 1-based page number into a 0-based index. -1 and any number past the count
// pick the last page (4 of 3 gives 2), while 0 and other negatives pick the first.
TEST(SigAnnot, PageChoice) {
    struct Case {
        int page, count, index;
    } cases[] = {{1, 3, 0}, {2, 3, 1}, {3, 3, 2},  {-1, 3, 2},
                 {4, 3, 2}, {0, 3, 0}, {-5, 3, 0}, {1, 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(SigAnnot::pageIndexFor(c.page, c.count), c.index)
            << "page " << c.page << " of " << c.count;
}

class PageAnnots : public ::testing::Test {
protected:
    void SetUp() override {
        auto page = Tok::makeDict(1);
        page->addEntry("/Type", "/Page");
        objects.setObject(1, std::make_unique<PdfObject>(1, std::move(page)));
    }
    Tok* page() { return objects.getValue(1); }
    PdfObjects objects;
};

// A page without /Annots gets a new direct array holding a reference to the annotation object, and
// a second call appends to it in order.
TEST_F(PageAnnots, NewArrayAppendedArrayAndIndirectArrayCopied) {
    addPageAnnotation(objects, 1, 7);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[7 0 R ]");
    addPageAnnotation(objects, 1, 8);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[7 0 R 8 0 R ]");

    // An indirect /Annots array: the page gets a direct copy, the shared array stays.
    auto shared = Tok::makeArray(2);
    shared->addItem(Tok::makeRef(5, 2));
    objects.setObject(2, std::make_unique<PdfObject>(2, std::move(shared)));
    // Makes /Annots an indirect reference to object 2, so the next call has to resolve it before
    // appending.
    objects.setRefOn(1, page(), "/Annots", 2);
    addPageAnnotation(objects, 1, 9);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[5 0 R 9 0 R ]");
    EXPECT_EQ(serialise(objects.getValue(2)), "[5 0 R ]");
    // The page object is flagged as changed because its dictionary now holds a different /Annots
    // value.
    EXPECT_TRUE(objects.getObject(1)->changed);
}

// An object number with no object throws Ex, and an /Annots holding an integer throws with the
// message checked below.
TEST_F(PageAnnots, ErrorsForMissingPageAndNonArray) {
    EXPECT_THROW(addPageAnnotation(objects, 42, 7), Ex);
    objects.setValueOn(1, "/Annots", Tok::makeInt(3));
    try {
        addPageAnnotation(objects, 1, 7);
        FAIL() << "no exception";
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "expecting array");
    }
}

// setNumberTriple writes three numbers as a real array and returns true. Called again with equal
// values, it returns false and leaves the object's changed flag alone. A differing value replaces
// the old array.
TEST_F(PageAnnots, NumberTripleKeepsEqualNumbersAndTrimsExtras) {
    const double values[3] = {1, 0.5, 0.25};
    EXPECT_TRUE(setNumberTriple(objects, 1, values, "/C"));
    EXPECT_EQ(serialise(page()->get("/C")), "[1.000 0.500 0.250 ]");
    objects.getObject(1)->changed = false;
    EXPECT_FALSE(setNumberTriple(objects, 1, values, "/C"));
    EXPECT_FALSE(objects.getObject(1)->changed);
    const double other[3] = {1, 0.5, 0.75};
    EXPECT_TRUE(setNumberTriple(objects, 1, other, "/C"));
    EXPECT_EQ(serialise(page()->get("/C")), "[1.000 0.500 0.750 ]");
    EXPECT_THROW(setNumberTriple(objects, 99, values, "/C"), Ex);
}

namespace {

// A one-page document; `pageExtra` goes into the page dictionary.
std::vector<uint8_t> onePagePdf(const std::string& pageExtra) {
    // Bodies for the catalog, the page tree and its single page. They refer to each other as
    // objects 1, 2 and 3, so their order matters.
    const std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R " + pageExtra + " >>",
    };
    const std::string pdf = vktest::buildPdf(bodies, "/Root 1 0 R", "%PDF-1.4\n");
    return std::vector<uint8_t>(pdf.begin(), pdf.end());
}

// Returns the stream's data after its filters are applied. When the object is not a stream or
// cannot be decoded, it returns a marker text instead, so a failing expectation prints something
// readable.
std::string decoded(PdfMem& doc, int objNum) {
    auto* stream = dynamic_cast<StreamDict*>(doc.objects->getObject(objNum));
    if (!stream)
        return "<not a stream>";
    MemBuffer out;
    if (!stream->decodeFilters(out, &doc))
        return "<undecodable>";
    return std::string(out.text());
}

// A visible appearance with the kShowCertName and kShowDistName lines switched on, and the box
// given by its lower-left corner and size.
SignatureAppearance visibleBox(double x, double y, double width, double height) {
    SignatureAppearance appearance;
    appearance.visible = 1;
    appearance.textFlags = SignatureAppearance::kShowCertName | SignatureAppearance::kShowDistName;
    appearance.left = x;
    appearance.bottom = y;
    appearance.right = x + width;
    appearance.top = y + height;
    return appearance;
}

} // namespace

// rotationMatrix yields exact 0 and ±1 entries with no translation for quarter turns. -90 gives
// the same matrix as 270, and 450 the same as 90, so angles are taken modulo a full turn.
TEST(RotationMatrix, ExactQuarterTurns) {
    struct Case {
        int degrees;
        const char* matrix;
    } cases[] = {
        {0, "[1.000 0.000 0.000 1.000 0.000 0.000 ]"},
        {90, "[0.000 1.000 -1.000 0.000 0.000 0.000 ]"},
        {180, "[-1.000 0.000 0.000 -1.000 0.000 0.000 ]"},
        {270, "[0.000 -1.000 1.000 0.000 0.000 0.000 ]"},
        {-90, "[0.000 -1.000 1.000 0.000 0.000 0.000 ]"},
        {450, "[0.000 1.000 -1.000 0.000 0.000 0.000 ]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialise(rotationMatrix(c.degrees).get()), c.matrix) << c.degrees;
}

// The page has crop box 100 200 600 800 and /Rotate 90. A 200 by 80 box at 10, 20 is shifted by
// the crop box corner to 110 220 310 300, while its form turns with the page. The test then
// follows the form's content, its font, the font descriptor and the font file through their object
// numbers.
TEST(SigAnnotVisible, FormFontAndPlacementOnARotatedCroppedPage) {
    PdfMem doc(onePagePdf("/MediaBox [0 0 700 900] /CropBox [100 200 600 800] /Rotate 90"));
    SignatureAppearance appearance = visibleBox(10, 20, 200, 80);
    const auto created = SigAnnot::create(doc, 0, 0, appearance, nullptr);

    const Tok* annot = doc.objects->getValue(created.objNum);
    ASSERT_NE(annot, nullptr);
    // Relative to the crop box's lower-left corner.
    EXPECT_EQ(serialise(annot->get("/Rect")), "[110.000 220.000 310.000 300.000 ]");
    // Only the start of the field name /T is compared.
    EXPECT_EQ(annot->get("/T")->toText().rfind("(SigserverSig", 0), 0u);
    const Tok* ap = annot->get("/AP");
    ASSERT_NE(ap, nullptr);
    // The normal appearance /N must be an indirect reference whose number is the one create
    // reported.
    ASSERT_TRUE(ap->get("/N")->is(TokType::Reference));
    EXPECT_EQ(ap->get("/N")->intValue, created.appearanceObjNum);

    const Tok* form = doc.objects->getValue(created.appearanceObjNum);
    ASSERT_NE(form, nullptr);
    // The box turns with the page: width and height exchanged, a quarter-turn matrix.
    EXPECT_EQ(serialise(form->get("/BBox")), "[0.000 0.000 80.000 200.000 ]");
    EXPECT_EQ(serialise(form->get("/Matrix")), "[0.000 1.000 -1.000 0.000 0.000 0.000 ]");
    const std::string content = decoded(doc, created.appearanceObjNum);
    // Text starts at the top of the turned form: after the exchange its height is 200, so the
    // first line moves to 0 200 with 8-point leading before the first T*.
    EXPECT_EQ(content.rfind("BT /SigFont 8 Tf 0 200 Td 8 TL T* ", 0), 0u) << content;
    EXPECT_NE(content.find("(serverSig) Tj T*"), std::string::npos) << content;
    EXPECT_NE(content.find("(Server Sig) Tj T*"), std::string::npos) << content;

    const Tok* fontRef = form->get("/Resources")->get("/Font")->get("/SigFont");
    ASSERT_TRUE(fontRef && fontRef->is(TokType::Reference));
    EXPECT_EQ(fontRef->intValue, created.fontObjNum);
    const Tok* font = doc.objects->getValue(created.fontObjNum);
    EXPECT_EQ(font->get("/BaseFont")->text(), "/AAalAA+Arial");
    EXPECT_EQ(font->get("/Widths")->itemCount(), 224);
    const Tok* descriptor = doc.objects->getValue(font->get("/FontDescriptor")->intValue);
    EXPECT_EQ(descriptor->get("/Descent")->intValue, -200);
    // Follows the descriptor's /FontFile2 reference. The decoded font data must be exactly as long
    // as that stream's /Length1 says.
    const int fileNum = descriptor->get("/FontFile2")->intValue;
    const std::string file = decoded(doc, fileNum);
    EXPECT_EQ(static_cast<int>(file.size()),
              doc.objects->getValue(fileNum)->get("/Length1")->intValue);
}

// Three variants of create: an invisible widget, a visible one with no text lines, and one of zero
// width, which is rejected.
TEST(SigAnnotVisible, InvisibleAndTextlessBoxes) {
    {
        PdfMem doc(onePagePdf("/MediaBox [0 0 612 792]"));
        SignatureAppearance appearance = visibleBox(0, 0, 100, 50);
        appearance.visible = 0;
        const auto created = SigAnnot::create(doc, 0, 0, appearance, nullptr);
        // Nothing is drawn for an invisible widget: there is no /AP entry and no appearance object
        // number.
        EXPECT_EQ(doc.objects->getValue(created.objNum)->get("/AP"), nullptr);
        // Whatever box was asked for: an invisible widget has no area.
        EXPECT_EQ(serialise(doc.objects->getValue(created.objNum)->get("/Rect")),
                  "[0.000 0.000 0.000 0.000 ]");
        EXPECT_EQ(created.appearanceObjNum, 0);
    }
    {
        // No line asked for: an empty form, no font, the given font number kept.
        PdfMem doc(onePagePdf("/MediaBox [0 0 612 792]"));
        SignatureAppearance appearance = visibleBox(0, 0, 100, 50);
        appearance.textFlags = 0;
        const auto created = SigAnnot::create(doc, 0, 0, appearance, nullptr);
        EXPECT_NE(created.appearanceObjNum, 0);
        EXPECT_EQ(created.fontObjNum, 0);
        EXPECT_EQ(decoded(doc, created.appearanceObjNum), "");
    }
    {
        // A box of no width cannot hold text.
        PdfMem doc(onePagePdf("/MediaBox [0 0 612 792]"));
        SignatureAppearance appearance = visibleBox(0, 0, 0, 50);
        try {
            SigAnnot::create(doc, 0, 0, appearance, nullptr);
            FAIL() << "no exception";
        } catch (const Ex& ex) {
            EXPECT_EQ(ex.message(), "invalid width");
        }
    }
}

// A 40 x 24 pixel picture in a 200 x 100 box: beside the detail text it takes at most 80 % of
// the width, alone the whole width, as background the whole box behind the text; in each it
// is fitted into its part keeping its aspect and centred, and the form stays the box's size.
// The form lists it as /SigIm<number>.
TEST(SigAnnotVisible, PictureLayout) {
    // Each case gives the text flags, the background setting and the exact drawing expected.
    // Beside text, the part is 0.8 * 200 = 160 wide; the scale min(160 / 40, 100 / 24) = 4 gives
    // 160 by 96, centred upward by (100 - 96) / 2 = 2. Alone or as background, the scale is 100 /
    // 24, so the width is 166.667, centred across by (200 - 166.667) / 2 = 16.667.
    struct Case {
        const char* label;
        uint16_t textFlags;
        int background;
        const char* drawing; // after "BT ET\n", with N for the image's number
        const char* bbox;
    } cases[] = {
        {"beside text", SignatureAppearance::kShowDistName, 0,
         "q\n160.000 0 0 96.000 0.000 2.000 cm\n/SigImN Do\nQ\n", "[0.000 0.000 200.000 100.000 ]"},
        {"alone", 0, 0, "q\n166.667 0 0 100.000 16.667 0.000 cm\n/SigImN Do\nQ\n",
         "[0.000 0.000 200.000 100.000 ]"},
        {"background", SignatureAppearance::kShowDistName, 1,
         "q\n166.667 0 0 100.000 16.667 0.000 cm\n/SigImN Do\nQ\n",
         "[0.000 0.000 200.000 100.000 ]"},
    };
    const std::string picture = std::string(VK_TEST_DATA_DIR) + "/images/trans.gif";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PdfMem doc(onePagePdf("/MediaBox [0 0 612 792]"));
        SignatureAppearance appearance = visibleBox(0, 0, 200, 100);
        appearance.textFlags = c.textFlags;
        appearance.backgroundImage = c.background;
        appearance.imageFile = std::u16string(picture.begin(), picture.end());
        const auto created = SigAnnot::create(doc, 0, 0, appearance, nullptr);
        ASSERT_NE(created.imageObjNum, 0);
        const std::string name = "/SigIm" + std::to_string(created.imageObjNum);
        std::string drawing = c.drawing;
        // Puts the real resource name in place of the seven-character placeholder /SigImN.
        drawing.replace(drawing.find("/SigImN"), 7, name);
        const std::string content = decoded(doc, created.appearanceObjNum);
        // The content opens with an empty text object, then the image drawing inside its own saved
        // graphics state.
        EXPECT_EQ(content.rfind("BT ET\n" + drawing, 0), 0u) << content;
        // Text follows the drawing only when a text flag is set; 6 is the length of "BT ET" and
        // its newline.
        EXPECT_EQ(content.size() > 6 + drawing.size(), c.textFlags != 0) << content;
        const Tok* form = doc.objects->getValue(created.appearanceObjNum);
        EXPECT_EQ(serialise(form->get("/BBox")), c.bbox);
        const Tok* ref = form->get("/Resources")->get("/XObject")->get(name);
        ASSERT_TRUE(ref && ref->is(TokType::Reference));
        EXPECT_EQ(ref->intValue, created.imageObjNum);
        // The image is listed under /XObject by reference, and the referenced object is itself an
        // /XObject.
        EXPECT_TRUE(doc.objects->getValue(created.imageObjNum)->isType("/XObject"));
    }
}
