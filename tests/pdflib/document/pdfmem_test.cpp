// The reader on hand-made fixtures (tests/data/reader, written by make_fixtures.py): one
// file per recovery path or page-tree case.
#include "pdflib/document/pdfmem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "support/cryptotest.h"
#include "support/minipdf.h"

using namespace pdflib;

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    return vktest::readFileBytes(std::string(VK_TEST_DATA_DIR) + "/reader/" + name);
}

// Offset of the text in the bytes (the last occurrence when `last`), or -1.
int64_t find(const std::vector<uint8_t>& bytes, const std::string& text, bool last = false) {
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto at = last ? all.rfind(text) : all.find(text);
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

std::string pageText(PageDict* page) {
    page->readRotation();
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d@%d,%d/%d", page->width, page->height, page->x, page->y,
                  page->rotate);
    return text;
}

std::vector<std::string> pageTexts(PdfMem& doc) {
    std::vector<std::string> out;
    for (PageDict* page : doc.pages)
        out.push_back(pageText(page));
    return out;
}

// Collects the trace lines written while it lives.
struct TraceLog {
    std::vector<std::string> lines;
    ScopedTraceSink sink{[this](const std::string& line) { lines.push_back(line); }};
    bool has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

std::string streamText(const StreamDict* s) {
    return std::string(reinterpret_cast<const char*>(s->data.data()),
                       static_cast<size_t>(s->data.size()));
}

} // namespace

TEST(PdfMemFixtures, OpenWithTheExpectedPages) {
    struct Case {
        const char* file;
        std::vector<std::string> pages;
    };
    const Case cases[] = {
        {"wrong_offsets.pdf", {"300x400@0,0/0"}},
        {"startxref_past_end.pdf", {"300x400@0,0/0"}},
        {"no_xref.pdf", {"300x400@0,0/0"}},
        {"misnumbered_subsection.pdf", {"300x400@0,0/0"}},
        {"freed_in_update.pdf", {"500x600@0,0/0"}},
        {"short_subsection.pdf", {"500x600@0,0/0"}},
        {"prev_loop.pdf", {"300x400@0,0/0"}},
        {"hybrid.pdf", {"420x595@0,0/0"}},
        {"xref_stream_widths.pdf", {"300x400@0,0/0"}},
        {"linearized.pdf", {"200x100@0,0/0"}},
        {"wrong_length.pdf", {"300x400@0,0/0"}},
        {"header_after_text.pdf", {"300x400@0,0/0"}},
        {"objstm_with_stream.pdf", {"300x400@0,0/0"}},
        // Inherited box and indirect rotation through an untyped node; crop box; swapped
        // corners; the /Kids cycles are cut.
        {"page_tree.pdf", {"595x842@0,0/90", "300x400@10,20/0", "200x400@100,100/180"}},
        {"parent_loop.pdf", {"111x222@0,0/270"}},
        {"untyped_catalog.pdf", {"300x400@0,0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int status = -1;
        PdfMem doc(fixture(c.file), &status);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(doc.needsPassword);
        EXPECT_EQ(pageTexts(doc), c.pages);
    }
}

TEST(PdfMemFixtures, WrongOffsetsAreFoundAndCorrected) {
    const auto bytes = fixture("wrong_offsets.pdf");
    TraceLog log;
    PdfMem doc(std::vector<uint8_t>(bytes), nullptr);
    // 3: 10 bytes early (forward scan); 4: points at object 2 (exact search); 5: past the
    // end of the file (backward scan from the last byte).
    for (int n : {3, 4, 5}) {
        ASSERT_NE(doc.objects->getObject(n), nullptr) << n;
        EXPECT_EQ(doc.xref.find(n)->offset, find(bytes, std::to_string(n) + " 0 obj")) << n;
    }
    EXPECT_EQ(doc.skippedObjects, 0);
    EXPECT_FALSE(doc.reconstructed);
    PdfObject* info = doc.getInfoDict(false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->value->get("/Producer")->text(), "(fixture)");
}

TEST(PdfMemFixtures, CrossReferenceRecoveryPaths) {
    {
        TraceLog log;
        const auto bytes = fixture("startxref_past_end.pdf");
        PdfMem doc{std::vector<uint8_t>(bytes)};
        EXPECT_TRUE(log.has("Invalid xref offset past EOF") || log.has("past end of file"));
        ASSERT_EQ(doc.sections.size(), 1u);
        EXPECT_EQ(doc.sections[0].offset, find(bytes, "\nxref") + 1);
        EXPECT_EQ(doc.startxrefOffset, find(bytes, "\nxref") + 1);
    }
    {
        PdfMem doc(fixture("no_xref.pdf"));
        EXPECT_TRUE(doc.reconstructed);
        EXPECT_TRUE(doc.sections.empty());
        EXPECT_EQ(doc.rootObjNum, 1);
        EXPECT_NE(doc.objects->getObject(5), nullptr);
    }
    {
        // "1 5" starting with the 65535 free entry: objects 0 to 4.
        const auto bytes = fixture("misnumbered_subsection.pdf");
        PdfMem doc{std::vector<uint8_t>(bytes)};
        EXPECT_EQ(doc.xref.count(), 5);
        EXPECT_EQ(doc.xref.find(0)->type, XrefTable::kFree);
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(doc.xref.find(n)->type, XrefTable::kInUse);
            EXPECT_EQ(doc.xref.find(n)->offset, find(bytes, std::to_string(n) + " 0 obj"));
        }
    }
    {
        // The newer section frees object 5 and replaces the page.
        PdfMem doc(fixture("freed_in_update.pdf"));
        EXPECT_EQ(doc.xref.find(5)->type, XrefTable::kFree);
        EXPECT_EQ(doc.getObject(5), nullptr);
        ASSERT_EQ(doc.sections.size(), 2u);
    }
    {
        // A subsection one entry short: its entry, its trailer and the older section count.
        TraceLog log;
        PdfMem doc(fixture("short_subsection.pdf"));
        EXPECT_EQ(doc.sections.size(), 2u);
        EXPECT_EQ(doc.infoObjNum, 5);
        EXPECT_NE(doc.getInfoDict(false), nullptr);
        EXPECT_TRUE(log.has("ends after 1 of 2 entries"));
    }
    {
        // /Prev loop: both sections once.
        TraceLog log;
        PdfMem doc(fixture("prev_loop.pdf"));
        EXPECT_EQ(doc.sections.size(), 2u);
        EXPECT_NE(doc.objects->getObject(6), nullptr);
        EXPECT_TRUE(log.has("was read already"));
    }
    {
        // Hybrid: the page and the font are listed only in the /XRefStm stream.
        PdfMem doc(fixture("hybrid.pdf"));
        ASSERT_EQ(doc.sections.size(), 2u);
        EXPECT_EQ(doc.sections[0].kind, PdfMem::XrefSection::Kind::Table);
        EXPECT_EQ(doc.sections[1].kind, PdfMem::XrefSection::Kind::Stream);
        EXPECT_EQ(doc.xref.find(3)->type, XrefTable::kCompressed);
        EXPECT_EQ(doc.xref.find(7)->type, XrefTable::kCompressed);
        ASSERT_NE(doc.objects->getObject(7), nullptr);
        EXPECT_EQ(doc.objects->getObject(7)->value->get("/BaseFont")->text(), "/Helvetica");
    }
    {
        // /W [0 8 1] without /Index, data one row short of /Size, PNG predictor.
        PdfMem doc(fixture("xref_stream_widths.pdf"));
        ASSERT_EQ(doc.sections.size(), 1u);
        EXPECT_EQ(doc.sections[0].entries, 6);
        EXPECT_EQ(doc.infoObjNum, 5);
        EXPECT_NE(doc.getInfoDict(false), nullptr);
    }
    {
        // Never-updated linearized file: the first-page section, then its /Prev.
        const auto bytes = fixture("linearized.pdf");
        PdfMem doc{std::vector<uint8_t>(bytes)};
        ASSERT_EQ(doc.sections.size(), 2u);
        EXPECT_EQ(doc.sections[0].offset, find(bytes, "xref"));
        EXPECT_EQ(doc.sections[1].offset, find(bytes, "\nxref", true) + 1);
        EXPECT_EQ(doc.rootObjNum, 11);
    }
}

TEST(PdfMemFixtures, StreamLengthsAreRepaired) {
    const auto bytes = fixture("wrong_length.pdf");
    PdfMem doc{std::vector<uint8_t>(bytes)};
    // Found by a scan with /Length 5000: cut at its "endstream" and /Length rewritten.
    auto* four = dynamic_cast<StreamDict*>(doc.objects->getObject(4));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(streamText(four), "BT /F1 12 Tf (four) Tj ET");
    const Tok* length = four->value->get("/Length");
    ASSERT_TRUE(length && length->is(TokType::Number));
    EXPECT_EQ(length->intValue, 25);
    EXPECT_TRUE(four->changed);
    // Missing /Length, and a name as /Length: the data runs to "endstream".
    auto* six = dynamic_cast<StreamDict*>(doc.objects->getObject(6));
    ASSERT_NE(six, nullptr);
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t sixStart = all.find("6 0 obj");
    const int64_t sixDataStart = static_cast<int64_t>(all.find("stream\n", sixStart)) + 7;
    const int64_t sixEnd = static_cast<int64_t>(all.find("\nendstream", sixStart));
    EXPECT_EQ(six->data.size(), sixEnd - sixDataStart);
    auto* seven = dynamic_cast<StreamDict*>(doc.objects->getObject(7));
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(streamText(seven), "BT (seven) Tj ET");
}

TEST(PdfMemFixtures, UnfindableAndRefusedObjectsAreSkipped) {
    {
        // Object 5's only header follows "x": no attempt finds it.
        TraceLog log;
        PdfMem doc(fixture("header_after_text.pdf"));
        EXPECT_EQ(doc.objects->getObject(5), nullptr);
        EXPECT_EQ(doc.skippedObjects, 1);
        EXPECT_TRUE(log.has("Could not find object"));
        EXPECT_THROW(doc.getInfoDict(false), Ex);
    }
    {
        TraceLog log;
        PdfMem doc(fixture("objstm_with_stream.pdf"));
        EXPECT_EQ(doc.objects->getObject(7), nullptr);
        EXPECT_TRUE(log.has("Stream in compressed object stream not allowed"));
    }
}

TEST(PdfMemFixtures, StringWithoutItsEndCostsOnlyItsLine) {
    TraceLog log;
    PdfMem doc(fixture("unterminated_string.pdf"));
    // Both pages keep the entries after their damaged line: the boxes and the contents.
    EXPECT_EQ(pageTexts(doc), (std::vector<std::string>{"300x400@0,0/0", "200x100@0,0/0"}));
    ASSERT_EQ(doc.pages.count(), 2u);
    const Tok* three = doc.objects->getValue(3);
    ASSERT_NE(three, nullptr);
    const Tok* contents = three->get("/Contents");
    ASSERT_TRUE(contents && contents->is(TokType::Reference));
    EXPECT_EQ(contents->intValue, 4);
    const Tok* t = three->get("/T");
    ASSERT_TRUE(t && t->is(TokType::String));
    EXPECT_EQ(t->text(), "(lost (its) end)");
    EXPECT_TRUE(log.has("Object 3: a string without its end closed at the end of its line"));
    EXPECT_TRUE(log.has("Object 5: a string without its end closed at the end of its line"));
    // The stream the first string ran into is whole.
    auto* four = dynamic_cast<StreamDict*>(doc.objects->getObject(4));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(streamText(four), "0 0 m 10 10 l S % a stray ) in the data");
    // A string that holds "endobj" and an object header legally parses as written.
    const Tok* info = doc.objects->getValue(6);
    ASSERT_NE(info, nullptr);
    const Tok* title = info->get("/Title");
    ASSERT_TRUE(title && title->is(TokType::String));
    EXPECT_EQ(title->text(), "(a title that says endobj\n7 0 obj on its second line)");
    EXPECT_FALSE(log.has("Object 6"));
}

TEST(PdfMemFixtures, DictionaryWithoutItsEndEndsWithItsObject) {
    TraceLog log;
    PdfMem doc(fixture("unclosed_dictionary.pdf"));
    // Page 3 keeps its /Parent (the inherited box) and its entries; page 5 its own box.
    EXPECT_EQ(pageTexts(doc), (std::vector<std::string>{"200x300@0,0/0", "300x144@0,0/0"}));
    const Tok* three = doc.objects->getValue(3);
    ASSERT_NE(three, nullptr);
    const Tok* contents = three->get("/Contents");
    ASSERT_TRUE(contents && contents->is(TokType::Reference));
    EXPECT_EQ(contents->intValue, 4);
    const Tok* annots = three->get("/Annots");
    ASSERT_TRUE(annots && annots->is(TokType::Array));
    EXPECT_EQ(annots->itemCount(), 1);
    EXPECT_TRUE(log.has("Object 3: 1 open dictionary level(s) closed at the object's end"));
    EXPECT_TRUE(log.has("Object 5: 3 open dictionary level(s) closed at the object's end"));
    // Object 4, after the damaged page, is whole.
    auto* four = dynamic_cast<StreamDict*>(doc.objects->getObject(4));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(streamText(four), "BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
}

// A "]" with no array open (one bracket too many) is dropped and the object read on: the
// entries after it count.
TEST(PdfMemFixtures, StrayArrayEndIsDropped) {
    const std::string pdf = vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400]] /Rotate 90 >>"},
        "/Root 1 0 R");
    PdfMem doc(std::vector<uint8_t>(pdf.begin(), pdf.end()));
    EXPECT_EQ(pageTexts(doc), (std::vector<std::string>{"300x400@0,0/90"}));
}

TEST(PdfMemFixtures, ObjectStreamsThatDoNotInflateGiveTheirCompleteMembers) {
    TraceLog log;
    PdfMem doc(fixture("objstm_bad_inflate.pdf"));
    // Stream 10 inflates whole with a wrong checksum: the catalog and the page tree.
    EXPECT_EQ(doc.rootObjNum, 1);
    EXPECT_EQ(pageTexts(doc), (std::vector<std::string>{"300x400@0,0/0", "200x100@0,0/0"}));
    EXPECT_TRUE(log.has("Object stream 10 does not inflate: its checksum or header is wrong"));
    // Stream 11 breaks off inside member 7: the members before it are read, 7 and 8 are not.
    const Tok* info = doc.objects->getValue(6);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->get("/Producer"), nullptr);
    EXPECT_EQ(info->get("/Producer")->text(), "(fixture)");
    EXPECT_EQ(doc.objects->getObject(7), nullptr);
    EXPECT_EQ(doc.objects->getObject(8), nullptr);
    EXPECT_TRUE(log.has("Object stream 11 does not inflate: the "));
    EXPECT_TRUE(log.has("Object 7 in object stream 11: its bytes are cut short by the damage"));
}

TEST(PdfMemFixtures, MendedObjectsAreNoted) {
    const struct {
        const char* file;
        std::set<int> mended;
    } cases[] = {
        {"page_tree.pdf", {}},
        {"hybrid.pdf", {}},
        {"wrong_offsets.pdf", {}}, // found elsewhere, but whole
        {"unterminated_string.pdf", {3, 5}},
        {"unclosed_dictionary.pdf", {3, 5}},
        {"objstm_bad_inflate.pdf", {1, 2, 3, 5, 6}},
    };
    for (const auto& c : cases) {
        PdfMem doc(fixture(c.file));
        EXPECT_EQ(doc.mendedObjects, c.mended) << c.file;
    }
    // An object header whose keyword is damaged is read, and noted.
    auto bytes = fixture("page_tree.pdf");
    const int64_t at = find(bytes, "3 0 obj");
    ASSERT_GT(at, 0);
    bytes[static_cast<size_t>(at) + 4] = 'm';
    PdfMem doc(std::move(bytes));
    EXPECT_EQ(doc.mendedObjects, std::set<int>{3});
    ASSERT_NE(doc.objects->getValue(3), nullptr);
    EXPECT_EQ(doc.objects->getValue(3)->intValue, 90);

    // A cross-reference stream row of no known type (a damaged byte) marks its section as
    // damaged: an update must not chain to it.
    auto xrefBytes = fixture("objstm_bad_inflate.pdf");
    const int64_t section = find(xrefBytes, "12 0 obj");
    const int64_t data = find(xrefBytes, ">>\nstream\n", true) + 10;
    ASSERT_GT(section, 0);
    ASSERT_GT(data, section);
    xrefBytes[static_cast<size_t>(data)] = 7; // object 0's type
    PdfMem damaged(std::move(xrefBytes));
    EXPECT_EQ(damaged.damagedSections, std::set<int64_t>{section});
    EXPECT_TRUE(PdfMem(fixture("objstm_bad_inflate.pdf")).damagedSections.empty());
}

TEST(PdfMemFixtures, PageTreeEdits) {
    {
        PdfMem doc(fixture("page_tree.pdf"));
        ASSERT_EQ(doc.pages.count(), 3u);
        // The inherited box is now the page's own.
        EXPECT_NE(doc.pages[0]->value->get("/MediaBox"), nullptr);
        EXPECT_NE(doc.pages[0]->value->get("/Resources"), nullptr);
        EXPECT_EQ(doc.pages[0]->value->get("/Count"), nullptr);
        // The untyped node became a /Pages node.
        const Tok* type = doc.objects->getValue(4)->get("/Type");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->text(), "/Pages");
    }
    {
        // Pages keep /StructParents and /PieceInfo (the structure tree and application data
        // of a tagged document depend on them), signed or not.
        PdfMem doc(fixture("untyped_catalog.pdf"));
        ASSERT_EQ(doc.pages.count(), 1u);
        EXPECT_NE(doc.pages[0]->value->get("/StructParents"), nullptr);
        EXPECT_NE(doc.pages[0]->value->get("/PieceInfo"), nullptr);
        EXPECT_FALSE(doc.hasSignedSignatureField());
    }
    try {
        PdfMem doc(fixture("bad_mediabox.pdf"));
        FAIL() << "opened";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "could not load pages tree");
    }
}

TEST(PdfMemFixtures, XObjectResourceIsAddedAndReferenced) {
    PdfMem doc(fixture("startxref_past_end.pdf"));
    PageDict* page = doc.pages[0];
    PdfObject* xobj = doc.objects->newObject();
    page->addXObjectResource(xobj->objNum, page);
    const Tok* res = page->value->get("/Resources");
    ASSERT_NE(res, nullptr);
    const Tok* xs = res->get("/XObject") ? res->get("/XObject")->get("/XS") : nullptr;
    ASSERT_NE(xs, nullptr);
    EXPECT_EQ(xs->intValue, xobj->objNum);
    EXPECT_TRUE(page->changed);
    bool listed = false;
    for (Tok* r : page->references)
        listed |= r == xs;
    EXPECT_TRUE(listed);
    bool referred = false;
    for (Tok* r : xobj->referrers())
        referred |= r == page->value.get();
    EXPECT_TRUE(referred);
}

TEST(PdfMemFixtures, DecodedStreamsAreCachedAndCounted) {
    PdfMem doc(fixture("startxref_past_end.pdf"));
    const MemBuffer& a = doc.getDecodedStream(4);
    const MemBuffer& b = doc.getDecodedStream(4);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.text(), "BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
    doc.releaseDecodedStream(4);
    doc.releaseDecodedStream(4);
    try {
        doc.getDecodedStream(1);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected stream object");
    }
}

TEST(PdfMemFixtures, GarbageAndEmptyInputs) {
    const std::vector<std::string> inputs = {
        "", "%PDF-1.4\n", "not a pdf at all", "%PDF-1.4\ntrailer << /Root 1 0 R >>\n%%EOF",
        "junk before\n%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"};
    for (const std::string& text : inputs) {
        SCOPED_TRACE(text);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        int status = -1;
        try {
            PdfMem doc(std::move(bytes), &status);
            if (text.find("junk before") != std::string::npos) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(doc.imageBase(), 12);
                EXPECT_EQ(doc.pages.count(), 0u);
            } else {
                EXPECT_EQ(status, 2);
            }
        } catch (const Ex&) {
            EXPECT_EQ(text.find("junk before"), std::string::npos);
        }
    }
}

TEST(PdfMemFixtures, AdoptedTableGetsPagesAndAppendMode) {
    PdfMem doc(fixture("page_tree.pdf"));
    auto table = std::make_unique<PdfObjects>();
    for (int n = 1; n < doc.objects->count(); ++n)
        if (doc.objects->getObject(n))
            table->setObject(n, doc.objects->releaseObject(n));
    doc.adoptObjects(std::move(table));
    EXPECT_TRUE(doc.appendMode);
    EXPECT_TRUE(doc.xref.empty());
    EXPECT_EQ(pageTexts(doc), (std::vector<std::string>{"595x842@0,0/90", "300x400@10,20/0",
                                                        "200x400@100,100/180"}));
}
