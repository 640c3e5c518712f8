/*
 * Reads a page object's geometry and inherited attributes, and edits its resources.
 * addInheritedPageAttributes walks the /Parent chain and copies each ancestor entry the page lacks
 * into the page dictionary, recording its key in inheritedKeys so that ownEntries can strip those
 * keys out again. readBoxes and readRotation read the page dictionary itself, so any entries
 * inherited before they are called count. addXObjectResource follows /Resources and /XObject
 * through references to whichever object holds them, marks that object changed and registers the
 * new reference there. When objects is set, lookups and writes go through the table; without it
 * the dictionaries are used directly.
 */
#include "pdflib/document/pagedict.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/document/pdfobjects.h"

namespace pdflib {

namespace {

int32_t roundToInt(double v) {
    // NaN is the only value unequal to itself, so a NaN coordinate yields 0 rather than an
    // undefined conversion.
    if (!(v == v))
        return 0;
    // Clamping keeps lround inside the int32 range; for example, 3e9 becomes 2147483647.
    v = std::clamp(v, -2147483647.0, 2147483647.0);
    return static_cast<int32_t>(std::lround(v));
}

// These are ancestor entries that copyInherited never copies, whether or not the page holds them.
bool isInheritanceSkipped(std::string_view key) {
    return key == "/Parent" || key == "/Count" || key == "/B" || key == "/StructParents" ||
           key == "/PieceInfo" || key == "/Kids";
}

} // namespace

PageDict::PageDict(PdfObjects* objects, int objNum, TokPtr value)
    : PdfObject(objNum, std::move(value), ObjectKind::Page), objects(objects) {
    if (this->value)
        contents = this->value->get("/Contents");
}

void PageDict::copyInherited(const Tok* parent) {
    Tok* dict = value.get();
    // Keys are visited last to first, so inheritedKeys lists each ancestor's keys in the reverse
    // of their order.
    for (int i = parent->keyCount() - 1; i >= 0; --i) {
        const Tok* key = parent->getKey(i);
        const Tok* item = parent->getItem(i);
        if (!key || !item)
            continue;
        const std::string_view name = key->text();
        // A null value (or a reference to nothing) is no value: the page's does not hide the
        // parent's, and the parent's gives nothing.
        if (isInheritanceSkipped(name) || item->is(TokType::Null) || present(dict, name))
            continue;
        inheritedKeys.emplace_back(name);
        // Through the table, so references inside the copy are listed as this page's.
        TokPtr copy = item->clone();
        if (objects)
            objects->setValue(objNum, dict, name, std::move(copy));
        else
            dict->addEntry(name, std::move(copy));
    }
}

// With a table, entry() decides, so a reference to a missing object counts as absent; without one,
// any key counts as present, even one holding null.
bool PageDict::present(const Tok* dict, std::string_view key) const {
    return objects ? objects->entry(dict, key) != nullptr : dict->findKey(key) >= 0;
}

// Sets `key` of `dict` (inside `owner`) to a new empty dictionary, replacing a null value.
Tok* PageDict::addEmptyDictionary(PdfObject& owner, Tok* dict, std::string_view key) {
    // An existing key, such as a null value, is replaced through the table; an absent key is
    // simply appended.
    if (dict->findKey(key) >= 0 && objects) {
        objects->setValue(owner.objNum, dict, key, Tok::makeDict(owner.objNum));
        return dict->get(key);
    }
    return dict->addEntry(key, Tok::makeDict(owner.objNum));
}

void PageDict::addInheritedPageAttributes(Tok* parent) {
    if (!value)
        return;
    const Tok* handled = value.get();
    if (parent) {
        copyInherited(parent);
        // After copying from the given parent, the walk continues from that parent's own /Parent.
        handled = parent;
    }
    std::vector<int> visited;
    for (;;) {
        const Tok* p = objects ? objects->entry(handled, "/Parent") : handled->get("/Parent");
        if (!p || p->is(TokType::Null))
            return;
        if (!p->is(TokType::Reference))
            VK_THROW("addInheritedPageAttributes - expecting obref");
        const Tok* pv = objects ? objects->getValue(p->intValue) : nullptr;
        if (!pv)
            VK_THROW("addInheritedPageAttributes - expecting parentDict");
        // The walk stops at the first repeat: the node just handled, the page itself, or any node
        // already visited. For example, page→A→B→A ends at the second A.
        if (pv == handled || pv == value.get() ||
            std::find(visited.begin(), visited.end(), p->intValue) != visited.end())
            return;
        visited.push_back(p->intValue);
        if (pv->is(TokType::Dictionary))
            copyInherited(pv);
        handled = pv;
    }
}

// A null result means nothing was inherited, so the dictionary can be written as it stands.
TokPtr PageDict::ownEntries() const {
    if (!value || !value->is(TokType::Dictionary) || inheritedKeys.empty())
        return nullptr;
    TokPtr own = value->clone();
    for (const std::string& key : inheritedKeys) {
        if (key == "/Annots")
            continue;
        if (const int i = own->findKey(key); i >= 0)
            own->removeEntry(i);
    }
    return own;
}

bool PageDict::applyBox(std::string_view key, const char* invalidMessage) {
    std::vector<double> numbers;
    if (!objects || !objects->getNumberArray(value.get(), key, numbers) || numbers.empty())
        return false;
    if (numbers.size() < 4)
        VK_THROW(invalidMessage);
    const double x1 = numbers[0], y1 = numbers[1], x2 = numbers[2], y2 = numbers[3];
    // For example, [0 792 612 0] gives width 612, height 792, left 0 and bottom 0; fabs and min
    // accept the corners in either order.
    width = roundToInt(std::fabs(x2 - x1));
    height = roundToInt(std::fabs(y2 - y1));
    left = std::min(x1, x2);
    bottom = std::min(y1, y2);
    x = roundToInt(left);
    y = roundToInt(bottom);
    return true;
}

void PageDict::readBoxes() {
    // Without a usable MediaBox, the page takes 612×792 at origin 0,0.
    if (!applyBox("/MediaBox", "expected valid MediaBox")) {
        width = 612;
        height = 792;
        x = y = 0;
        left = bottom = 0;
    }
    // When a CropBox is present, it overwrites every field the MediaBox set.
    applyBox("/CropBox", "expected valid CropBox");
}

void PageDict::readRotation() {
    rotate = 0;
    const Tok* r = !value    ? nullptr
                   : objects ? objects->entry(value.get(), "/Rotate")
                             : value->get("/Rotate");
    if (!r)
        return;
    // An indirect /Rotate is resolved; a reference to no object throws rather than reading as 0.
    if (r->is(TokType::Reference)) {
        r = objects ? objects->getValue(r->intValue) : nullptr;
        if (!r)
            VK_THROW("invalid obnum for rotate");
    }
    if (r->is(TokType::Number))
        rotate = r->intValue;
}

void PageDict::addXObjectResource(int xobjNum, PdfObject* object, std::string_view name) {
    if (!object || !object->value)
        VK_THROW("invalid obnum");
    Tok* dict = object->value.get();
    if (!present(dict, "/Resources"))
        addEmptyDictionary(*object, dict, "/Resources");
    object->changed = true;

    PdfObject* owner = object;
    Tok* resources = dict->get("/Resources");
    // Resources held in a separate object make that object the owner that is marked changed and
    // receives the entry.
    if (resources->is(TokType::Reference)) {
        owner = objects ? objects->getObject(resources->intValue) : nullptr;
        if (!owner || !owner->value)
            VK_THROW("invalid obnum");
        owner->changed = true;
        resources = owner->value.get();
    }
    if (!resources->is(TokType::Dictionary))
        VK_THROW("expected xob dict");
    Tok* xobjects = present(resources, "/XObject") ? resources->get("/XObject") : nullptr;
    if (!xobjects) {
        xobjects = addEmptyDictionary(*owner, resources, "/XObject");
    } else if (xobjects->is(TokType::Reference)) {
        owner = objects ? objects->getObject(xobjects->intValue) : nullptr;
        if (!owner || !owner->value)
            VK_THROW("invalid obnum");
        if (!owner->value->is(TokType::Dictionary))
            VK_THROW("expected xob dict");
        owner->changed = true;
        xobjects = owner->value.get();
    }
    if (!xobjects->is(TokType::Dictionary))
        VK_THROW("expected xob dict");
    // The default "XS" becomes "/XS"; a name that already starts with "/" is kept unchanged.
    const std::string key =
        !name.empty() && name[0] == '/' ? std::string(name) : "/" + std::string(name);
    Tok* ref = xobjects->addEntry(key, Tok::makeRef(xobjNum, owner->objNum));
    // The reference is registered with the object that actually holds the /XObject dictionary, and
    // its referrers are rebuilt so the table sees the new link to xobjNum.
    owner->references.add(ref);
    if (objects)
        objects->rebuildReferrers(owner->objNum);
}

} // namespace pdflib
