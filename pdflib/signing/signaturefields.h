// The signature fields of a document's form that carry a signature: what later signatures
// must respect (their locks) and what a renewal collects validation data for.
#pragma once

#include <vector>

namespace pdflib {

class PdfMem;
class Tok;

struct SignedField {
    Tok* field = nullptr;     // the field dictionary (the terminal one holding /V)
    Tok* signature = nullptr; // its signature dictionary (/V, followed through a reference)
};

// Every signature field whose value is a signature dictionary with a /ByteRange that signs
// something, in form order. Fields nest under /Kids and inherit /FT; the walk visits each
// node once and stops at a sensible depth. Damaged nodes are skipped.
std::vector<SignedField> signedFields(PdfMem& document);

// The same walk, keeping every signature field whose value is a dictionary, whether or not
// its /ByteRange signs anything (a placeholder, a damaged signature): what a check of the
// document's signatures must report.
std::vector<SignedField> signatureValuedFields(PdfMem& document);

// Whether a signature dictionary's /ByteRange signs at least one byte.
bool signsBytes(PdfMem& document, const Tok* signature);

} // namespace pdflib
