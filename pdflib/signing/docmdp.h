// Certified documents: what an earlier certifying (DocMDP) signature allows a new one.
#pragma once

namespace pdflib {

class PdfMem;

// The permission of the document's certifying signature (the catalog's /Perms /DocMDP):
// 1 no changes, 2 form filling and signing, 3 also annotations. A certification without a
// readable /P counts as 2, the default. 0 when the document is not certified.
int certificationPermission(PdfMem& document);

// Raises Ex when the document may not take a new signature: it is certified with
// permission 1, or the new signature certifies (`certify`) a document that is already signed
// or certified (certification must be the first signature).
void checkNewSignatureAllowed(PdfMem& document, bool certify);

} // namespace pdflib
