#include "pdflib/signing/signaturefields.h"

#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

std::vector<SignedField> signedFields(PdfMem& document) {
    std::vector<SignedField> found = signatureValuedFields(document);
    std::erase_if(found,
                  [&document](const SignedField& f) { return !signsBytes(document, f.signature); });
    return found;
}

std::vector<SignedField> signatureValuedFields(PdfMem& document) {
    std::vector<SignedField> found;
    walkFormFields(document, [&](const FieldNode& node) {
        if (node.signatureType()) {
            Tok* signature = document.objects->resolvedEntry(node.dict, "/V");
            if (signature && signature->is(TokType::Dictionary))
                found.push_back({node.dict, signature});
        }
        return true;
    });
    return found;
}

} // namespace pdflib
