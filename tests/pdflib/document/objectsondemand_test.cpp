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
#include "pdflib/document/streamdict.h"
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
// back, and a second rewrite of it; or the error. With `deferLoad`, the document is read on
// demand until the first rewrite.
std::string rewriteTwice(const std::vector<uint8_t>& bytes, bool onDemand, bool deferLoad = false) {
    std::string result;
    try {
        PdfMem doc(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr, std::string(),
                   onDemand, deferLoad);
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
// `page` is the page that gets the annotation, counted from 1 (-1: the last).
std::string updateOnce(const std::string& file, const std::string& out, bool onDemand,
                       bool* deferred = nullptr, int page = 1) {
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
    const PageDict* target = doc.pages.numbered(page);
    if (!target)
        return "error: no page " + std::to_string(page);
    doc.objects->appendRefToArray(target->objNum, "/Annots", annot->objNum);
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

// Streams read as the file has them are set aside too, and a rewrite copies them from the
// file's bytes; the others stay in memory. Either way the rewrite writes what the document
// held whole writes, also with its objects packed in object streams.
TEST(ObjectsOnDemand, StreamsAreSetAsideWhenTheFileGivesThemBack) {
    struct Case {
        const char* body;
        bool setAside;
    } const cases[] = {
        {"<< /Length 5 >>\nstream\nhello\nendstream", true},
        {"<< /Length 5 /Filter /None >>\r\nstream\r\nhello\r\nendstream", true},
        {"<< /Length 5 >>stream\rhello endstream", true},
        {"<< /Length 5 >> % a comment\nstream\n\nhell\nendstream", true},
        {"<< /Length 0 >>\nstream\n\nendstream", true},
        // References are renumbered; one to a missing object becomes null.
        {"<< /Length 5 /Page 3 0 R /Missing 999 0 R /A [1 (x) <41> /N true null] >>\nstream\n"
         "hello\nendstream",
         true},
        // Set aside, but the copy refuses the form feed: read back for the write.
        {"<< /Length 5 >>\x0c\nstream\nhello\nendstream", true},
        // An indirect /Length, a /Length the data does not fill (mended), a real /Length.
        {"<< /Length 4 0 R >>\nstream\nhello\nendstream", false},
        {"<< /Length 3 >>\nstream\nhello\nendstream", false},
        {"<< /Length 5.0 >>\nstream\nhello\nendstream", false},
        {"<< /Type /ObjStm /N 0 /First 0 /Length 0 >>\nstream\n\nendstream", false},
    };
    const int first = 5;
    std::string contents;
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "",
        "5",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        bodies.emplace_back(cases[i].body);
        contents += std::to_string(first + static_cast<int>(i)) + " 0 R ";
    }
    bodies[2] =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" + contents + "] >>";
    const std::string text = vktest::buildPdf(bodies, "/Root 1 0 R", "%PDF-1.5\n%\xe2\xe3\n");
    {
        PdfMem doc(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(doc.objects->isEvicted(first + static_cast<int>(i)), cases[i].setAside)
                << cases[i].body;
        // Read back as it was.
        const PdfObject* back = doc.objects->getObject(first);
        ASSERT_TRUE(back && back->isStream());
        EXPECT_EQ(static_cast<const StreamDict*>(back)->data.text(), "hello");
    }
    vktest::TempDir dir("vk-ondemand-streams");
    const std::string plain = dir.str("streams.pdf");
    vktest::writeFileText(plain, text);
    const std::string packed = dir.str("packed.pdf");
    const auto qpdf =
        vktest::runProcess({"/usr/bin/qpdf", "--object-streams=generate", plain, packed});
    ASSERT_TRUE(qpdf.exitCode == 0 || qpdf.exitCode == 3) << qpdf.err;
    for (const std::string& file : {plain, packed}) {
        const auto bytes = vktest::readFileBytes(file);
        const std::string whole = rewriteTwice(bytes, false);
        ASSERT_EQ(whole.find("error"), std::string::npos) << file << whole.substr(0, 200);
        EXPECT_TRUE(whole == rewriteTwice(bytes, true)) << file;
        EXPECT_TRUE(whole == rewriteTwice(bytes, true, true)) << file;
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
        // The first page, the last, and one found past others (where there are three).
        for (const int page : {1, -1, 3}) {
            const std::string whole =
                updateOnce(file, dir.str("updated.pdf"), false, nullptr, page);
            if (whole == "skip" || whole == "cannot open")
                break;
            ASSERT_NE(whole.rfind("error: ", 0), 0u) << file << ": " << whole;
            bool deferred = false;
            EXPECT_TRUE(whole == updateOnce(file, dir.str("updated.pdf"), true, &deferred, page))
                << file << " page " << page;
            if (page == 1) {
                ++compared;
                read += deferred;
            }
        }
    }
    EXPECT_GT(compared, 30);
    // Nearly all of them were read on demand (a catalog elsewhere than the trailer says, a
    // page tree that needs the scan, are read whole).
    EXPECT_GT(read, compared * 9 / 10);
}

namespace {

// A page tree written from a short description: "[" ... "]" a node (the first one is the
// root, with an inheritable box and rotation), "=N" after it a /Count other than the pages
// below it, "p" a page (every other one with a box of its own), "q" a page whose /Parent
// names another object, "t" a page without /Type, "r" the page before listed again, "x" a
// kid naming a free object, "c" a kid naming the root, "b" a node of an unknown type.
class TreeWriter {
public:
    explicit TreeWriter(std::string spec) : m_spec(std::move(spec)) {}
    std::string pdf() {
        m_bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
        m_pos = 0;
        node(0);
        return vktest::buildPdf(m_bodies, "/Root 1 0 R");
    }

private:
    int reserve() {
        m_bodies.emplace_back();
        return static_cast<int>(m_bodies.size());
    }
    static std::string ref(int n) { return std::to_string(n) + " 0 R "; }
    // Writes the node at m_pos ("["); returns its number and the pages below it.
    std::pair<int, int> node(int parent) {
        const int num = reserve();
        ++m_pos;
        std::string kids;
        int count = 0;
        while (m_pos < m_spec.size() && m_spec[m_pos] != ']') {
            const char c = m_spec[m_pos];
            if (c == '[') {
                const auto [kid, pages] = node(num);
                kids += ref(kid);
                count += pages;
                continue;
            }
            ++m_pos;
            if (c == 'p' || c == 'q' || c == 't') {
                const int page = reserve();
                m_bodies[size_t(page - 1)] = std::string("<< ") + (c == 't' ? "" : "/Type /Page ") +
                                             "/Parent " + std::to_string(c == 'q' ? 1 : num) +
                                             " 0 R /Contents " + ref(page) +
                                             (page % 2 ? "/MediaBox [0 0 50 60] " : "") + ">>";
                kids += ref(page);
                m_lastPage = page;
                ++count;
            } else if (c == 'r') {
                kids += ref(m_lastPage);
            } else if (c == 'x') {
                kids += ref(reserve());
            } else if (c == 'c') {
                kids += ref(2);
            } else if (c == 'b') {
                const int odd = reserve();
                m_bodies[size_t(odd - 1)] =
                    "<< /Type /Odd /Parent " + ref(num) + "/Kids [] /Count 0 >>";
                kids += ref(odd);
            }
        }
        ++m_pos;
        std::string declared = std::to_string(count);
        if (m_pos < m_spec.size() && m_spec[m_pos] == '=') {
            const size_t end = m_spec.find_first_of(" []", m_pos);
            declared = m_spec.substr(m_pos + 1, end - m_pos - 1);
            m_pos = end == std::string::npos ? m_spec.size() : end;
        }
        m_bodies[size_t(num - 1)] = "<< /Type /Pages " +
                                    (parent ? "/Parent " + ref(parent)
                                            : std::string("/MediaBox [0 0 300 400] /Rotate 90 ")) +
                                    "/Kids [" + kids + "] /Count " + declared + " >>";
        return {num, count};
    }

    std::string m_spec;
    std::vector<std::string> m_bodies;
    size_t m_pos = 0;
    int m_lastPage = 0;
};

std::unique_ptr<PdfMem> openText(const std::string& text, bool deferLoad) {
    return std::make_unique<PdfMem>(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<int64_t>(text.size()), nullptr, std::string(), true,
                                    deferLoad);
}

// Page `page` as "number width x height", or "none".
std::string describe(const PdfMem& doc, int page) {
    const PageDict* found = doc.pages.numbered(page);
    if (!found)
        return "none";
    return std::to_string(found->objNum) + " " + std::to_string(found->width) + "x" +
           std::to_string(found->height);
}

} // namespace

// A page asked for by its place in a document read on demand is found by descending the
// tree; whatever the tree's shape or its counts say, it is the page the full walk of the
// document read whole gives, and an update of it writes the same bytes.
TEST(ObjectsOnDemand, PageTreeDescentFindsThePagesOfTheFullWalk) {
    struct Case {
        const char* name;
        const char* tree;
        bool settledByDescent; // no page needed the whole list
    };
    const Case cases[] = {
        {"flat", "[p p p p p p p]", true},
        {"nested, inheriting", "[[p p] p [p [p p] []] [[p]]]", true},
        {"empty nodes first", "[[] [[]] p [p p]]", true},
        {"root count too small", "[p p p p]=2", false},
        {"root count too large", "[p p p]=7", false},
        {"subtree count too small", "[[p p p]=1 p p]", false},
        {"subtree count too large", "[[p]=3 p p p]", false},
        {"subtree count too large, at the end", "[p p [p]=3]=5", false},
        {"count not a whole number", "[p [p p]=1.5 p]", false},
        {"negative count", "[p [p p]=-2 p]", false},
        {"hostile count", "[p [p p]=2147483647 p]", false},
        {"empty node that says it holds pages", "[[]=4 p p]", false},
        {"page listed twice", "[p p r p]", false},
        {"kid naming a free object", "[p x p p]", true},
        {"kid naming the root", "[p [p c] p]", false},
        {"page naming another parent", "[p q p p]", false},
        {"page without a type", "[p t p]", false},
        {"node of an unknown type", "[p p b p]", false},
    };
    vktest::TempDir dir("vk-pagetree");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = TreeWriter(c.tree).pdf();
        auto whole = openText(text, false);
        auto lazy = openText(text, true);
        ASSERT_TRUE(lazy->isDeferred());
        for (const int page : {1, 2, 3, 4, 6, 7, 8, 40, -1, 0, -5}) {
            EXPECT_EQ(describe(*lazy, page), describe(*whole, page)) << "page " << page;
        }
        // Every page is known as one through its parents; the catalog is none.
        for (size_t i = 0; i < whole->pages.count(); ++i) {
            const PageDict* member = lazy->pages.member(whole->pages.objNum(i));
            EXPECT_TRUE(member && member->objNum == whole->pages.objNum(i)) << i;
        }
        EXPECT_EQ(lazy->pages.member(1), nullptr);
        EXPECT_EQ(lazy->pages.isCollected(), !c.settledByDescent);
        EXPECT_EQ(lazy->pages.count(), whole->pages.count());

        const std::string file = dir.str("tree.pdf");
        vktest::writeFileText(file, text);
        for (const int page : {1, 3, -1}) {
            const std::string expected =
                updateOnce(file, dir.str("whole.pdf"), false, nullptr, page);
            if (expected == "skip")
                continue;
            EXPECT_EQ(updateOnce(file, dir.str("lazy.pdf"), true, nullptr, page), expected)
                << "update of page " << page;
        }
    }
}

// The descent reads the nodes on the way down and the kids before the one taken, and sets
// the kids it read only to count them aside again; the whole list is walked only when
// something needs it.
TEST(ObjectsOnDemand, PageTreeDescentReadsOnlyTheWayDown) {
    std::string spec = "[";
    for (int i = 0; i < 200; ++i)
        spec += "p ";
    const std::string text = TreeWriter(spec + "]").pdf();
    auto doc = openText(text, true);
    ASSERT_TRUE(doc->isDeferred());
    auto readSoFar = [&](int from, int to) {
        int read = 0;
        for (int n = from; n <= to; ++n)
            read +=
                doc->objects->loadedObject(n) != nullptr || doc->objects->wasReadBeforeSetAside(n);
        return read;
    };
    // Pages are objects 3 to 202.
    ASSERT_NE(doc->pages.numbered(1), nullptr);
    EXPECT_EQ(doc->pages.numbered(1)->objNum, 3);
    EXPECT_EQ(readSoFar(4, 202), 0);
    ASSERT_NE(doc->pages.numbered(100), nullptr);
    EXPECT_EQ(doc->pages.numbered(100)->objNum, 102);
    EXPECT_EQ(readSoFar(103, 202), 0);
    for (int n = 4; n < 102; ++n)
        EXPECT_TRUE(doc->objects->isEvicted(n)) << n;
    ASSERT_NE(doc->pages.numbered(-1), nullptr);
    EXPECT_EQ(doc->pages.numbered(-1)->objNum, 202);
    EXPECT_EQ(readSoFar(103, 201), 0);
    EXPECT_FALSE(doc->pages.isCollected());
    EXPECT_EQ(doc->pages.count(), 200u);
    EXPECT_TRUE(doc->pages.isCollected());
}
