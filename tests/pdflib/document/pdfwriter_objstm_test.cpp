// Rewrites of documents that use object streams keep that compact form: object streams and a
// cross-reference stream, checked with qpdf and by reading the result back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tok.h"
#include "support/cryptotest.h"
#include "support/tokdescribe.h"

using namespace pdflib;

namespace {

// A classic PDF 1.5 with `pages` pages, each with a content stream and `annots` small
// annotations, as an uncompressed generator would write it.
std::string makeClassic(int pages, int annots) {
    // Object n is kept at index n - 1. The /Pages root (object 2) starts empty because its /Kids
    // and /Count are only known once every page has been added.
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R /Lang (en-GB) >>", ""};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        // The page takes the next free object number. For example, the first page comes after the
        // catalog and the /Pages root, so it is object 3, its content stream 4, and its
        // annotations 5 onwards.
        const int page = static_cast<int>(bodies.size()) + 1;
        kids += std::to_string(page) + " 0 R ";
        // The page's slot is reserved first so that it gets the lower number. Its dictionary
        // cannot be written yet because it refers to the content and annotation numbers assigned
        // below.
        bodies.emplace_back(); // the page, filled below
        const std::string ops = "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p + 1) + ") Tj ET";
        // /Length counts only the operator bytes, not the line feeds around them. For "Page 1",
        // ops is the 37-byte string, so /Length is 37.
        bodies.push_back("<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops +
                         "\nendstream");
        // Right after a push_back, bodies.size() is the new object's number, because object n sits
        // at index n - 1.
        const int content = static_cast<int>(bodies.size());
        std::string annotRefs;
        for (int a = 0; a < annots; ++a) {
            // Each annotation's /Rect starts at its own index a, and its /Contents names a. That
            // keeps every annotation distinct, so a lost or reordered one changes visibleContent.
            bodies.push_back("<< /Type /Annot /Subtype /Square /Rect [" + std::to_string(a) +
                             " 10 40 40] /C [1 0 0] /P " + std::to_string(page) +
                             " 0 R /Contents (note " + std::to_string(a) + ") >>");
            annotRefs += std::to_string(bodies.size()) + " 0 R ";
        }
        // The slot reserved for the page is filled now that the content and annotation numbers are
        // known.
        bodies[static_cast<size_t>(page - 1)] =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
            std::to_string(content) + " 0 R /Annots [" + annotRefs + "] >>";
    }
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    // The information dictionary is the last object, and its number is kept for the trailer's
    // /Info.
    bodies.push_back("<< /Producer (test) >>");
    const int info = static_cast<int>(bodies.size());

    std::string pdf = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        // The offset is taken before the "n 0 obj" header is appended, so it points at the header
        // itself.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table has one subsection from 0. Its count is the number of bodies plus one for the free
    // entry 0, which heads the table with generation 65535.
    pdf += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry is a 10-digit offset, generation 00000, type n, then a space and a line feed:
        // 20 bytes in all.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R /Info " +
           std::to_string(info) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// The span views the string's bytes without copying, so the string must outlive every use of the
// span.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one byte after each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What a reader sees of a document: per page its dictionary (without the renumbered
// references), the content bytes and every annotation's dictionary; the catalog's /Lang.
std::string visibleContent(PdfMem& doc) {
    PdfObjects& table = *doc.objects;
    // Only descriptions of values go into the text, never object numbers. Two readings whose
    // numbering differs therefore compare equal when their content matches.
    std::string out = vktest::describe(table.getValue(doc.rootObjNum)->get("/Lang")) + "\n";
    for (PageDict* page : doc.pages) {
        Tok* dict = page->value.get();
        out += vktest::describe(dict->get("/MediaBox")) + "\n";
        // /Contents is read as an object number. If that object is not a stream, the cast yields
        // null and the page contributes "no content".
        auto* content =
            dynamic_cast<StreamDict*>(table.getObject(dict->get("/Contents")->intValue));
        out += content ? std::string(content->data.text()) : "no content";
        out += "\n";
        Tok* annots = dict->get("/Annots");
        // A page without /Annots adds only its closing line feed.
        for (int i = 0; annots && i < annots->itemCount(); ++i) {
            Tok* annot = table.getValue(annots->getItem(i)->intValue);
            out +=
                vktest::describe(annot->get("/Rect")) + vktest::describe(annot->get("/Contents"));
        }
        out += "\n";
    }
    return out;
}

class ObjectStreamRewrite : public ::testing::Test {
protected:
    // The classic document and qpdf's object-stream form of it.
    void make(int pages, int annots) {
        // The classic form is written to a file so that qpdf can repack it into object streams as
        // packed.pdf.
        classic = makeClassic(pages, annots);
        vktest::writeFileText(dir.path() / "classic.pdf", classic);
        const auto made = vktest::runCommand("qpdf --object-streams=generate " +
                                             vktest::shellQuote(dir.str("classic.pdf")) + " " +
                                             vktest::shellQuote(dir.str("packed.pdf")));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        packed = vktest::readFileText(dir.path() / "packed.pdf");
        // Without /ObjStm in qpdf's output, the tests below would not exercise object streams at
        // all.
        ASSERT_NE(packed.find("/ObjStm"), std::string::npos);
    }

    // When keep is given, the caller's writer is used, so its offsets can be inspected after the
    // call. Otherwise a local writer is used. The false argument asks for a full rewrite, not an
    // appended update.
    std::string rewrite(const std::string& input, PdfWriter* keep = nullptr) {
        PdfMem doc(bytesOf(input));
        PdfWriter local(doc);
        PdfWriter& writer = keep ? *keep : local;
        // Setting the identifier keeps the output from varying between runs. Without it, every
        // write draws a fresh /ID.
        writer.setFileIdentifierForTesting({});
        MemBuffer out;
        EXPECT_TRUE(writer.write(out, false));
        return std::string(out.text());
    }

    std::string qpdfCheck(const std::string& file) {
        // The file is always written to check.pdf. Later qpdf commands in a test read whatever the
        // last call left there.
        vktest::writeFileText(dir.path() / "check.pdf", file);
        const auto checked =
            vktest::runCommand("qpdf --check " + vktest::shellQuote(dir.str("check.pdf")));
        EXPECT_EQ(checked.exitCode, 0) << checked.output;
        return checked.output;
    }

    vktest::TempDir dir{"objstm"};
    std::string classic;
    std::string packed;
};

TEST_F(ObjectStreamRewrite, KeepsObjectStreamsAndReadsBackTheSame) {
    // Three pages with 150 annotations each yield many small packable objects. At 200 objects per
    // stream, 455 objects need ceil(455 / 200) = 3 object streams.
    make(3, 150);
    const std::string out = rewrite(packed);

    // The version stays 1.5, the first PDF version with object and cross-reference streams.
    EXPECT_EQ(out.rfind("%PDF-1.5\n", 0), 0u);
    EXPECT_EQ(countOf(out, "/Type /XRef"), 1u);
    EXPECT_EQ(countOf(out, "/Type /ObjStm"), 3u) << "455 packable objects, 200 per stream";
    // The cross-reference stream replaces both the classic "xref" table and the "trailer" keyword.
    EXPECT_EQ(out.find("\nxref\n"), std::string::npos);
    EXPECT_EQ(out.find("trailer"), std::string::npos);
    // The three content streams stay outside the object streams.
    EXPECT_EQ(countOf(out, "\nstream\n"), 3u + 3u + 1u);
    // The output may be up to 25% larger than qpdf's packed input.
    EXPECT_LE(out.size(), packed.size() * 5 / 4) << "as compact as the input";
    EXPECT_EQ(qpdfCheck(out).find("WARNING"), std::string::npos);

    // Our reader and qpdf see the same document as in the input.
    PdfMem before(bytesOf(packed));
    // Both files are read by our own reader. visibleContent ignores object numbers, so the
    // renumbering done by the rewrite does not matter.
    PdfMem after(bytesOf(out));
    EXPECT_EQ(visibleContent(after), visibleContent(before));
    ASSERT_NE(after.infoObjNum, 0);
    EXPECT_EQ(vktest::describe(after.objects->getValue(after.infoObjNum)->get("/Producer")),
              "str:(test)");
    // This reads check.pdf, which qpdfCheck wrote with out just above. That call must therefore
    // come first.
    const auto shown = vktest::runCommand("qpdf --show-npages " + dir.str("check.pdf"));
    EXPECT_EQ(shown.output, "3\n");
}

TEST_F(ObjectStreamRewrite, StreamsAndTheSignatureDictionaryKeepTheirOffsets) {
    make(2, 3);
    PdfMem doc(bytesOf(packed));
    // Stand-in for our signature dictionary: its bytes are patched in place after writing,
    // so it must be found at its recorded offset.
    PdfObject* sigObject = doc.objects->newObject();
    const int sig = sigObject->objNum;
    sigObject->value->addEntry("/Type", "/Sig");
    // The reference from the catalog makes the new object reachable, so the rewrite keeps it.
    // Setting sigObjNum tells the writer which object's offset must be recorded.
    doc.objects->setRefOn(doc.rootObjNum, doc.objects->getValue(doc.rootObjNum), "/SigStandIn",
                          sig);
    doc.sigObjNum = sig;
    // An earlier signature's dictionary: validators find it by its offset too.
    PdfObject* earlier = doc.objects->newObject();
    // A dictionary with /ByteRange is treated like a signature dictionary. The loop below expects
    // it at the top level with its own offset, not inside an object stream.
    earlier->value->addEntry("/ByteRange", Tok::makeArray());
    doc.objects->setRefOn(doc.rootObjNum, doc.objects->getValue(doc.rootObjNum), "/Earlier",
                          earlier->objNum);
    PdfWriter writer(doc);
    writer.setFileIdentifierForTesting({});
    MemBuffer out;
    ASSERT_TRUE(writer.write(out, false));
    const std::string file(out.text());

    // The rewrite renumbers objects, so doc.sigObjNum must now hold the signature object's new
    // number.
    ASSERT_GT(doc.sigObjNum, 0);
    const int64_t at = writer.getObjectOffset(doc.sigObjNum);
    ASSERT_GT(at, 0);
    // The expected text is exactly how the writer prints a one-entry dictionary right after the
    // object header.
    const std::string sigText = std::to_string(doc.sigObjNum) + " 0 obj\n<</Type /Sig >>";
    EXPECT_EQ(file.substr(static_cast<size_t>(at), sigText.size()), sigText);
    int written = 0;
    for (int n = 1; n < doc.objects->count(); ++n) {
        PdfObject* object = doc.objects->getObject(n);
        if (!object)
            continue;
        const int64_t offset = writer.getObjectOffset(n);
        // Streams, the current signature dictionary and any /ByteRange dictionary must each start
        // with "n 0 obj\n" at the recorded offset. The digit count plus 7 gives that header's
        // length.
        if (object->isStream() || n == doc.sigObjNum ||
            (object->value && object->value->get("/ByteRange"))) {
            ++written;
            EXPECT_EQ(file.substr(static_cast<size_t>(offset), std::to_string(n).size() + 7),
                      std::to_string(n) + " 0 obj\n");
        } else {
            // An offset of 0 marks an object stored inside an object stream.
            EXPECT_EQ(offset, 0) << "object " << n << " is in an object stream";
        }
    }
    EXPECT_EQ(written, 4) << "two content streams and two signature dictionaries";
    // startxref names the cross-reference stream object.
    const size_t startxref = file.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    // The +10 skips "startxref\n". The write has set doc.startxrefOffset to where the new
    // cross-reference stream begins.
    EXPECT_EQ(std::stoll(file.substr(startxref + 10)), doc.startxrefOffset);
    const size_t xrefStream = static_cast<size_t>(doc.startxrefOffset);
    // The first space after that offset must begin " 0 obj\n<<\n/Type /XRef\n". This shows the
    // cross-reference stream's header starts exactly at the recorded offset.
    EXPECT_EQ(file.find(" 0 obj\n<<\n/Type /XRef\n", xrefStream), file.find(' ', xrefStream));
    // Objects added afterwards (for an appended update) get numbers the file does not use.
    EXPECT_GT(doc.objects->newObject()->objNum, std::stoi(file.substr(xrefStream)));
    qpdfCheck(file);
}

TEST_F(ObjectStreamRewrite, DocumentsWithoutObjectStreamsKeepTheClassicTable) {
    make(2, 3);
    // The classic input has no object streams, so the rewrite is expected to keep a classic table
    // and trailer.
    const std::string out = rewrite(classic);
    EXPECT_NE(out.find("\nxref\n0 "), std::string::npos);
    EXPECT_NE(out.find("trailer\n<<\n/Size "), std::string::npos);
    EXPECT_EQ(out.find("/ObjStm"), std::string::npos);
    EXPECT_EQ(out.find("/XRef"), std::string::npos);
}

} // namespace
