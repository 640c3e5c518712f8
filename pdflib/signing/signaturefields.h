// The signature fields of a document's form that carry a signature: what later signatures
// must respect (their locks) and what a renewal collects validation data for.
#pragma once

#include <vector>

#include "pdflib/document/formfields.h"

namespace pdflib {

class PdfMem;
class Tok;

struct SignedField {
    Tok* field = nullptr;     // the field dictionary (the terminal one holding /V)
    Tok* signature = nullptr; // its signature dictionary (/V, followed through a reference)
};

// Every signature field whose value is a signature dictionary with a /ByteRange that signs
// something, in form order (walkFormFields: fields nest under /Kids and inherit /FT).
std::vector<SignedField> signedFields(PdfMem& document);

// The same walk, keeping every signature field whose value is a dictionary, whether or not
// its /ByteRange signs anything (a placeholder, a damaged signature): what a check of the
// document's signatures must report. (signsBytes, in formfields.h, tells them apart.)
std::vector<SignedField> signatureValuedFields(PdfMem& document);

} // namespace pdflib
