// Objects read on demand: a document whose plain objects were set aside after loading must
// be written exactly as the same document held whole, and read back the same after a
// rewrite renumbered it. Checked on every corpus file and on generated documents with and
// without object streams (made by qpdf).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/pdf.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"
#include "platform/text.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"

using namespace pdflib;

namespace {

// Pages with annotations, an outline chain, /Info, a reference to a missing object and an
// object whose value is a reference: the shapes the numbering walks.
// With `inheritedBox`, the pages take their /MediaBox from the page root.
std::string makeDocument(int pages, int annots, bool inheritedBox = false) {
    std::vector<std::string> bodies = {"", "", ""}; // catalog, page root, outline root
    std::string kids;
    std::vector<int> outlineItems;
    for (int p = 0; p < pages; ++p) {
        const int page = static_cast<int>(bodies.size()) + 1;
        kids += std::to_string(page) + " 0 R ";
        bodies.emplace_back();
        std::string annotRefs;
        for (int a = 0; a < annots; ++a) {
            bodies.push_back("<< /Type /Annot /Subtype /Square /Rect [" + std::to_string(a) +
                             " 10 40 40] /C [1 0 0] /P " + std::to_string(page) +
                             " 0 R /Contents (note " + std::to_string(a) +
                             ") /Missing 9999 0 R >>");
            annotRefs += std::to_string(bodies.size()) + " 0 R ";
        }
        bodies[static_cast<size_t>(page - 1)] = std::string("<< /Type /Page /Parent 2 0 R") +
                                                (inheritedBox ? "" : " /MediaBox [0 0 612 792]") +
                                                " /Annots [" + annotRefs + "] >>";
        bodies.emplace_back(); // outline item, filled below
        outlineItems.push_back(static_cast<int>(bodies.size()));
    }
    for (size_t i = 0; i < outlineItems.size(); ++i) {
        std::string item = "<< /Title (Page " + std::to_string(i + 1) + ") /Parent 3 0 R /Dest [" +
                           std::to_string(outlineItems[i] - annots - 1) + " 0 R /Fit]";
        if (i + 1 < outlineItems.size())
            item += " /Next " + std::to_string(outlineItems[i + 1]) + " 0 R";
        if (i > 0)
            item += " /Prev " + std::to_string(outlineItems[i - 1]) + " 0 R";
        bodies[static_cast<size_t>(outlineItems[i] - 1)] = item + " >>";
    }
    bodies.push_back("[1 0 0]");
    const int colour = static_cast<int>(bodies.size());
    bodies.push_back(std::to_string(colour) + " 0 R"); // a value that is a reference
    const int alias = static_cast<int>(bodies.size());
    bodies[0] = "<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /Extra " + std::to_string(alias) +
                " 0 R >>";
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                (inheritedBox ? " /MediaBox [0 0 300 400]" : "") + " >>";
    bodies[2] = "<< /Type /Outlines /First " + std::to_string(outlineItems.front()) +
                " 0 R /Last " + std::to_string(outlineItems.back()) + " 0 R /Count " +
                std::to_string(outlineItems.size()) + " >>";
    bodies.push_back("<< /Producer (test) /Title (on demand) >>");
    const int info = static_cast<int>(bodies.size());
    return vktest::buildPdf(bodies, "/Root 1 0 R /Info " + std::to_string(info) + " 0 R",
                            "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n");
}

std::string serialise(const PdfObject& object) {
    MemBuffer out;
    TokWriter writer(out);
    const_cast<PdfObject&>(object).write(writer);
    return std::string(out.text());
}

// What a document makes of `bytes`: the rewrite, every object of the rewritten table read
// back, and a second rewrite of it; or the error.
std::string rewriteTwice(const std::vector<uint8_t>& bytes, bool onDemand) {
    std::string result;
    try {
        PdfMem doc(std::span<const uint8_t>(bytes.data(), bytes.size()), nullptr, onDemand);
        if (doc.needsPassword)
            return "password";
        for (int round = 0; round < 2; ++round) {
            PdfWriter writer(doc);
            writer.setFileIdentifierForTesting(std::array<uint8_t, 16>{1, 2, 3});
            MemBuffer out;
            doc.appendMode = false;
            writer.write(out, false);
            result += "== rewrite " + std::to_string(round) + "\n" + std::string(out.text());
            for (int n = 1; n < doc.objects->count(); ++n)
                if (const PdfObject* o = doc.objects->getObject(n))
                    result += "\n== " + std::to_string(n) + ": " + serialise(*o);
        }
    } catch (const Ex& e) {
        result += "error: " + e.message();
    }
    return result;
}

// An incremental update of `file` through the facade: a new annotation on the first page,
// the /Info and XMP refresh of every save. The update's bytes, or "skip" when the document
// read whole needed mending (its update then writes the mended objects again, which an
// update read on demand does not look for), or the error.
// `deferred` receives whether the document was read on demand until it was written.
std::string updateOnce(const std::string& file, const std::string& out, bool onDemand,
                       bool* deferred = nullptr) {
    Pdf pdf;
    pdf.setObjectsOnDemandForTesting(onDemand);
    if (!pdf.open(platform::utf8ToUtf16(file)))
        return "cannot open";
    PdfMem& doc = *pdf.document();
    if (doc.pages.empty())
        return "skip";
    const bool openedDeferred = doc.isDeferred();
    EXPECT_TRUE(onDemand || !openedDeferred);
    if (!onDemand && (doc.reconstructed || !doc.mendedObjects.empty() ||
                      !doc.damagedSections.empty() || doc.decryptor))
        return "skip";
    pdf.setClockForTesting(1700000000);
    pdf.setFileIdentifierForTesting(std::array<uint8_t, 16>{4, 5, 6});
    pdf.setDocumentUuidForTesting("00000000-0000-4000-8000-000000000000");
    pdf.setIncrementalUpdate(true);
    PdfObject* annot = doc.objects->newObject();
    annot->value->addEntry("/Type", "/Annot");
    annot->value->addEntry("/Subtype", "/Text");
    doc.objects->appendRefToArray(doc.pages.objNum(0), "/Annots", annot->objNum);
    if (!pdf.save(platform::utf8ToUtf16(out)))
        return "error: " + platform::utf16ToUtf8(pdf.lastError());
    // An update reads no more than it needs.
    EXPECT_EQ(doc.isDeferred(), openedDeferred) << file;
    if (deferred)
        *deferred = openedDeferred;
    const std::string written = vktest::readFileText(out);
    const std::string original = vktest::readFileText(file);
    if (written.compare(0, original.size(), original) != 0)
        return "error: the original is not the update's beginning";
    return written.substr(original.size());
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    for (const auto& row : vktest::corpusRows())
        files.push_back(vktest::corpusDir() + "/" + row.columns[0]);
    return files;
}

} // namespace

TEST(ObjectsOnDemand, PlainObjectsAreSetAsideAndReadBack) {
    const std::string text = makeDocument(4, 50);
    PdfMem doc(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_EQ(doc.pages.count(), 4u);
    int loaded = 0;
    int setAside = 0;
    for (int n = 1; n < doc.objects->count(); ++n) {
        loaded += doc.objects->loadedObject(n) != nullptr;
        setAside += doc.objects->isEvicted(n);
    }
    // The catalog and the page root are in memory; the pages and annotations are not.
    EXPECT_GE(setAside, 204);
    EXPECT_LE(loaded, 6);
    EXPECT_TRUE(doc.objects->isEvicted(doc.pages.objNum(0)));
    PageDict* page = doc.pages[0];
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->width, 612); // the boxes are read again with the page
    EXPECT_EQ(page->height, 792);
    const Tok* annots = page->value->get("/Annots");
    ASSERT_TRUE(annots && annots->itemCount() == 50);
    const int first = annots->getItem(0)->intValue;
    EXPECT_TRUE(doc.objects->isEvicted(first));
    const PdfObject* annot = doc.objects->getObject(first);
    ASSERT_NE(annot, nullptr);
    EXPECT_TRUE(annot->value->isType("/Annot"));
    EXPECT_EQ(annot->value->get("/P")->intValue, page->objNum);
    EXPECT_FALSE(doc.objects->isEvicted(first));
}

TEST(ObjectsOnDemand, PagesThatInheritStayInMemory) {
    const std::string text = makeDocument(3, 2, true);
    PdfMem doc(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_EQ(doc.pages.count(), 3u);
    for (size_t i = 0; i < doc.pages.count(); ++i) {
        EXPECT_FALSE(doc.objects->isEvicted(doc.pages.objNum(i)));
        EXPECT_EQ(doc.pages[i]->width, 300);
        EXPECT_NE(doc.pages[i]->value->get("/MediaBox"), nullptr);
    }
}

TEST(ObjectsOnDemand, GeneratedDocumentsWriteAsWhenHeldWhole) {
    vktest::TempDir dir("vk-ondemand");
    const std::string classic = dir.str("classic.pdf");
    vktest::writeFileText(classic, makeDocument(6, 40));
    const std::string inheriting = dir.str("inheriting.pdf");
    vktest::writeFileText(inheriting, makeDocument(5, 3, true));
    std::vector<std::string> files = {classic, inheriting};
    const std::string packed = dir.str("packed.pdf");
    const auto qpdf =
        vktest::runProcess({"/usr/bin/qpdf", "--object-streams=generate", classic, packed});
    // 3: warnings (qpdf notes the object whose value is a bare reference).
    ASSERT_TRUE(qpdf.exitCode == 0 || qpdf.exitCode == 3) << qpdf.err;
    files.push_back(packed);
    // The same with its cross-reference table blanked out: the index comes from a scan.
    std::string text = vktest::readFileText(classic);
    const size_t table = text.rfind("\nxref\n");
    const size_t tail = text.rfind("startxref");
    ASSERT_TRUE(table != std::string::npos && tail > table);
    text.replace(table, tail - table, std::string(tail - table, ' '));
    const std::string broken = dir.str("broken.pdf");
    vktest::writeFileText(broken, text);
    files.push_back(broken);
    for (const std::string& file : files) {
        const auto bytes = vktest::readFileBytes(file);
        const std::string whole = rewriteTwice(bytes, false);
        ASSERT_EQ(whole.find("error"), std::string::npos) << file << whole.substr(0, 200);
        EXPECT_TRUE(whole == rewriteTwice(bytes, true)) << file;
    }
}

TEST(ObjectsOnDemand, CorpusWritesAsWhenHeldWhole) {
    const auto files = corpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    int compared = 0;
    for (const std::string& file : files) {
        if (file.size() < 4 || file.substr(file.size() - 4) != ".pdf")
            continue;
        std::vector<uint8_t> bytes;
        try {
            bytes = vktest::readFileBytes(file);
        } catch (const std::exception&) {
            continue;
        }
        const std::string whole = rewriteTwice(bytes, false);
        const std::string onDemand = rewriteTwice(bytes, true);
        EXPECT_TRUE(whole == onDemand) << file;
        ++compared;
    }
    EXPECT_GT(compared, 50);
}

// An update of a document read on demand (the catalog, the page tree and what the update
// touches) writes the same bytes as the update of the document read whole.
TEST(ObjectsOnDemand, CorpusUpdatesAsWhenReadWhole) {
    const auto files = corpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    vktest::TempDir dir("vk-ondemand-update");
    int compared = 0;
    int read = 0; // on demand
    for (const std::string& file : files) {
        if (file.size() < 4 || file.substr(file.size() - 4) != ".pdf")
            continue;
        const std::string whole = updateOnce(file, dir.str("updated.pdf"), false);
        if (whole == "skip" || whole == "cannot open")
            continue;
        ASSERT_NE(whole.rfind("error: ", 0), 0u) << file << ": " << whole;
        bool deferred = false;
        EXPECT_TRUE(whole == updateOnce(file, dir.str("updated.pdf"), true, &deferred)) << file;
        ++compared;
        read += deferred;
    }
    EXPECT_GT(compared, 30);
    // Nearly all of them were read on demand (a catalog elsewhere than the trailer says, a
    // page tree that needs the scan, are read whole).
    EXPECT_GT(read, compared * 9 / 10);
}
