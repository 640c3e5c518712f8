/*
 * Decides whether a document may take a new signature by reading two kinds of permission: the
 * certification in the catalog's /Perms /DocMDP and the locks of signed fields, given either as
 * the field's /Lock or as a FieldMDP reference in the signature's /Reference array.
 * certificationPermission gives 0 to 3, signatureLockForbidsChanges scans every signed field, and
 * checkNewSignatureAllowed combines both into one check that raises Ex. Every value is followed
 * through indirect references with objects.resolve before it is tested.
 */
#include "pdflib/signing/docmdp.h"

#include "base/ex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/signing/signaturefields.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

// The /P of a lock dictionary (a field's /Lock, or a FieldMDP reference's
// /TransformParams): 0 when it has none a reader would take.
int lockPermission(PdfObjects& objects, Tok* lock) {
    // A lock that is not a dictionary counts as no lock at all.
    if (!isDict(lock))
        return 0;
    // A real number with an integral value is read as that integer: refusing on "1.0" is
    // safer than adding a change that a validator reads as forbidden.
    const Tok* p = objects.resolve(lock->get("/P"));
    // A missing or non-numeric /P also gives 0, so only a readable permission can ever forbid
    // changes.
    if (!p || p->type != TokType::Number)
        return 0;
    // The value is compared as a real: 2.0 matches permission 2, while 2.5 or 4 match nothing and
    // the loop falls through to 0.
    const double value = p->getReal();
    for (int permission = 1; permission <= 3; ++permission)
        if (value == permission)
            return permission;
    return 0;
}

} // namespace

bool signatureLockForbidsChanges(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    for (const SignedField& signedField : signedFields(document)) {
        // A field /Lock of permission 1 ends the search at once; any other value goes on to the
        // signature's own references.
        if (lockPermission(objects, objects.resolve(signedField.field->get("/Lock"))) == 1)
            return true;
        // A signature without a /Reference array adds nothing for its field.
        Tok* references = objects.resolve(signedField.signature->get("/Reference"));
        if (!references || references->type != TokType::Array)
            continue;
        for (int i = 0; i < references->itemCount(); ++i) {
            Tok* reference = objects.resolve(references->getItem(i));
            // Only FieldMDP references count here; a certification is read from the catalog
            // instead.
            const Tok* method = isDict(reference) ? reference->get("/TransformMethod") : nullptr;
            if (method && method->equals(TokType::Name, "/FieldMDP") &&
                lockPermission(objects, objects.resolve(reference->get("/TransformParams"))) == 1)
                return true;
        }
    }
    return false;
}

int certificationPermission(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    Tok* catalog = objects.getValue(document.rootObjNum);
    if (!isDict(catalog))
        return 0;
    Tok* perms = objects.resolve(catalog->get("/Perms"));
    if (!isDict(perms))
        return 0;
    Tok* sig = objects.resolve(perms->get("/DocMDP"));
    if (!isDict(sig))
        return 0;
    Tok* references = objects.resolve(sig->get("/Reference"));
    // A certification without a /Reference array still counts as the default 2.
    if (!references || references->type != TokType::Array)
        return 2;
    // The first DocMDP reference decides the result; later ones are never read.
    for (int i = 0; i < references->itemCount(); ++i) {
        Tok* reference = objects.resolve(references->getItem(i));
        if (!isDict(reference))
            continue;
        const Tok* method = reference->get("/TransformMethod");
        if (!method || !method->equals(TokType::Name, "/DocMDP"))
            continue;
        Tok* params = objects.resolve(reference->get("/TransformParams"));
        const Tok* p = isDict(params) ? objects.resolve(params->get("/P")) : nullptr;
        // Only an integer 1..3 is taken; a real, an out-of-range /P or missing parameters give the
        // default 2.
        if (p && p->type == TokType::Number && !p->isReal && p->intValue >= 1 && p->intValue <= 3)
            return p->intValue;
        return 2;
    }
    return 2;
}

void checkNewSignatureAllowed(PdfMem& document, bool certify) {
    const int permission = certificationPermission(document);
    if (permission == 1)
        VK_THROW("the document is certified with no changes allowed (DocMDP permission 1): "
                 "it cannot take another signature");
    if (signatureLockForbidsChanges(document))
        VK_THROW("an earlier signature field lock allows no changes (permission 1): the "
                 "document cannot take another signature");
    // Certifying needs permission 0 and no signed field: a document already certified with
    // permission 2 or 3 raises here.
    if (certify && (permission != 0 || document.hasSignedSignatureField()))
        VK_THROW("the document is already signed: a certifying signature must be the "
                 "document's first signature");
}

} // namespace pdflib
