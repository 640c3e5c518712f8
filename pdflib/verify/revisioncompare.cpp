/*
 * Lists what a later revision changed in the objects of an earlier one, and whether the earlier
 * revision's signatures allow each change. permissionsOf reads the certification level and the
 * field locks of the earlier revision, and fieldsByNumber indexes the form fields of both
 * revisions. The Comparer constructor records the role of each earlier object: page, content
 * stream, annotation, annotation array, form, /Fields array or metadata stream. run() visits every
 * earlier object number, and compareObject sends each changed object to the page, catalog, form,
 * field or list comparison for its role. Lists that gain entries pass each new reference to
 * judgeNew, whose m_judged set reports an object only once even when several lists name it.
 */
#include "pdflib/verify/revisioncompare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/formfields.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/signing/docmdp.h"
#include "pdflib/signing/signaturefields.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Nesting depth past which sameValue stops descending; this bounds the recursion on deeply nested
// arrays and dictionaries.
constexpr int kMaxDepth = 64;

// Values equal as a reader sees them: numbers as numbers, dictionaries regardless of the
// order of their entries (of two equal keys the one lookup finds counts).
bool sameValue(const Tok* a, const Tok* b, int depth = 0) {
    // A missing value equals only another missing value, so a key present on one side only counts
    // as changed.
    if (!a || !b)
        return a == b;
    // Past the limit the values count as different, so a value nested too deeply is reported as a
    // change rather than walked further.
    if (depth > kMaxDepth)
        return false;
    if (a->type != b->type)
        return false;
    switch (a->type) {
    case TokType::Number:
        // Compared as reals with a tolerance, so 1 and 1.0 are equal although their text differs.
        return std::fabs(a->getReal() - b->getReal()) < 1e-9;
    case TokType::Reference:
        // Equal when both name the same object number; what the referenced objects hold is
        // compared separately, when run() reaches their own numbers.
        return a->intValue == b->intValue;
    case TokType::Boolean:
        return a->toText() == b->toText() && a->intValue == b->intValue;
    case TokType::Array:
        if (a->itemCount() != b->itemCount())
            return false;
        for (int i = 0; i < a->itemCount(); ++i)
            if (!sameValue(a->getItem(i), b->getItem(i), depth + 1))
                return false;
        return true;
    case TokType::Dictionary: {
        // Both key sets are collected first, so an added or removed key makes the dictionaries
        // differ. Duplicate keys collapse in the set, and get() decides which value is compared.
        std::set<std::string> keys;
        for (int i = 0; i < a->keyCount(); ++i)
            if (const Tok* k = a->getKey(i))
                keys.insert(std::string(k->text()));
        std::set<std::string> otherKeys;
        for (int i = 0; i < b->keyCount(); ++i)
            if (const Tok* k = b->getKey(i))
                otherKeys.insert(std::string(k->text()));
        if (keys != otherKeys)
            return false;
        for (const std::string& key : keys)
            if (!sameValue(a->get(key), b->get(key), depth + 1))
                return false;
        return true;
    }
    default:
        // Names, strings and keywords must match in their text exactly.
        return a->text() == b->text();
    }
}

// The keys whose values differ (added, removed or changed), sorted.
std::vector<std::string> changedKeys(const Tok* a, const Tok* b) {
    // Uses the union of both key sets. For a key on one side only, get() yields nullptr on the
    // other side, so sameValue reports it as changed. Both a and b must be dictionaries: callers
    // check with isDict first.
    std::set<std::string> keys;
    for (const Tok* d : {a, b})
        for (int i = 0; i < d->keyCount(); ++i)
            if (const Tok* k = d->getKey(i))
                keys.insert(std::string(k->text()));
    std::vector<std::string> changed;
    for (const std::string& key : keys)
        if (!sameValue(a->get(key), b->get(key)))
            changed.push_back(key);
    return changed;
}

// Gives the UTF-8 form of a text string; null or any other type gives an empty string.
std::string textOf(const Tok* t) {
    if (!t || !t->is(TokType::String))
        return {};
    return platform::utf16ToUtf8(pdfStringToText(t->text()));
}

// The form fields of a document: object number -> fully qualified name and whether it is a
// signature field.
struct FieldInfo {
    std::string name;
    bool signature = false;
};

// Indexes only nodes that have an object number of their own (objNum 0 is skipped). emplace keeps
// the first entry when two nodes share a number, and the callback returns true so the walk goes
// on.
std::map<int, FieldInfo> fieldsByNumber(PdfMem& document) {
    std::map<int, FieldInfo> fields;
    walkFormFields(document, [&fields](const FieldNode& node) {
        if (node.objNum != 0)
            fields.emplace(node.objNum, FieldInfo{node.name, node.signatureType()});
        return true;
    });
    return fields;
}

// What the signatures of the earlier revision allow: the certification's permission and
// the fields their locks cover.
struct Permissions {
    int docMdp = 0; // 0: not certified
    // The lowest /P (1 to 3) of all field locks, or 0 when no lock gives one.
    int lockPermission = 0;
    // Set by a lock whose /Action is /All.
    bool allFieldsLocked = false;
    std::set<std::string> lockedFields;
    std::vector<std::set<std::string>> exceptFields; // /Exclude locks: all but these

    // An uncertified document counts as 3, and a lock's /P can only lower the result. Example:
    // docMdp 3 with a lock /P 2 gives 2, which allows form filling but refuses annotations.
    int effective() const {
        int p = docMdp == 0 ? 3 : docMdp;
        if (lockPermission != 0)
            p = std::min(p, lockPermission);
        return p;
    }
    // A name is locked by an /All lock, by any /Include list that names it, or by any /Exclude
    // lock whose list lacks it. Example: with exceptFields {{"a"}}, "b" is locked, and "a" is not
    // unless another lock covers it.
    bool locked(const std::string& name) const {
        if (allFieldsLocked || lockedFields.contains(name))
            return true;
        return std::any_of(exceptFields.begin(), exceptFields.end(),
                           [&name](const auto& except) { return !except.contains(name); });
    }
};

// Merges one lock dictionary into permissions; anything that is not a dictionary is ignored.
void addLock(PdfObjects& objects, Tok* lock, Permissions& permissions) {
    if (!isDict(lock))
        return;
    if (const Tok* p = objects.resolve(lock->get("/P")); p && p->is(TokType::Number)) {
        const int value = static_cast<int>(p->getReal());
        // Only /P values 1 to 3 count, and when there are several locks the smallest one is kept.
        if (value >= 1 && value <= 3)
            permissions.lockPermission = permissions.lockPermission == 0
                                             ? value
                                             : std::min(permissions.lockPermission, value);
    }
    const Tok* action = objects.resolve(lock->get("/Action"));
    std::set<std::string> names;
    // Field names are the resolved text strings of /Fields; items that are not strings, and empty
    // names, are skipped.
    if (Tok* list = objects.resolve(lock->get("/Fields")); list && list->is(TokType::Array))
        for (int i = 0; i < list->itemCount(); ++i)
            if (const std::string name = textOf(objects.resolve(list->getItem(i))); !name.empty())
                names.insert(name);
    // A lock without /Action leaves allFieldsLocked as it was, because action != nullptr is false.
    // An /Action other than these three locks nothing.
    if (!action || action->equals(TokType::Name, "/All"))
        permissions.allFieldsLocked = permissions.allFieldsLocked || action != nullptr;
    else if (action->equals(TokType::Name, "/Include"))
        permissions.lockedFields.insert(names.begin(), names.end());
    else if (action->equals(TokType::Name, "/Exclude"))
        permissions.exceptFields.push_back(std::move(names));
}

// Starts from certificationPermission. Then, for each signed field, adds its /Lock dictionary, and
// for each /Reference entry whose /TransformMethod is /FieldMDP it adds that entry's
// /TransformParams as a lock.
Permissions permissionsOf(PdfMem& document) {
    Permissions permissions;
    permissions.docMdp = certificationPermission(document);
    PdfObjects& objects = *document.objects;
    for (const SignedField& signedField : signedFields(document)) {
        addLock(objects, objects.resolve(signedField.field->get("/Lock")), permissions);
        Tok* references = objects.resolve(signedField.signature->get("/Reference"));
        if (!references || !references->is(TokType::Array))
            continue;
        for (int i = 0; i < references->itemCount(); ++i) {
            Tok* reference = objects.resolve(references->getItem(i));
            const Tok* method = isDict(reference) ? reference->get("/TransformMethod") : nullptr;
            if (method && method->equals(TokType::Name, "/FieldMDP"))
                addLock(objects, objects.resolve(reference->get("/TransformParams")), permissions);
        }
    }
    return permissions;
}

class Comparer {
public:
    Comparer(PdfMem& earlier, PdfMem& later)
        : m_earlier(earlier), m_later(later), m_old(*earlier.objects), m_new(*later.objects),
          m_permissions(permissionsOf(earlier)), m_oldFields(fieldsByNumber(earlier)),
          m_newFields(fieldsByNumber(later)) {
        // Every earlier page adds its object number, the numbers of its content streams, the
        // number of its /Annots array when that array is held by reference, and the annotation
        // numbers that array lists.
        for (size_t i = 0; i < earlier.pages.count(); ++i) {
            PageDict* page = earlier.pages.get(i);
            if (!page)
                continue;
            m_pages.insert(page->objNum);
            Tok* contents = m_old.resolve(page->value->get("/Contents"));
            // A content stream is recognised by number only when /Contents refers to it. For an
            // array of streams, each referenced item of the array is taken (below).
            if (Tok* ref = page->value->get("/Contents"); ref && ref->is(TokType::Reference))
                m_contentStreams.insert(ref->intValue);
            if (contents && contents->is(TokType::Array))
                for (int k = 0; k < contents->itemCount(); ++k)
                    if (const Tok* item = contents->getItem(k);
                        item && item->is(TokType::Reference))
                        m_contentStreams.insert(item->intValue);
            // An /Annots array held by reference is an object of its own, and compareObject
            // compares it as a list.
            if (Tok* annots = page->value->get("/Annots")) {
                if (annots->is(TokType::Reference))
                    m_annotArrays.insert(annots->intValue);
                Tok* list = m_old.resolve(annots);
                if (list && list->is(TokType::Array))
                    for (int k = 0; k < list->itemCount(); ++k)
                        if (const Tok* item = list->getItem(k);
                            item && item->is(TokType::Reference))
                            m_annotations.insert(item->intValue);
            }
        }
        Tok* catalog = m_old.getValue(earlier.rootObjNum);
        if (Tok* form = isDict(catalog) ? catalog->get("/AcroForm") : nullptr) {
            // The form is a separate object only when /AcroForm is a reference. A form written
            // into the catalog is handled by compareCatalog instead.
            if (form->is(TokType::Reference))
                m_formObj = form->intValue;
            Tok* formDict = m_old.resolve(form);
            if (Tok* fields = isDict(formDict) ? formDict->get("/Fields") : nullptr;
                fields && fields->is(TokType::Reference))
                m_fieldsArray = fields->intValue;
        }
        // Only a /Metadata held by reference names a stream whose number can be matched.
        if (Tok* metadata = isDict(catalog) ? catalog->get("/Metadata") : nullptr;
            metadata && metadata->is(TokType::Reference))
            m_metadata = metadata->intValue;
    }

    RevisionComparison run() {
        // A new root number means the later catalog is another object, which is refused. The old
        // catalog object is still compared under its own number.
        if (m_earlier.rootObjNum != m_later.rootObjNum)
            add(m_later.rootObjNum, "catalog replaced", {}, false);
        // Walks only numbers that exist in the earlier revision and skips 0. Objects found only in
        // the later revision are judged when a compared list refers to them.
        const int count = m_old.count();
        for (int n = 1; n < count; ++n) {
            // An object that throws while being read or compared is reported as unreadable and
            // refused, and the walk goes on to the next number.
            try {
                compareObject(n);
            } catch (const Ex& e) {
                add(n, "unreadable object", e.message(), false);
            }
        }
        return std::move(m_result);
    }

private:
    void add(int n, std::string kind, std::string detail, bool allowed) {
        m_result.changes.push_back({n, std::move(kind), std::move(detail), allowed});
    }

    // Form filling needs permission 2 or 3; annotations need 3.
    bool formFillingAllowed() const { return m_permissions.effective() >= 2; }
    bool annotationsAllowed() const { return m_permissions.effective() >= 3; }

    void compareObject(int n) {
        // Numbers with no value in the earlier revision (free or absent) are skipped.
        PdfObject* before = m_old.getObject(n);
        if (!before || !before->value)
            return;
        // A number beyond the later object table counts as removed, like an empty entry.
        PdfObject* after = n < m_new.count() ? m_new.getObject(n) : nullptr;
        if (!after || !after->value) {
            add(n, "object removed", {}, false);
            return;
        }
        // An object is unchanged, and gives no entry, when it keeps its kind, its value is equal
        // and, for a stream, its raw bytes are equal.
        const bool sameKind = before->isStream() == after->isStream();
        if (sameKind && sameValue(before->value.get(), after->value.get()) &&
            (!before->isStream() ||
             sameBytes(static_cast<StreamDict&>(*before), static_cast<StreamDict&>(*after))))
            return;
        // Checked before the stream test, so a changed metadata stream is still allowed.
        if (n == m_earlier.infoObjNum || n == m_metadata) {
            add(n, "metadata", {}, true);
            return;
        }
        // Any other changed stream, or an object that became or stopped being a stream, is
        // refused.
        if (before->isStream() || after->isStream()) {
            add(n, m_contentStreams.contains(n) ? "page content" : "stream", {}, false);
            return;
        }
        const Tok* a = before->value.get();
        const Tok* b = after->value.get();
        // The /Fields array and page /Annots arrays held by reference are compared as lists of
        // references, not key by key.
        if (n == m_fieldsArray || m_annotArrays.contains(n)) {
            compareList(n, a, b, n == m_fieldsArray);
            return;
        }
        if (!isDict(a) || !isDict(b)) {
            add(n, "object", {}, false);
            return;
        }
        const std::vector<std::string> keys = changedKeys(a, b);
        // The branches are tried in this order. A field that is also an annotation, such as a
        // merged widget, is judged as a field because that branch comes first.
        if (m_pages.contains(n))
            comparePage(n, a, b, keys);
        else if (n == m_earlier.rootObjNum)
            compareCatalog(n, a, b, keys);
        else if (n == m_formObj)
            compareForm(n, a, b, keys);
        else if (const auto field = m_oldFields.find(n); field != m_oldFields.end())
            compareField(n, field->second, a, keys);
        else if (m_annotations.contains(n))
            add(n, "annotation", joined(keys), annotationsAllowed());
        else
            add(n, "object", joined(keys), false);
    }

    // Sizes are compared first, and memcmp runs only on non-empty data.
    static bool sameBytes(StreamDict& a, StreamDict& b) {
        return a.data.size() == b.data.size() &&
               (a.data.size() == 0 ||
                std::memcmp(a.data.data(), b.data.data(), static_cast<size_t>(a.data.size())) == 0);
    }

    // Joins the keys with single spaces: {"/A", "/B"} gives "/A /B".
    static std::string joined(const std::vector<std::string>& keys) {
        std::string text;
        for (const std::string& key : keys)
            text += (text.empty() ? "" : " ") + key;
        return text;
    }

    // Only /Annots may change on a page. It is resolved on both sides, so a direct array and a
    // referenced array are handled alike. Every other changed key is reported on its own and
    // refused.
    void comparePage(int n, const Tok* a, const Tok* b, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            if (key == "/Annots")
                compareList(n, m_old.resolve(a->get("/Annots")), m_new.resolve(b->get("/Annots")),
                            false);
            else
                add(n, "page dictionary key", key, false);
        }
    }

    void compareCatalog(int n, const Tok* a, const Tok* b, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            // kept is false only when the key existed before and is gone now. Removing /DSS,
            // /Metadata or /AcroForm therefore falls through to "catalog key" and is refused.
            const bool kept = a->get(key) == nullptr || b->get(key) != nullptr;
            if (key == "/DSS" && kept)
                add(n, "document security store", {}, true);
            else if (key == "/Metadata" && kept)
                add(n, "metadata", {}, true);
            else if (key == "/AcroForm" && kept)
                compareFormValue(n, m_old.resolve(a->get(key)), m_new.resolve(b->get(key)));
            else
                add(n, "catalog key", key, false);
        }
    }

    // A form written directly into the catalog (or a new form object).
    void compareFormValue(int n, const Tok* a, const Tok* b) {
        // A form that is missing or no longer a dictionary in the later catalog is refused as a
        // catalog change.
        if (!isDict(b))
            return add(n, "catalog key", "/AcroForm", false);
        // Passing nullptr as the earlier list makes every referenced field of the new form go to
        // judgeNew.
        if (!isDict(a)) {
            // The first form of the document: its fields are new.
            compareList(n, nullptr, m_new.resolve(b->get("/Fields")), true);
            return;
        }
        compareForm(n, a, b, changedKeys(a, b));
    }

    // A changed /Fields is compared as a list, and /SigFlags is always allowed. /DR, /DA and
    // /NeedAppearances follow form filling, and any other key is refused.
    void compareForm(int n, const Tok* a, const Tok* b, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            if (key == "/Fields")
                compareList(n, m_old.resolve(a->get(key)), m_new.resolve(b->get(key)), true);
            else if (key == "/SigFlags")
                add(n, "form flags", key, true);
            else if (key == "/DR" || key == "/DA" || key == "/NeedAppearances")
                add(n, "form resources", key, formFillingAllowed());
            else
                add(n, "form key", key, false);
        }
    }

    void compareField(int n, const FieldInfo& field, const Tok* a,
                      const std::vector<std::string>& keys) {
        // A signature field without /V in the earlier revision has not been signed yet, so giving
        // it a value is a signing.
        const bool unsignedSignatureField = field.signature && a->get("/V") == nullptr;
        for (const std::string& key : keys) {
            const bool value = key == "/V" || key == "/AS" || key == "/AP";
            // Only value and appearance keys, plus /Annots, may change; every other key is
            // refused. /Kids is refused in the next branch.
            if (!value && !(key == "/Annots" || key == "/Kids")) {
                add(n, "form field key " + key, field.name, false);
            } else if (key == "/Kids") {
                add(n, "form field kids", field.name, false);
            } else if (unsignedSignatureField) {
                add(n, "signature", field.name, m_permissions.effective() >= 2);
            } else if (field.signature) {
                add(n, "signature field value", field.name, false);
            } else if (m_permissions.locked(field.name)) {
                add(n, "form field value of a locked field", field.name, false);
            } else {
                add(n, "form field value", field.name, formFillingAllowed());
            }
        }
    }

    // An array of references that may gain entries (a page's /Annots, the form's /Fields).
    void compareList(int n, const Tok* a, const Tok* b, bool fields) {
        // Only references are collected, so direct items do not count and duplicates collapse. A
        // null or non-array side counts as empty, so every reference on the other side is either
        // removed or added.
        std::set<int> before;
        if (a && a->is(TokType::Array))
            for (int i = 0; i < a->itemCount(); ++i)
                if (const Tok* item = a->getItem(i); item && item->is(TokType::Reference))
                    before.insert(item->intValue);
        std::set<int> after;
        if (b && b->is(TokType::Array))
            for (int i = 0; i < b->itemCount(); ++i)
                if (const Tok* item = b->getItem(i); item && item->is(TokType::Reference))
                    after.insert(item->intValue);
        // Each removed entry is reported under the number of the removed object. A removed field
        // is never allowed; a removed annotation is allowed only when annotations are.
        for (const int removed : before)
            if (!after.contains(removed))
                add(removed, fields ? "form field removed" : "annotation removed", {},
                    !fields && annotationsAllowed());
        for (const int added : after)
            if (!before.contains(added))
                judgeNew(added);
        (void)n;
    }

    // A new annotation or field (each judged once).
    void judgeNew(int n) {
        // The second member of the insert result is false when the object was already judged from
        // another list.
        if (!m_judged.insert(n).second)
            return;
        Tok* value = m_new.getValue(n);
        if (!isDict(value))
            return add(n, "object", "not a dictionary", false);
        // Fields and annotations of the earlier revision are compared object by object in run(),
        // so moving them between lists adds nothing here.
        if (m_oldFields.contains(n) ||
            (n < m_old.count() && m_old.getObject(n) && m_annotations.contains(n)))
            return; // an existing one moved between lists: compared as an object
        const auto field = m_newFields.find(n);
        const Tok* subtype = value->get("/Subtype");
        const bool widget = subtype && subtype->equals(TokType::Name, "/Widget");
        if (field != m_newFields.end() || widget) {
            // A widget of its own points to its field with /Parent.
            int fieldNum = n;
            // A widget that is not a field itself takes its field number from /Parent. If the
            // parent is not a known field, the name stays empty and the widget counts as an added
            // field.
            if (field == m_newFields.end())
                if (const Tok* parent = value->get("/Parent");
                    parent && parent->is(TokType::Reference))
                    fieldNum = parent->intValue;
            const auto info = m_newFields.find(fieldNum);
            const std::string name = info == m_newFields.end() ? std::string() : info->second.name;
            // Uses the field's /V in the later revision. A value whose /Type is /DocTimeStamp is
            // always allowed, and any other signature needs permission 2.
            if (info != m_newFields.end() && info->second.signature) {
                Tok* fieldDict = m_new.getValue(fieldNum);
                Tok* signature = isDict(fieldDict) ? m_new.resolve(fieldDict->get("/V")) : nullptr;
                if (isDict(signature) && signature->isType("/DocTimeStamp"))
                    return add(n, "document timestamp", name, true);
                return add(n, "signature", name, m_permissions.effective() >= 2);
            }
            // Any other new field is refused.
            return add(n, "form field added", name, false);
        }
        // Everything else is an added annotation; its /Subtype text, when present, is the detail.
        add(n, "annotation added", subtype ? std::string(subtype->text()) : std::string(),
            annotationsAllowed());
    }

    PdfMem& m_earlier;
    PdfMem& m_later;
    PdfObjects& m_old;
    PdfObjects& m_new;
    Permissions m_permissions;
    std::map<int, FieldInfo> m_oldFields;
    std::map<int, FieldInfo> m_newFields;
    std::set<int> m_pages;
    std::set<int> m_contentStreams;
    std::set<int> m_annotations;
    std::set<int> m_annotArrays;
    std::set<int> m_judged;
    int m_formObj = 0;
    int m_fieldsArray = 0;
    int m_metadata = 0;
    RevisionComparison m_result;
};

} // namespace

// Also true when there are no changes.
bool RevisionComparison::allowed() const {
    return std::all_of(changes.begin(), changes.end(),
                       [](const RevisionChange& change) { return change.allowed; });
}

// Comparer keeps references to both documents, so they must live until run() returns.
RevisionComparison compareRevisions(PdfMem& earlier, PdfMem& later) {
    return Comparer(earlier, later).run();
}

} // namespace pdflib
