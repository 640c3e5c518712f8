// What a later revision of a signed document changed in the objects of an earlier one, and
// whether a signature made on the earlier revision allows it.
//
// Every object of the earlier revision is compared by value (numbers as numbers, streams by
// their dictionary and raw bytes) with the object of the same number in the later one. An
// update may change only:
//   a page             its /Annots (new annotations are judged below)
//   the catalog        /AcroForm, /DSS, /Metadata (added or changed, never removed)
//   the form           /Fields (judged below), /SigFlags; /DR, /DA, /NeedAppearances when
//                      form filling is allowed
//   a form field       its value and appearance (/V, /AS, /AP) when form filling is allowed
//                      and no signature's field lock covers it; an unsigned signature field
//                      may be signed
//   an annotation      anything, when annotations are allowed
//   /Info, the catalog's /Metadata stream: anything
// New annotations and fields: a document timestamp (always allowed), a signature (allowed
// unless the certification forbids every change), a markup annotation (when annotations are
// allowed), any other new form field (never). The certification's permission (1 no changes,
// 2 form filling and signing, 3 also annotations; none: as 3) and the field locks
// (/Lock and FieldMDP references of the signatures in the earlier revision, whose /P may
// lower the permission) decide what is allowed.
#pragma once

#include <string>
#include <vector>

namespace pdflib {

class PdfMem;

struct RevisionChange {
    int objNum = 0;
    // What kind of change: "page content", "page dictionary key /X", "annotation",
    // "form field value", "signature", "document timestamp", "metadata", ...
    std::string kind;
    std::string detail; // the field's name, the key, ... (may be empty)
    bool allowed = false;
};

struct RevisionComparison {
    std::vector<RevisionChange> changes; // in object order; unchanged objects are not listed
    bool allowed() const;
};

// Compares earlier (the document as a signature covered it) with later (the same file with
// one or more updates appended). Raises Ex only when neither could be read at all.
RevisionComparison compareRevisions(PdfMem& earlier, PdfMem& later);

} // namespace pdflib
