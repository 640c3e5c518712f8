// What an update may change after a signature whose field lock names some fields: the locked
// values stay, the others may be filled in, and a lock's /P lowers what is allowed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdflib/document/pdfmem.h"
#include "pdflib/verify/revisioncompare.h"
#include "support/minipdf.h"

namespace {

// A form with text fields "name" (5) and "other" (6) and a signed field (7) whose lock is
// object 9.
std::string signedForm(const std::string& lock) {
    return vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 6 0 R 7 0 R] >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
         "/Annots [5 0 R 6 0 R 7 0 R] >>",
         "<< /Length 4 >>\nstream\n0 0 m\nendstream",
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Alice) /Rect [0 0 9 9] >>",
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (other) /V (x) /Rect [0 20 9 29] >>",
         "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig1) /V 8 0 R /Lock 9 0 R "
         "/Rect [0 0 0 0] >>",
         "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
         "/ByteRange [0 10 20 30] /Contents <00> >>",
         lock},
        "/Root 1 0 R");
}

// The file with one update redefining object `number`.
std::string withUpdate(const std::string& file, int number, const std::string& body) {
    const size_t at = file.rfind("startxref");
    const std::string prev = std::to_string(std::stoll(file.substr(at + 9)));
    std::string update = "\n";
    const size_t offset = file.size() + update.size();
    update += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    const size_t xref = file.size() + update.size();
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    update += "xref\n" + std::to_string(number) + " 1\n" + entry +
              "trailer\n<< /Size 10 /Root 1 0 R /Prev " + prev + " >>\nstartxref\n" +
              std::to_string(xref) + "\n%%EOF\n";
    return file + update;
}

TEST(RevisionCompare, FieldLocksDecideWhichValuesMayChange) {
    const std::string name = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Bob) "
                             "/Rect [0 0 9 9] >>";
    const std::string other = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (other) /V (y) "
                              "/Rect [0 20 9 29] >>";
    struct Case {
        const char* lock;
        int number;
        const std::string& body;
        const char* kind;
        bool allowed;
    };
    const Case cases[] = {
        {"<< /Action /Include /Fields [(name)] >>", 5, name, "form field value of a locked field",
         false},
        {"<< /Action /Include /Fields [(name)] >>", 6, other, "form field value", true},
        {"<< /Action /Exclude /Fields [(name)] >>", 5, name, "form field value", true},
        {"<< /Action /Exclude /Fields [(name)] >>", 6, other, "form field value of a locked field",
         false},
        {"<< /Action /All >>", 6, other, "form field value of a locked field", false},
        // /P 1: no changes at all after this signature, locked fields or not.
        {"<< /Action /Include /Fields [(name)] /P 1 >>", 6, other, "form field value", false},
        {"<< /Action /Include /Fields [(name)] /P 2 >>", 6, other, "form field value", true},
    };
    for (const Case& c : cases) {
        const std::string before = signedForm(c.lock);
        const std::string after = withUpdate(before, c.number, c.body);
        pdflib::PdfMem earlier(reinterpret_cast<const uint8_t*>(before.data()),
                               static_cast<int64_t>(before.size()));
        pdflib::PdfMem later(reinterpret_cast<const uint8_t*>(after.data()),
                             static_cast<int64_t>(after.size()));
        const auto result = pdflib::compareRevisions(earlier, later);
        ASSERT_EQ(result.changes.size(), 1u) << c.lock << " object " << c.number;
        const auto& change = result.changes.front();
        EXPECT_EQ(change.objNum, c.number) << c.lock;
        EXPECT_EQ(change.kind, c.kind) << c.lock << " object " << c.number;
        EXPECT_EQ(change.allowed, c.allowed) << c.lock << " object " << c.number;
        EXPECT_EQ(result.allowed(), c.allowed) << c.lock;
    }
}

// Rewriting an object with the same value in another form (key order, 1 as 1.0) is no change;
// the signature dictionary itself may not change at all.
TEST(RevisionCompare, SameValuesAreNoChangeButSignatureDictionariesAreFixed) {
    const std::string before = signedForm("<< /Action /All >>");
    const std::string reordered =
        withUpdate(before, 4, "<< /Length 4.0 >>\nstream\n0 0 m\nendstream");
    const std::string resigned =
        withUpdate(before, 8,
                   "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                   "/ByteRange [0 10 20 30] /Contents <01> >>");
    pdflib::PdfMem earlier(reinterpret_cast<const uint8_t*>(before.data()),
                           static_cast<int64_t>(before.size()));
    pdflib::PdfMem same(reinterpret_cast<const uint8_t*>(reordered.data()),
                        static_cast<int64_t>(reordered.size()));
    EXPECT_TRUE(pdflib::compareRevisions(earlier, same).changes.empty());
    pdflib::PdfMem changed(reinterpret_cast<const uint8_t*>(resigned.data()),
                           static_cast<int64_t>(resigned.size()));
    const auto result = pdflib::compareRevisions(earlier, changed);
    ASSERT_EQ(result.changes.size(), 1u);
    EXPECT_EQ(result.changes[0].objNum, 8);
    EXPECT_EQ(result.changes[0].kind, "object");
    EXPECT_FALSE(result.allowed());
}

} // namespace
