// Certified documents: what an earlier certifying (DocMDP) signature allows a new one.
#pragma once

namespace pdflib {

class PdfMem;

// The permission of the document's certifying signature (the catalog's /Perms /DocMDP):
// 1 no changes, 2 form filling and signing, 3 also annotations. A certification without a
// readable /P counts as 2, the default. 0 when the document is not certified.
int certificationPermission(PdfMem& document);

// Whether a signed field's lock (its /Lock, or a FieldMDP reference of its signature)
// has permission 1: no change to the document at all, as with a certification of
// permission 1. A lock that only lists fields, or allows form filling (2, 3), does not
// forbid a new signature field.
bool signatureLockForbidsChanges(PdfMem& document);

// Raises Ex when the document may not take a new signature: it is certified with
// permission 1, a signed field's lock has permission 1, or the new signature certifies (`certify`)
// a document that is already signed or certified (certification must be the first signature).
void checkNewSignatureAllowed(PdfMem& document, bool certify);

} // namespace pdflib
