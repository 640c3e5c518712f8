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
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"

using namespace pdflib;

namespace {

// Pages with annotations, an outline chain, /Info, a reference to a missing object and an
// object whose value is a reference: the shapes the numbering walks.
std::string makeDocument(int pages, int annots) {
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
        bodies[static_cast<size_t>(page - 1)] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 "
                                                "792] /Annots [" +
                                                annotRefs + "] >>";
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
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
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
    // The pages, the catalog and the page root are in memory; the annotations are not.
    EXPECT_GE(setAside, 200);
    EXPECT_LE(loaded, 10);
    PdfObject* page = doc.pages[0];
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

TEST(ObjectsOnDemand, GeneratedDocumentsWriteAsWhenHeldWhole) {
    vktest::TempDir dir("vk-ondemand");
    const std::string classic = dir.str("classic.pdf");
    vktest::writeFileText(classic, makeDocument(6, 40));
    std::vector<std::string> files = {classic};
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
