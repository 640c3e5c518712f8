// Placement of the signature widget, the page choice, and linking it into a page's /Annots.
#include <gtest/gtest.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/annotation.h"
#include "pdflib/document/arrayutil.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/signing/sigannot.h"
#include "pdflib/signing/signatureappearance.h"
#include "pdflib/syntax/tokwriter.h"

using namespace pdflib;

namespace {

std::string serialise(const Tok* node) {
    MemBuffer out;
    TokWriter writer(out);
    writer.write(node);
    return std::string(out.text());
}

} // namespace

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
        EXPECT_EQ(appearance.left, c.rect[0]);
        EXPECT_EQ(appearance.top, c.rect[3]);
    }
}

TEST(PlaceRect, RectIsWrittenAsReals) {
    SignatureAppearance appearance;
    appearance.right = 100;
    appearance.top = 100;
    auto dict = Tok::makeDict();
    placeRect(appearance, *dict, 612, 792);
    EXPECT_EQ(serialise(dict->get("/Rect")), "[0.000 0.000 100.000 100.000 ]");
}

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

TEST_F(PageAnnots, NewArrayAppendedArrayAndIndirectArrayCopied) {
    addPageAnnotation(objects, 1, 7);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[7 0 R ]");
    addPageAnnotation(objects, 1, 8);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[7 0 R 8 0 R ]");

    // An indirect /Annots array: the page gets a direct copy, the shared array stays.
    auto shared = Tok::makeArray(2);
    shared->addItem(Tok::makeRef(5, 2));
    objects.setObject(2, std::make_unique<PdfObject>(2, std::move(shared)));
    objects.setRefOn(1, page(), "/Annots", 2);
    addPageAnnotation(objects, 1, 9);
    EXPECT_EQ(serialise(page()->get("/Annots")), "[5 0 R 9 0 R ]");
    EXPECT_EQ(serialise(objects.getValue(2)), "[5 0 R ]");
    EXPECT_TRUE(objects.getObject(1)->changed);
}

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
