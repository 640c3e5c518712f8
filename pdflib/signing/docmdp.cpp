#include "pdflib/signing/docmdp.h"

#include "base/ex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

Tok* resolve(PdfObjects& objects, Tok* t) {
    if (t && t->type == TokType::Reference)
        return objects.getValue(t->intValue);
    return t;
}

bool isDict(const Tok* t) {
    return t && t->type == TokType::Dictionary;
}

} // namespace

int certificationPermission(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    Tok* catalog = objects.getValue(document.rootObjNum);
    if (!isDict(catalog))
        return 0;
    Tok* perms = resolve(objects, catalog->get("/Perms"));
    if (!isDict(perms))
        return 0;
    Tok* sig = resolve(objects, perms->get("/DocMDP"));
    if (!isDict(sig))
        return 0;
    Tok* references = resolve(objects, sig->get("/Reference"));
    if (!references || references->type != TokType::Array)
        return 2;
    for (int i = 0; i < references->itemCount(); ++i) {
        Tok* reference = resolve(objects, references->getItem(i));
        if (!isDict(reference))
            continue;
        const Tok* method = reference->get("/TransformMethod");
        if (!method || !method->equals(TokType::Name, "/DocMDP"))
            continue;
        Tok* params = resolve(objects, reference->get("/TransformParams"));
        const Tok* p = isDict(params) ? resolve(objects, params->get("/P")) : nullptr;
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
    if (certify && (permission != 0 || document.hasSignedSignatureField()))
        VK_THROW("the document is already signed: a certifying signature must be the "
                 "document's first signature");
}

} // namespace pdflib
