#include "pdflib/signing/signaturefields.h"

#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

std::vector<SignedField> signedFields(PdfMem& document) {
    std::vector<SignedField> found;
    walkFormFields(document, [&](const FieldNode& node) {
        if (node.signatureType()) {
            Tok* signature = document.objects->resolvedEntry(node.dict, "/V");
            if (signsBytes(document, signature))
                found.push_back({node.dict, signature});
        }
        return true;
    });
    return found;
}

} // namespace pdflib
