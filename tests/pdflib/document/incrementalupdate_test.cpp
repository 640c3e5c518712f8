// What an incremental update depends on: whether a document already carries a signature
// (fields nest under /Kids), and where the file's last cross-reference section is.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <vector>

#include "pdflib/document/pdfmem.h"
#include "pdflib/document/updatetarget.h"
#include "pdflib/pdf.h"
#include "support/signedpdf.h"

using namespace pdflib;

namespace {

// A small PDF with a correct cross-reference table: objects 1..n from `bodies`, object 1
// the catalog.
std::string makePdf(const std::vector<std::string>& bodies) {
    // The header is 9 bytes, so object 1 always starts at offset 9; each offset is taken before
    // its object is appended, which makes it the byte position of "n 0 obj".
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    // startxref at the end must name this offset, the position of the "xref" keyword.
    const size_t xref = out.size();
    // The one subsection starts at 0 and has one entry more than there are objects: entry 0 is the
    // free head, with generation 65535.
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char entry[24];
        // Every entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a
        // space, "n", a space and a newline; the 24-byte buffer leaves room for the terminator.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    // /Size is one more than the highest object number, so three bodies give /Size 4.
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// The span views the string's own storage, so the string must outlive every use of the span; each
// file string here lasts until its document or call is done.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace

// Objects 1 to 3 are always the catalog, the page root and the page, so each case's extra objects
// are numbered from 4, which is what the /Fields, /Kids and /V references name.
TEST(IncrementalUpdate, SignedFieldsAreFoundWhereverTheyNest) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    // A /ByteRange with nonzero numbers is what counts as signed; the placeholder case with all
    // zeros expects false.
    const std::string signedValue = "<< /Type /Sig /ByteRange [0 10 30 40] /Contents <00> >>";
    const struct {
        const char* label;
        std::string form;               // the catalog's /AcroForm value
        std::vector<std::string> extra; // objects 4, 5, ...
        bool expected;
    } cases[] = {
        {"top-level field",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Sig /T (a) /V 5 0 R >>", signedValue},
         true},
        {"unsigned placeholder",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Sig /T (a) /V 5 0 R >>", "<< /Type /Sig /ByteRange [0 0 0 0] >>"},
         false},
        {"no value", "<< /Fields [4 0 R] >>", {"<< /FT /Sig /T (a) >>"}, false},
        {"under /Kids, /FT inherited",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Sig /T (parent) /Kids [5 0 R] >>", "<< /T (kid) /Parent 4 0 R /V 6 0 R >>",
          signedValue},
         true},
        {"kid of a text field",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Tx /T (parent) /Kids [5 0 R] >>", "<< /T (kid) /Parent 4 0 R /V 6 0 R >>",
          signedValue},
         false},
        {"direct value",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Sig /T (a) /V << /ByteRange [0 1 2 3] >> >>"},
         true},
        {"/Kids loop",
         "<< /Fields [4 0 R] >>",
         {"<< /FT /Sig /T (a) /Kids [5 0 R] >>", "<< /T (b) /Kids [4 0 R] >>"},
         false},
        {"indirect /Fields",
         "<< /Fields 4 0 R >>",
         {"[5 0 R]", "<< /FT /Sig /T (a) /V 6 0 R >>", signedValue},
         true},
        {"usage rights only", "<< /Fields [] >> /Perms << /UR3 4 0 R >>", {signedValue}, true},
    };
    // The catalog goes first so that it is object 1, as makePdf's trailer /Root requires. The
    // usage-rights case has no fields at all and still counts as signed through /Perms /UR3.
    for (const auto& c : cases) {
        std::vector<std::string> bodies = {
            "<< /Type /Catalog /Pages 2 0 R /AcroForm " + c.form + " >>", pages, page};
        bodies.insert(bodies.end(), c.extra.begin(), c.extra.end());
        const std::string file = makePdf(bodies);
        PdfMem doc(bytesOf(file));
        // The label is streamed so that a failing case names itself.
        EXPECT_EQ(doc.hasSignedSignatureField(), c.expected) << "case " << c.label;
    }
}

TEST(IncrementalUpdate, TargetIsTheLastSectionNamedByStartxref) {
    const std::string table = makePdf({"<< /Type /Catalog >>"});
    // makePdf writes "xref\n" only once, so the first match is the table's offset.
    const size_t tableXref = table.find("xref\n");
    // A stream section: "n 0 obj" where startxref points.
    const std::string stream =
        "%PDF-1.5\n1 0 obj\n<< >>\nendobj\n2 0 obj\n<< /Type /XRef >>\nstream\nendstream\n"
        "endobj\nstartxref\n30\n%%EOF\n";
    // In the stream file, "%PDF-1.5\n" is 9 bytes, "1 0 obj\n" 8, "<< >>\n" 6 and "endobj\n" 7, so
    // object 2, the /XRef stream, starts at offset 30, which its startxref names.
    const struct {
        const char* label;
        std::string file;
        // The offset used when startxref is missing or names no section.
        int64_t fallback;
        UpdateTarget expected;
    } cases[] = {
        {"table", table, 0, {static_cast<int64_t>(tableXref), false, true}},
        {"stream", stream, 0, {30, true, true}},
        {"trailing junk after %%EOF",
         table + std::string(3000, ' ') + "junk\n",
         0,
         {static_cast<int64_t>(tableXref), false, true}},
        // startxref pointing nowhere: the reader's offset is used.
        {"wrong startxref",
         table.substr(0, table.rfind("startxref")) + "startxref\n5\n%%EOF\n",
         static_cast<int64_t>(tableXref),
         {static_cast<int64_t>(tableXref), false, true}},
        {"no startxref", stream.substr(0, stream.find("startxref")), 30, {30, true, true}},
        {"startxref past the end",
         table.substr(0, table.rfind("startxref")) + "startxref\n999999\n%%EOF\n",
         0,
         {0, false, false}},
    };
    // Trailing junk of over 3000 bytes after %%EOF must not hide the last startxref. A startxref
    // of 5 lands inside the header, so the fallback is taken. With no startxref, the fallback 30
    // is reported as a stream section. An offset past the end gives found false and offset 0.
    for (const auto& c : cases) {
        const UpdateTarget got = findUpdateTarget(bytesOf(c.file), c.fallback);
        EXPECT_EQ(got.prevOffset, c.expected.prevOffset) << "case " << c.label;
        EXPECT_EQ(got.xrefStream, c.expected.xrefStream) << "case " << c.label;
        EXPECT_EQ(got.found, c.expected.found) << "case " << c.label;
    }
}

// An update of a file whose cross-reference table lists numbers beyond its last object: the
// new object takes the next number after all of them and /Size does not shrink.
TEST(IncrementalUpdate, NewObjectsFollowEveryListedNumber) {
    std::string file =
        makePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
    // Free entries 4 to 19 in the table, /Size 20.
    const size_t xref = file.find("xref\n");
    // The 80 bytes taken are the free head and the three in-use entries, 20 bytes each; 16 free
    // entries for 4 to 19 follow, making the 20 that "0 20" announces.
    std::string table = "xref\n0 20\n" + file.substr(file.find("0000000000 65535 f"), 4 * 20);
    for (int n = 4; n < 20; ++n)
        table += "0000000000 00000 f \n";
    // The new table replaces the old one at the same offset, so startxref still names xref.
    file = file.substr(0, xref) + table + "trailer\n<< /Size 20 /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";

    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards dir holds the created
    // directory's name.
    std::string dir = (std::filesystem::temp_directory_path() / "vk-update-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/listed.pdf";
    vktest::writeFileText(path, file);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(std::u16string(path.begin(), path.end())));
    pdf.setIncrementalUpdate(true);
    ASSERT_TRUE(pdf.setInformationEntry(u"Title", u"Updated"));
    ASSERT_TRUE(pdf.save(std::u16string(path.begin(), path.end())));
    const std::string saved = vktest::readFileText(path);
    // The saved text is read before the directory is removed.
    std::filesystem::remove_all(dir);

    // The original bytes must be an unchanged prefix of the saved file; the update is everything
    // after them.
    ASSERT_EQ(saved.compare(0, file.size(), file), 0);
    const std::string update = saved.substr(file.size());
    // The /Info object gets 20, the first number after every listed entry, not 4, which the last
    // object in use would suggest; /Size therefore grows to 21.
    EXPECT_TRUE(update.starts_with("20 0 obj\n")) << update;
    EXPECT_NE(update.find("/Size 21\n"), std::string::npos) << update;
    EXPECT_NE(update.find("/Info 20 0 R\n"), std::string::npos) << update;
    // /Prev names the original table, so a reader can follow the chain back to it.
    EXPECT_NE(update.find("/Prev " + std::to_string(xref) + "\n"), std::string::npos) << update;
}
