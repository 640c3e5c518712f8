/*
 * Walks the interactive form's field tree depth-first in document order, and builds the
 * named-field list from that walk. walkFormFields keeps an explicit stack of pending nodes, each
 * carrying the qualified name and field type it inherits from its parent. formFields consumes each
 * visited node. It uses a map from dictionary to list position to attach unnamed kids as widgets
 * of their field and to mark fields that have named kids.
 */
#include "pdflib/document/formfields.h"

#include <map>
#include <set>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Deeper than any real form nests; a looping or hostile tree stops here.
constexpr int kMaxFieldDepth = 64;

} // namespace

bool signsBytes(PdfMem& document, const Tok* signature) {
    Tok* range =
        isDict(signature) ? document.objects->resolvedEntry(signature, "/ByteRange") : nullptr;
    if (!range || !range->is(TokType::Array))
        return false;
    // Any positive number counts: [0 0 0 0] signs nothing, while [0 100 200 50] signs bytes.
    for (int k = 0; k < range->itemCount(); ++k) {
        const Tok* item = range->getItem(k);
        if (item && item->is(TokType::Number) && item->getReal() > 0)
            return true;
    }
    return false;
}

std::string textStringUtf8(const Tok* string) {
    if (!string || !string->is(TokType::String))
        return {};
    return platform::utf16ToUtf8(pdfStringToText(string->text()));
}

void walkFormFields(PdfMem& document, const std::function<bool(const FieldNode&)>& visit) {
    PdfObjects& objects = *document.objects;
    const Tok* root = objects.getValue(document.rootObjNum);
    Tok* form = isDict(root) ? objects.resolvedEntry(root, "/AcroForm") : nullptr;
    Tok* fields = isDict(form) ? objects.resolvedEntry(form, "/Fields") : nullptr;
    if (!fields || !fields->is(TokType::Array))
        return;
    struct Pending {
        Tok* item; // as written: a reference or a dictionary
        Tok* parent;
        std::string parentName;
        std::string parentType;
        int depth;
    };
    std::vector<Pending> todo;
    // Entries are pushed in reverse so the first one is on top of the stack. Kids are pushed the
    // same way below, which yields a preorder walk in document order.
    for (int i = fields->itemCount() - 1; i >= 0; --i)
        todo.push_back({fields->getItem(i), nullptr, {}, {}, 0});
    std::set<const Tok*> seen;
    while (!todo.empty()) {
        Pending next = std::move(todo.back());
        todo.pop_back();
        try {
            Tok* item = next.item;
            FieldNode node;
            node.objNum = item && item->is(TokType::Reference) ? item->intValue : 0;
            node.dict = node.objNum ? objects.getValue(node.objNum) : item;
            // A reference whose target is not a dictionary is skipped. seen holds dictionaries, so
            // a node reached twice (a loop in /Kids or a shared kid) is visited only the first
            // time, and its kids are not queued again.
            if (!isDict(node.dict) || !seen.insert(node.dict).second)
                continue;
            node.parent = next.parent;
            node.depth = next.depth;
            node.type = std::move(next.parentType);
            // An /FT that is present but not a name resets the inherited type to empty instead of
            // keeping the parent's.
            if (const Tok* ft = objects.entry(node.dict, "/FT"))
                node.type = ft->is(TokType::Name) ? std::string(ft->text()) : std::string();
            const Tok* t = objects.resolvedEntry(node.dict, "/T");
            node.named = t && t->is(TokType::String);
            node.name = std::move(next.parentName);
            // Example: under a parent named "form", a /T of "sig1" gives "form.sig1". The same /T
            // on a top-level node gives "sig1". A node without a string /T keeps "form".
            if (node.named)
                node.name =
                    node.name.empty() ? textStringUtf8(t) : node.name + "." + textStringUtf8(t);
            if (!visit(node))
                return;
            Tok* kids = objects.resolvedEntry(node.dict, "/Kids");
            // At depth 64, kids are no longer queued, which bounds the walk on a deep chain.
            if (kids && kids->is(TokType::Array) && node.depth < kMaxFieldDepth)
                for (int i = kids->itemCount() - 1; i >= 0; --i)
                    todo.push_back(
                        {kids->getItem(i), node.dict, node.name, node.type, node.depth + 1});
        } catch (const Ex& e) {
            // Kids are queued only after the node is visited. An exception while reading a node,
            // or inside visit, therefore drops that node's whole subtree, and the walk continues
            // with the next pending node.
            trace("Skipping form field - %s", e.message().c_str());
        }
    }
}

std::vector<FormField> formFields(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    std::vector<FormField> found;
    std::map<const Tok*, size_t> index;
    walkFormFields(document, [&](const FieldNode& node) {
        // Only earlier nodes that became fields are in index; preorder records such a parent
        // before its kids.
        const auto parent = node.parent ? index.find(node.parent) : index.end();
        // Top-level entries become fields even without /T. An unnamed kid whose parent is not a
        // recorded field, such as an unnamed kid of an unnamed kid, is dropped. So is one written
        // directly, since its objNum is 0.
        if (node.named || !node.parent) {
            if (parent != index.end())
                found[parent->second].hasNamedKids = true;
            FormField field;
            field.node = node;
            // Field and widget merged: the field is its own annotation.
            const Tok* subtype = objects.entry(node.dict, "/Subtype");
            if (node.objNum && subtype && subtype->equals(TokType::Name, "/Widget"))
                field.widgets.push_back(node.objNum);
            index[node.dict] = found.size();
            found.push_back(std::move(field));
        } else if (parent != index.end() && node.objNum) {
            // A kid without /T is one of its field's widgets.
            found[parent->second].widgets.push_back(node.objNum);
        }
        // Always true, so the whole tree is walked.
        return true;
    });
    return found;
}

} // namespace pdflib
