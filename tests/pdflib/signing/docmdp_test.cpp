// What earlier signatures allow a new one: certification permissions and field locks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/signing/docmdp.h"
#include "support/minipdf.h"

using namespace pdflib;

namespace {

// One signature field whose field dictionary carries fieldExtra and whose value is
// `signature` (a dictionary, written as object 5).
std::vector<uint8_t> fieldPdf(const std::string& fieldExtra, const std::string& signature) {
    // Objects are numbered 1 to 5 in the order given, so the AcroForm field list names object 4,
    // and the field's /V names object 5, the signature dictionary.
    const std::string pdf = vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 100 100] >>",
         "<< /Type /Page /Parent 2 0 R /Annots [4 0 R] >>",
         "<< /FT /Sig /T (a) /Subtype /Widget /Rect [0 0 0 0] /V 5 0 R " + fieldExtra + " >>",
         signature},
        "/Root 1 0 R");
    return {pdf.begin(), pdf.end()};
}

// Builds a signature dictionary with a non-zero ByteRange whose /Reference asks for a FieldMDP
// transform carrying the given parameters.
std::string fieldMdp(const std::string& params) {
    return "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> /Reference [<< /Type /SigRef "
           "/TransformMethod /FieldMDP /TransformParams << /Type /TransformParams " +
           params + " >> >>] >>";
}

} // namespace

TEST(FieldLocks, OnlyPermissionOneOfASignedFieldForbidsANewSignature) {
    // ByteRange [0 10 20 30] marks a field as signed; the case with [0 0 0 0] shows that a field
    // not yet signed forbids nothing, even with /P 1.
    const std::string signedSig = "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>";
    const struct {
        const char* label;
        std::string fieldExtra;
        std::string signature;
        bool forbids;
    } cases[] = {
        {"no lock", "", signedSig, false},
        {"/Lock /P 1", "/Lock << /Type /SigFieldLock /Action /All /P 1 >>", signedSig, true},
        {"/Lock /P 2", "/Lock << /Type /SigFieldLock /Action /All /P 2 >>", signedSig, false},
        {"/Lock /P 3", "/Lock << /Action /All /P 3 >>", signedSig, false},
        {"/Lock listing fields, no /P",
         "/Lock << /Type /SigFieldLock /Action /Exclude /Fields [(b)] >>", signedSig, false},
        {"/Lock /P 1 on a field not signed yet", "/Lock << /Action /All /P 1 >>",
         "<< /Type /Sig /ByteRange [0 0 0 0] /Contents <00> >>", false},
        {"FieldMDP /P 1", "", fieldMdp("/Action /All /P 1"), true},
        {"FieldMDP /P 2", "", fieldMdp("/Action /All /P 2"), false},
        {"FieldMDP without /P", "", fieldMdp("/Action /Include /Fields [(b)]"), false},
        {"/P 1 written as a real number", "/Lock << /Action /All /P 1.0 >>", signedSig, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PdfMem doc(fieldPdf(c.fieldExtra, c.signature));
        // Each case is checked through the predicate and also through checkNewSignatureAllowed,
        // whose Ex must carry the lock message.
        EXPECT_EQ(signatureLockForbidsChanges(doc), c.forbids);
        if (c.forbids) {
            try {
                checkNewSignatureAllowed(doc, false);
                // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
                ADD_FAILURE() << "not refused";
            } catch (const Ex& ex) {
                EXPECT_NE(ex.message().find("signature field lock allows no changes"),
                          std::string::npos)
                    << ex.message();
            }
        } else {
            EXPECT_NO_THROW(checkNewSignatureAllowed(doc, false));
        }
    }
}
