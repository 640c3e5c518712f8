// Signing into a document's own signature fields: which field a name selects, what refuses
// it (placement options, a field already signed, another kind of field, a lock of an earlier
// signature), the lock a field hands on to its signature, and the listing of the signature
// fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pdflib/document/formfields.h"

namespace pdflib {

class PageDict;
class PdfMem;
class Tok;
struct SignatureAppearance;

// Where a new signature goes.
struct FieldChoice {
    enum class Kind {
        NewGenerated, // a new field with a generated name (no name asked for)
        NewNamed,     // a new field with the name asked for
        Existing,     // the unsigned signature field of that name
    };
    Kind kind = Kind::NewGenerated;
    FormField field;         // Existing: the field
    std::string partialName; // NewNamed: the new field's /T
    int parentObjNum = 0;    // NewNamed: the field it goes under (0: an entry of /Fields)
};

// The field appearance.fieldName selects. Raises Ex, naming the field, when the name cannot
// be signed: placement options given for an existing field, a field already signed, a field
// that is no signature field, a name that only groups other fields, a new name whose parent
// field does not exist or is no group, or a field that an earlier signature's lock covers.
// Changes nothing in the document.
FieldChoice chooseSignatureField(PdfMem& document, const SignatureAppearance& appearance);

// The FieldMDP reference a signature in `field` carries when the field has a /Lock: its
// /Action and /Fields (and /P when present) as the transform parameters. Null without a
// usable lock.
std::unique_ptr<Tok> fieldLockReference(PdfMem& document, const FormField& field);

// The 1-based number of the page that shows widget annotation `widget` (its /P, else the
// page whose /Annots lists it); 0 when no page does.
int widgetPageNumber(PdfMem& document, int widget);
// The page that shows widget annotation `widget`, as widgetPageNumber finds it, but without
// the page's number: a page that its /P names is taken without walking every page.
PageDict* widgetPage(PdfMem& document, int widget);

// One signature field of the document, as /list-fields shows it.
struct SignatureFieldInfo {
    std::string name;
    int page = 0;             // of its first widget; 0: none
    std::vector<double> rect; // of its first widget; empty when it has none
    bool isSigned = false;
    std::string signer;      // the signature's /Name
    std::string signingTime; // its /M, as "2026-12-13 14:05:09 +01:00" when it reads so
    std::string lock;        // short form, empty for none: "All", "Include a,b; P 2"
    std::string seedValues;  // short form, empty for none: "Reasons (required), SubFilter"
};

// Every signature field, in document order.
std::vector<SignatureFieldInfo> signatureFieldInfos(PdfMem& document);

// The names of the unsigned signature fields, in document order.
std::vector<std::string> unsignedSignatureFields(PdfMem& document);

} // namespace pdflib
