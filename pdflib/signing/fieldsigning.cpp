/*
 * Decides where a new signature goes among the document's form fields, and describes the signature
 * fields for listing. chooseSignatureField looks the asked name up in formFields. It refuses an
 * existing field that groups other fields, is no signature field, is already signed, was given
 * placement options, or is covered by a lock that an already signed field holds; locksOf reads
 * those locks from the field's /Lock and its signature's FieldMDP references. Otherwise it checks
 * a new name against its parent group. fieldLockReference turns a field's /Lock into the FieldMDP
 * reference its signature carries. signatureFieldInfos and unsignedSignatureFields walk the same
 * field list, using widgetPageNumber for pages and the signature dictionary behind /V for signer,
 * time and lock.
 */
#include "pdflib/signing/fieldsigning.h"

#include <cstdio>
#include <memory>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "base/ex.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/opensslptr.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Wraps a field name in single quotes for the messages given to VK_THROWF.
std::string quoted(const std::string& name) {
    return "'" + name + "'";
}

// What kind of field /FT names, for a refusal.
std::string kindOfField(const std::string& type) {
    if (type == "/Tx")
        return "a text field";
    if (type == "/Btn")
        return "a button";
    if (type == "/Ch")
        return "a choice field";
    return "a field without a type";
}

// The field's /V entry, resolved; for a signed signature field this is its signature dictionary.
Tok* signatureOf(PdfMem& document, const FormField& field) {
    return document.objects->resolvedEntry(field.node.dict, "/V");
}

// A field counts as signed only when it is a signature field and signsBytes accepts its /V, so a
// /V that signsBytes rejects leaves the field signable.
bool isSignedField(PdfMem& document, const FormField& field) {
    return field.node.signatureType() && signsBytes(document, signatureOf(document, field));
}

// A lock: a field's /Lock, or the transform parameters of a FieldMDP reference.
struct Lock {
    std::string action; // "/All", "/Include", "/Exclude"
    std::vector<std::string> fields;
    int permission = 0; // /P, 0 when absent
};

// Reads /Action, /Fields and /P from a /Lock or /TransformParams dictionary. An entry of the wrong
// type keeps its default, and /Fields items that are not strings after following references are
// dropped, so a malformed lock gets an empty action that covers nothing.
Lock readLock(PdfMem& document, const Tok* dict) {
    PdfObjects& objects = *document.objects;
    Lock lock;
    if (const Tok* action = objects.resolvedEntry(dict, "/Action");
        action && action->is(TokType::Name))
        lock.action = std::string(action->text());
    if (const Tok* fields = objects.resolvedEntry(dict, "/Fields");
        fields && fields->is(TokType::Array))
        for (int i = 0; i < fields->itemCount(); ++i) {
            const Tok* item = fields->getItem(i);
            if (item && item->is(TokType::Reference))
                item = objects.getValue(item->intValue);
            if (item && item->is(TokType::String))
                lock.fields.push_back(textStringUtf8(item));
        }
    if (const Tok* p = objects.resolvedEntry(dict, "/P"); p && p->is(TokType::Number))
        lock.permission = static_cast<int>(p->getReal());
    return lock;
}

// The locks an earlier signature in `field` holds: the field's /Lock and the FieldMDP
// references of its signature.
std::vector<Lock> locksOf(PdfMem& document, const FormField& field) {
    PdfObjects& objects = *document.objects;
    std::vector<Lock> locks;
    // A /Lock that is not a dictionary is ignored.
    if (const Tok* lock = objects.resolvedEntry(field.node.dict, "/Lock"); isDict(lock))
        locks.push_back(readLock(document, lock));
    const Tok* signature = signatureOf(document, field);
    const Tok* references =
        isDict(signature) ? objects.resolvedEntry(signature, "/Reference") : nullptr;
    if (references && references->is(TokType::Array))
        for (int i = 0; i < references->itemCount(); ++i) {
            // Each /Reference element may be a direct dictionary or a reference to one; only those
            // with /TransformMethod /FieldMDP and a dictionary /TransformParams give a lock, so
            // references with other transform methods are skipped.
            Tok* reference = references->getItem(i);
            if (reference && reference->is(TokType::Reference))
                reference = objects.getValue(reference->intValue);
            const Tok* method =
                isDict(reference) ? objects.resolvedEntry(reference, "/TransformMethod") : nullptr;
            const Tok* params =
                isDict(reference) ? objects.resolvedEntry(reference, "/TransformParams") : nullptr;
            if (method && method->equals(TokType::Name, "/FieldMDP") && isDict(params))
                locks.push_back(readLock(document, params));
        }
    return locks;
}

// A listed name covers the field of that name and every field under it.
bool lists(const std::vector<std::string>& names, const std::string& name) {
    // Example: listed "a" covers "a" and "a.b" but not "ab", because the character after the
    // prefix must be the dot that separates name parts.
    for (const std::string& listed : names)
        if (name == listed ||
            (name.size() > listed.size() && name.starts_with(listed) && name[listed.size()] == '.'))
            return true;
    return false;
}

// An empty or unknown action covers no field. /Exclude covers every field not listed: Exclude [a]
// covers "b" and "c.d" but not "a.x".
bool covers(const Lock& lock, const std::string& name) {
    if (lock.action == "/All")
        return true;
    if (lock.action == "/Include")
        return lists(lock.fields, name);
    if (lock.action == "/Exclude")
        return !lists(lock.fields, name);
    return false;
}

std::string lockText(const Lock& lock) {
    // Drops the action's leading slash, with "?" for a missing action. Example: /Include with
    // fields a and b and /P 2 gives "Include a,b; P 2"; a permission of 0 counts as absent and is
    // not shown.
    std::string text = lock.action.empty() ? "?" : lock.action.substr(1);
    if (!lock.fields.empty()) {
        text += " ";
        for (size_t i = 0; i < lock.fields.size(); ++i)
            text += (i ? "," : "") + lock.fields[i];
    }
    if (lock.permission)
        text += "; P " + std::to_string(lock.permission);
    return text;
}

// Matches the full dotted name exactly and returns a pointer into `fields`, valid only while that
// vector lives.
const FormField* findField(const std::vector<FormField>& fields, const std::string& name) {
    for (const FormField& field : fields)
        if (field.node.name == name)
            return &field;
    return nullptr;
}

// "D:20261213140509+01'00'" as "2026-12-13 14:05:09 +01:00"; anything else as it is.
std::string readableDate(const std::string& date) {
    // Example: "D:20261213140509+01'00'" leaves d with 21 characters. Its first 14 digits give
    // "2026-12-13 14:05:09", d[14] is '+', and d.substr(14,3) is "+01", while d.substr(18,2) skips
    // the apostrophe at 17 and gives "00". Fewer than 14 characters, or a non-digit among them,
    // returns the input unchanged.
    std::string d = date.starts_with("D:") ? date.substr(2) : date;
    if (d.size() < 14)
        return date;
    for (size_t i = 0; i < 14; ++i)
        if (d[i] < '0' || d[i] > '9')
            return date;
    std::string text = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " +
                       d.substr(8, 2) + ":" + d.substr(10, 2) + ":" + d.substr(12, 2);
    if (d.size() > 14 && d[14] == 'Z')
        return text + " +00:00";
    if (d.size() >= 20 && (d[14] == '+' || d[14] == '-'))
        return text + " " + d.substr(14, 3) + ":" + d.substr(18, 2);
    return text;
}

// The common name of the certificate that made the CMS signature in `contents` (the
// signature dictionary's /Contents), for a signature whose dictionary has no /Name.
std::string cmsSignerName(const Tok* contents) {
    if (!contents || !contents->is(TokType::String))
        return {};
    // The /Contents text is turned into raw bytes and parsed as DER; d2i advances p, and the
    // unique_ptr owns only the parsed result.
    const std::string der = pdfStringToBytes(contents->text());
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), &CMS_ContentInfo_free);
    std::string name;
    if (cms) {
        const platform::UniqueX509Stack certs(CMS_get1_certs(cms.get()));
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        // Only the first SignerInfo is used. The name comes from the first embedded certificate
        // that CMS_SignerInfo_cert_cmp matches to it and whose subject has a common name.
        CMS_SignerInfo* info =
            infos && sk_CMS_SignerInfo_num(infos) > 0 ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
        for (int i = 0; info && certs && name.empty() && i < sk_X509_num(certs.get()); ++i) {
            X509* cert = sk_X509_value(certs.get(), i);
            char text[256];
            if (CMS_SignerInfo_cert_cmp(info, cert) == 0 &&
                X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text,
                                          sizeof text) > 0)
                name = text;
        }
    }
    // Clears the OpenSSL error queue whether or not parsing worked, so a value that is not a CMS
    // leaves no stale errors for later OpenSSL calls; the result is then empty.
    platform::clearOpensslErrors();
    return name;
}

} // namespace

int widgetPageNumber(PdfMem& document, int widget) {
    PdfObjects& objects = *document.objects;
    const int pageCount = static_cast<int>(document.pages.count());
    // First tries the widget's /P: the object number it refers to is matched against each page's
    // objNum. When that gives zero or no match, the /Annots scan looks for a reference to the
    // widget in each page's array, so a widget with a wrong /P is still found.
    const int named = objects.getRefTarget(widget, "/P");
    for (int i = 0; named > 0 && i < pageCount; ++i)
        if (const PageDict* page = document.pages.get(static_cast<size_t>(i));
            page && page->objNum == named)
            return i + 1;
    for (int i = 0; i < pageCount; ++i) {
        const PageDict* page = document.pages.get(static_cast<size_t>(i));
        const Tok* annots = page ? objects.resolvedEntry(page->value.get(), "/Annots") : nullptr;
        for (int k = 0; annots && annots->is(TokType::Array) && k < annots->itemCount(); ++k) {
            const Tok* item = annots->getItem(k);
            if (item && item->is(TokType::Reference) && item->intValue == widget)
                return i + 1;
        }
    }
    // Zero when neither /P nor any page's /Annots shows the widget.
    return 0;
}

FieldChoice chooseSignatureField(PdfMem& document, const SignatureAppearance& appearance) {
    FieldChoice choice;
    // No name asked: the default NewGenerated choice, with the other members left empty.
    if (appearance.fieldName.empty())
        return choice;
    // fieldName is UTF-16; full names are compared as UTF-8 against the FormField names.
    const std::string name = platform::utf16ToUtf8(appearance.fieldName);
    const std::vector<FormField> fields = formFields(document);
    if (const FormField* field = findField(fields, name)) {
        // The checks run in this order, so a group field's refusal wins over the others, and the
        // lock scan runs only for a field that passed the rest.
        if (field->hasNamedKids)
            VK_THROWF("field %s has fields under it: give the full name of the signature field "
                      "to sign",
                      quoted(name).c_str());
        if (!field->node.signatureType())
            VK_THROWF("field %s is not a signature field (it is %s)", quoted(name).c_str(),
                      kindOfField(field->node.type).c_str());
        if (isSignedField(document, *field))
            VK_THROWF("field %s is already signed", quoted(name).c_str());
        if (appearance.placementGiven) {
            // Names the page of the first widget in the message when one can be found.
            const int page =
                field->widgets.empty() ? 0 : widgetPageNumber(document, field->widgets.front());
            const std::string where =
                page > 0 ? "on page " + std::to_string(page) : std::string("in the document");
            VK_THROWF("field %s has its own place %s; leave out /page, /position, /x, /y, "
                      "/width and /height (text and picture options apply inside its box)",
                      quoted(name).c_str(), where.c_str());
        }
        // The locks of every already signed field are checked against the chosen full name, so an
        // /Include listing a group above this field also refuses it.
        for (const FormField& other : fields) {
            if (!isSignedField(document, other))
                continue;
            for (const Lock& lock : locksOf(document, other))
                if (covers(lock, name))
                    VK_THROWF("field %s is locked by the signature in field %s: signing it "
                              "would change a locked value",
                              quoted(name).c_str(), quoted(other.node.name).c_str());
        }
        choice.kind = FieldChoice::Kind::Existing;
        choice.field = *field;
        return choice;
    }
    // A name that is not found becomes a new field; partialName starts as the full name and stays
    // so for a name without a dot.
    choice.kind = FieldChoice::Kind::NewNamed;
    choice.partialName = name;
    // Rejects empty name parts: "", ".a", "a." and "a..b" all fail.
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos)
        VK_THROWF("field name %s is not a field's full name (parts joined by \".\")",
                  quoted(name).c_str());
    // Example: "group.sig" splits at the last dot into parent "group" and partial name "sig";
    // "a.b.c" looks up parent "a.b", which must already exist.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return choice;
    const std::string parentName = name.substr(0, dot);
    const FormField* parent = findField(fields, parentName);
    if (!parent)
        VK_THROWF("field %s cannot be made: there is no field %s to hold it", quoted(name).c_str(),
                  quoted(parentName).c_str());
    // The parent must be a pure group: it has named kids, no widgets of its own, and a nonzero
    // object number for parentObjNum to refer to.
    if (!parent->hasNamedKids || !parent->widgets.empty() || parent->node.objNum == 0)
        VK_THROWF("field %s cannot be made: field %s is a field of its own, not a group of "
                  "fields",
                  quoted(name).c_str(), quoted(parentName).c_str());
    choice.partialName = name.substr(dot + 1);
    choice.parentObjNum = parent->node.objNum;
    return choice;
}

std::unique_ptr<Tok> fieldLockReference(PdfMem& document, const FormField& field) {
    PdfObjects& objects = *document.objects;
    // Only a /Lock dictionary with a Name /Action gives a reference; otherwise the result is null.
    const Tok* lock = objects.resolvedEntry(field.node.dict, "/Lock");
    if (!isDict(lock))
        return nullptr;
    const Tok* action = objects.resolvedEntry(lock, "/Action");
    if (!action || !action->is(TokType::Name))
        return nullptr;
    auto reference = Tok::makeDict();
    reference->addEntry("/Type", "/SigRef");
    reference->addEntry("/TransformMethod", "/FieldMDP");
    Tok* params = reference->addEntry("/TransformParams", Tok::makeDict());
    params->addEntry("/Type", "/TransformParams");
    // /Action and /Fields are cloned as found, /Fields whatever its type, and /P only when it is a
    // number.
    params->addEntry("/Action", action->clone());
    if (const Tok* fields = objects.resolvedEntry(lock, "/Fields"))
        params->addEntry("/Fields", fields->clone());
    if (const Tok* p = objects.resolvedEntry(lock, "/P"); p && p->is(TokType::Number))
        params->addEntry("/P", p->clone());
    params->addEntry("/V", "/1.2");
    // /Data refers to the catalog through rootObjNum, next to the fixed /V /1.2 and /DigestMethod
    // /MD5 names.
    reference->addRefEntry("/Data", document.rootObjNum);
    reference->addEntry("/DigestMethod", "/MD5");
    return reference;
}

std::vector<SignatureFieldInfo> signatureFieldInfos(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    std::vector<SignatureFieldInfo> infos;
    for (const FormField& field : formFields(document)) {
        // Skips nodes with named kids, so each entry is a field that is not a group.
        if (!field.node.signatureType() || field.hasNamedKids)
            continue;
        SignatureFieldInfo info;
        info.name = field.node.name;
        if (!field.widgets.empty()) {
            info.page = widgetPageNumber(document, field.widgets.front());
            (void)objects.getNumberArray(objects.getValue(field.widgets.front()), "/Rect",
                                         info.rect);
        }
        if (isSignedField(document, field)) {
            const Tok* signature = signatureOf(document, field);
            info.isSigned = true;
            // The signer falls back to the common name of the CMS signer's certificate when /Name
            // is missing or empty.
            info.signer = textStringUtf8(objects.resolvedEntry(signature, "/Name"));
            if (info.signer.empty())
                info.signer = cmsSignerName(objects.resolvedEntry(signature, "/Contents"));
            info.signingTime = readableDate(textStringUtf8(objects.resolvedEntry(signature, "/M")));
        }
        if (const Tok* lock = objects.resolvedEntry(field.node.dict, "/Lock"); isDict(lock))
            info.lock = lockText(readLock(document, lock));
        if (const Tok* seed = objects.resolvedEntry(field.node.dict, "/SV"); isDict(seed)) {
            // A missing or non-numeric /Ff means nothing is required.
            int required = 0;
            if (const Tok* ff = objects.resolvedEntry(seed, "/Ff"); ff && ff->is(TokType::Number))
                required = static_cast<int>(ff->getReal());
            // The /Ff bit of each constraint that is marked required.
            static const struct {
                const char* key;
                int bit;
            } kConstraints[] = {
                {"/Filter", 1},
                {"/SubFilter", 2},
                {"/V", 4},
                {"/Reasons", 8},
                {"/LegalAttestation", 16},
                {"/AddRevInfo", 32},
                {"/DigestMethod", 64},
                {"/MDP", 0},
                {"/Cert", 0},
                {"/TimeStamp", 0},
            };
            // Lists the constraints present, in table order, each key without its slash. Example:
            // /SV with /Reasons, /SubFilter and /Ff 8 gives "SubFilter, Reasons (required)". /MDP,
            // /Cert and /TimeStamp have bit 0 here, so they are never marked required whatever /Ff
            // holds.
            for (const auto& c : kConstraints) {
                if (!objects.entry(seed, c.key))
                    continue;
                if (!info.seedValues.empty())
                    info.seedValues += ", ";
                info.seedValues += std::string(c.key + 1);
                if (c.bit && (required & c.bit))
                    info.seedValues += " (required)";
            }
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

std::vector<std::string> unsignedSignatureFields(PdfMem& document) {
    std::vector<std::string> names;
    // The same filter as signatureFieldInfos, so these are the names of the infos with isSigned
    // false, in the same order.
    for (const FormField& field : formFields(document))
        if (field.node.signatureType() && !field.hasNamedKids && !isSignedField(document, field))
            names.push_back(field.node.name);
    return names;
}

} // namespace pdflib
