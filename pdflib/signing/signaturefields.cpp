/*
 * Finds the signature fields of the document's form by walking /AcroForm /Fields and their /Kids,
 * and tells which signature dictionaries sign bytes. signatureValuedFields does the walk, and
 * signedFields filters its result through signsBytes.
 */
#include "pdflib/signing/signaturefields.h"

#include <set>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

Tok* resolve(PdfObjects& objects, Tok* t) {
    // Follows one reference only; a reference to a reference comes back as the inner reference.
    if (t && t->is(TokType::Reference))
        return objects.getValue(t->intValue);
    return t;
}

bool isDict(const Tok* t) {
    return t && t->is(TokType::Dictionary);
}

} // namespace

bool signsBytes(PdfMem& document, const Tok* signature) {
    if (!isDict(signature))
        return false;
    Tok* range = resolve(*document.objects, signature->get("/ByteRange"));
    if (!range || !range->is(TokType::Array))
        return false;
    for (int k = 0; k < range->itemCount(); ++k) {
        const Tok* item = range->getItem(k);
        // A placeholder [0 0 0 0] signs nothing, while [0 840 960 240] does, since at least one
        // number is above 0.
        if (item && item->is(TokType::Number) && item->getReal() > 0)
            return true;
    }
    return false;
}

std::vector<SignedField> signedFields(PdfMem& document) {
    std::vector<SignedField> found = signatureValuedFields(document);
    std::erase_if(found,
                  [&document](const SignedField& f) { return !signsBytes(document, f.signature); });
    return found;
}

std::vector<SignedField> signatureValuedFields(PdfMem& document) {
    std::vector<SignedField> found;
    PdfObjects& objects = *document.objects;
    const Tok* root = objects.getValue(document.rootObjNum);
    Tok* form = isDict(root) ? resolve(objects, root->get("/AcroForm")) : nullptr;
    Tok* fields = isDict(form) ? resolve(objects, form->get("/Fields")) : nullptr;
    if (!fields || !fields->is(TokType::Array))
        return found;
    constexpr int kMaxFieldDepth = 64;
    struct Pending {
        Tok* field;
        bool sigType; // /FT /Sig inherited from a parent
        int depth;
    };
    std::vector<Pending> todo;
    // Pushed in reverse so that the stack pops them in form order, each parent before its kids.
    for (int i = fields->itemCount() - 1; i >= 0; --i)
        todo.push_back({fields->getItem(i), false, 0});
    std::set<const Tok*> seen;
    while (!todo.empty()) {
        const Pending next = todo.back();
        todo.pop_back();
        try {
            Tok* field = resolve(objects, next.field);
            // The set of resolved nodes keeps a field listed twice, or a /Kids loop, from being
            // visited again.
            if (!isDict(field) || !seen.insert(field).second)
                continue;
            bool sigType = next.sigType;
            // A node's own /FT overrides the inherited one, so /FT /Tx ends the /Sig inheritance
            // for that subtree.
            if (const Tok* ft = field->get("/FT"))
                sigType = ft->equals(TokType::Name, "/Sig");
            if (sigType) {
                Tok* signature = resolve(objects, field->get("/V"));
                if (isDict(signature))
                    found.push_back({field, signature});
            }
            Tok* kids = resolve(objects, field->get("/Kids"));
            // Kids of a node at depth 64 are not queued, so anything deeper is never visited.
            if (kids && kids->is(TokType::Array) && next.depth < kMaxFieldDepth)
                for (int i = kids->itemCount() - 1; i >= 0; --i)
                    todo.push_back({kids->getItem(i), sigType, next.depth + 1});
        } catch (const Ex& e) {
            // A node that raises is skipped, and the walk goes on with the remaining ones.
            trace("Skipping signature field - %s", e.message().c_str());
        }
    }
    return found;
}

} // namespace pdflib
