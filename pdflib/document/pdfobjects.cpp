/*
 * Implements the object table: lookups that read a set-aside object back through the source,
 * eviction that frees an unchanged object's value tree while keeping its reference targets in a
 * shared pool, and edits that keep references, referrers and the changed mark in step. getObject
 * is the only path that reads anything back; loadedObject never does. Setting aside records the
 * targets in m_targetPool before detachFromTargets and deletion, so evictedTargets still answers
 * once the tree is gone. Editing calls go through requireObject, so an unknown object number
 * throws instead of being skipped.
 */
#include "pdflib/document/pdfobjects.h"

#include <algorithm>
#include <limits>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tokparser.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Start of a slot that was only marked readable (markEvicted) and never set aside, so it has no
// target list in m_targetPool.
constexpr uint32_t kNoTargets = std::numeric_limits<uint32_t>::max();

} // namespace

PdfObjects::~PdfObjects() {
    freeAll();
}

PdfObject* PdfObjects::getObject(int n) const {
    PdfObject* object = loadedObject(n);
    // Only a slot that is empty, marked set aside, and backed by a source goes on to be read.
    if (object || !m_source || !isEvicted(n))
        return object;
    // Reading an object back changes what the table holds, not what it stands for.
    auto& self = const_cast<PdfObjects&>(*this);
    // The mark is dropped before reading. If the read fails, the slot is left empty and unmarked,
    // so later calls return nullptr without trying again.
    self.dropEvicted(n);
    try {
        m_source->reload(self, n);
    } catch (const Ex& e) {
        // A read error is traced and swallowed; the caller just gets nullptr.
        trace("Object %d could not be read again - %s", n, e.message().c_str());
    }
    object = loadedObject(n);
    // The reloaded object rejoins its targets' referrer lists, which detachFromTargets emptied
    // when it was set aside.
    if (object)
        self.rebuildReferrers(n);
    return object;
}

bool PdfObjects::evict(int n) {
    PdfObject* object = loadedObject(n);
    // Streams go through evictStream instead, which also requires that the data is not owned.
    if (!object || object->kind == ObjectKind::Stream)
        return false;
    return setAside(n, *object);
}

bool PdfObjects::evictStream(int n) {
    PdfObject* object = loadedObject(n);
    if (!object || !object->isStream() || static_cast<StreamDict*>(object)->data.ownsData())
        return false;
    return setAside(n, *object);
}

bool PdfObjects::setAside(int n, PdfObject& object) {
    // A changed object exists only in memory, so it is never set aside; the source must also be
    // able to read it again.
    if (object.changed || !object.value || !m_source || !m_source->canReload(n))
        return false;
    const size_t count = object.references.count();
    // Pool positions are uint32_t and the maximum is kNoTargets, so the count and all targets must
    // fit below it.
    if (m_targetPool.size() + count + 1 > std::numeric_limits<uint32_t>::max())
        return false;
    const auto start = static_cast<uint32_t>(m_targetPool.size());
    // A record is the count followed by one target per reference. For example, references to 7 and
    // 12 at pool size 40 append [2, 7, 12] and store start 40.
    m_targetPool.push_back(static_cast<int32_t>(count));
    for (const Tok* ref : object.references)
        m_targetPool.push_back(ref ? ref->intValue : 0);
    // Must run while object.value still exists, because referrers are matched by that value
    // pointer.
    detachFromTargets(object);
    m_objects[static_cast<size_t>(n)] = nullptr;
    delete &object;
    markEvicted(n);
    // Stored after markEvicted, which resets the start to kNoTargets.
    m_targetStart[static_cast<size_t>(n)] = start;
    return true;
}

bool PdfObjects::wasReadBeforeSetAside(int n) const {
    return isEvicted(n) && m_targetStart[static_cast<size_t>(n)] != kNoTargets;
}

std::vector<int32_t> PdfObjects::evictedTargets(int n) const {
    if (!isEvicted(n))
        return {};
    const uint32_t start = m_targetStart[static_cast<size_t>(n)];
    // A start past the pool's end reads as no targets rather than indexing out of range.
    if (start == kNoTargets || start >= m_targetPool.size())
        return {};
    const auto count = static_cast<size_t>(m_targetPool[start]);
    const auto first = m_targetPool.begin() + start + 1;
    return {first, first + static_cast<std::ptrdiff_t>(count)};
}

void PdfObjects::markEvicted(int n) {
    // Slot 0 is never used, so 0 and negative numbers are rejected.
    if (n <= 0)
        VK_THROW("invalid obnum");
    const auto i = static_cast<size_t>(n);
    if (i >= m_objects.count())
        m_objects.set(i, nullptr);
    // The side arrays grow to the whole table length, not just n+1; new slots start unmarked with
    // kNoTargets.
    if (i >= m_evicted.size()) {
        m_evicted.resize(m_objects.count(), 0);
        m_targetStart.resize(m_objects.count(), kNoTargets);
    }
    // The counter counts distinct slots, so marking a slot twice does not inflate hasEvicted.
    if (!m_evicted[i])
        ++m_evictedCount;
    m_evicted[i] = 1;
    m_targetStart[i] = kNoTargets;
}

void PdfObjects::dropEvicted(int n) {
    if (!isEvicted(n))
        return;
    m_evicted[static_cast<size_t>(n)] = 0;
    --m_evictedCount;
}

Tok* PdfObjects::getValue(int n) const {
    const PdfObject* obj = getObject(n);
    return obj ? obj->value.get() : nullptr;
}

Tok* PdfObjects::entry(const Tok* dict, std::string_view key) const {
    Tok* v = dict && dict->type == TokType::Dictionary ? dict->get(key) : nullptr;
    // A null value reads as an absent key.
    if (!v || v->type == TokType::Null)
        return nullptr;
    if (v->type == TokType::Reference) {
        // getValue may read the target back from the source; a missing or null target also reads
        // as absent.
        const Tok* target = getValue(v->intValue);
        if (!target || target->type == TokType::Null)
            return nullptr;
    }
    return v;
}

Tok* PdfObjects::resolvedEntry(const Tok* dict, std::string_view key) const {
    return resolve(entry(dict, key));
}

Tok* PdfObjects::resolve(Tok* value) const {
    return value && value->type == TokType::Reference ? getValue(value->intValue) : value;
}

PdfObject* PdfObjects::requireObject(int n, const char* message) const {
    PdfObject* obj = getObject(n);
    if (!obj)
        VK_THROW(message);
    return obj;
}

void PdfObjects::detachFromTargets(PdfObject& object) {
    if (!object.value)
        return;
    for (const Tok* ref : object.references)
        if (PdfObject* target = loadedObject(ref->intValue); target && target != &object)
            target->removeReferrer(object.value.get());
}

void PdfObjects::setObject(int n, std::unique_ptr<PdfObject> object) {
    if (n < 0)
        VK_THROW("invalid obnum");
    // A slot marked set aside is unmarked, so the new object is never overwritten by a later
    // reload.
    dropEvicted(n);
    if (PdfObject* old = loadedObject(n)) {
        // Nothing may keep pointing at the old value.
        detachFromTargets(*old);
        m_objects[static_cast<size_t>(n)] = nullptr;
        delete old;
    }
    m_objects.set(static_cast<size_t>(n), object.get());
    object.release();
}

std::unique_ptr<PdfObject> PdfObjects::releaseObject(int n) {
    // Only the slot is cleared: the set-aside mark and the referrer lists of the object and its
    // targets are left as they are.
    PdfObject* obj = loadedObject(n);
    if (obj)
        m_objects[static_cast<size_t>(n)] = nullptr;
    return std::unique_ptr<PdfObject>(obj);
}

PdfObject* PdfObjects::newObject() {
    // For example, a table with only slot 0 (count 1) gives 1, and count 10 gives 10; an empty
    // table also gives 1 because slot 0 is never used.
    const int n = count() == 0 ? 1 : count();
    auto obj = std::make_unique<PdfObject>(n, Tok::makeDict(n));
    obj->changed = true;
    PdfObject* raw = obj.get();
    setObject(n, std::move(obj));
    return raw;
}

int PdfObjects::getRefTarget(int n, std::string_view key) const {
    const Tok* v = entry(getValue(n), key);
    return (v && v->type == TokType::Reference) ? v->intValue : 0;
}

std::u16string PdfObjects::getNameText(int n, std::string_view key) const {
    const PdfObject* obj = getObject(n);
    if (!obj || !obj->value)
        VK_THROW("invalid ob num");
    const Tok* v = obj->value->get(key);
    if (v && v->type == TokType::Name && v->hasText())
        return platform::ansiToUtf16(v->text());
    return {};
}

bool PdfObjects::getNumberArray(const Tok* dict, std::string_view key,
                                std::vector<double>& out) const {
    const Tok* v = resolvedEntry(dict, key);
    if (!v || v->type != TokType::Array)
        return false;
    for (int i = 0; i < v->itemCount(); ++i)
        if (const Tok* item = v->getItem(i))
            out.push_back(item->getReal());
    return true;
}

// --- reference bookkeeping ---

void PdfObjects::rebuildReferrers(int n) {
    PdfObject* obj = loadedObject(n);
    // An object without references adds no referrers, and its value's intValue is left untouched.
    if (!obj || obj->references.empty() || !obj->value)
        return;
    // A value that is itself a reference keeps its target number.
    if (obj->value->type != TokType::Reference)
        obj->value->intValue = n;
    for (Tok* ref : obj->references) {
        // The writer's renumbering skips references whose priorObjNum is non-zero as already
        // renumbered.
        ref->priorObjNum = 0;
        // A reference to a missing object is skipped; the others are still indexed.
        if (PdfObject* target = loadedObject(ref->intValue))
            target->addReferrer(obj->value.get());
    }
}

void PdfObjects::reindexAll() {
    for (PdfObject* obj : m_objects)
        if (obj) {
            // Every list is emptied first, so the second pass starts clean even where a reference
            // points to a lower-numbered object.
            obj->clearReferrers();
            obj->references.clear();
        }
    for (int n = 1; n < count(); ++n) {
        PdfObject* obj = loadedObject(n);
        if (!obj || !obj->value)
            continue;
        collectReferences(obj->value.get(), obj->references);
        for (Tok* ref : obj->references) {
            // Each reference is stamped with its owner's number, keeping the table's invariant.
            ref->objNum = n;
            ref->priorObjNum = 0;
        }
        rebuildReferrers(n);
    }
}

void PdfObjects::resetReferrers() {
    for (PdfObject* obj : m_objects)
        if (obj)
            obj->clearReferrers();
    // Unlike reindexAll, each object's `references` list is reused as it stands.
    for (int n = 1; n < count(); ++n)
        if (loadedObject(n))
            rebuildReferrers(n);
}

void PdfObjects::forgetReferrer(int n, Tok* node) {
    if (!node || (node->type != TokType::Reference && node->type != TokType::Dictionary))
        return;
    PdfObject* obj = requireObject(n, "invalid obNum");
    obj->removeReferrer(node);
    // Recurses through the items of the node; other kinds of items end the recursion at the type
    // check.
    for (int i = 0; i < node->itemCount(); ++i)
        forgetReferrer(n, node->getItem(i));
}

void PdfObjects::addReferences(PdfObject& object, Tok* node) {
    collectReferences(node, object.references);
}

// `removed` was detached from object's value: its references leave the object's list, and
// the object stops being a referrer of every target it no longer refers to.
void PdfObjects::unindexValue(PdfObject& object, Tok* removed) {
    TokVector refs(kTokVectorInitialCapacity);
    collectReferences(removed, refs);
    if (refs.empty())
        return;
    std::vector<int> targets;
    auto& list = object.references.items();
    for (Tok* ref : refs) {
        // Only nodes actually in the object's list are removed, and each removed node yields one
        // target, which may repeat.
        auto it = std::find(list.begin(), list.end(), ref);
        if (it == list.end())
            continue;
        list.erase(it);
        targets.push_back(ref->intValue);
    }
    for (int t : targets) {
        const bool stillReferred =
            std::any_of(list.begin(), list.end(), [t](const Tok* r) { return r->intValue == t; });
        if (stillReferred)
            continue;
        if (PdfObject* target = loadedObject(t); target && object.value)
            target->removeReferrer(object.value.get());
    }
}

// --- editing ---

void PdfObjects::setValue(int objNum, Tok* container, std::string_view key, TokPtr node) {
    PdfObject* obj = requireObject(objNum, "invalid obnum");
    // Any old value is unindexed before the new one is added.
    removeKey(objNum, container, key);
    if (node)
        node->setObjNum(objNum);
    Tok* added = container->addKeyValue(Tok::makeName(key, objNum), std::move(node));
    addReferences(*obj, added);
    // Repeated targets are ignored by addReferrer, so rebuilding after adding is safe.
    rebuildReferrers(objNum);
    obj->changed = true;
}

void PdfObjects::setValueOn(int n, std::string_view key, TokPtr node) {
    PdfObject* obj = requireObject(n, "invalid obnum");
    setValue(n, obj->value.get(), key, std::move(node));
}

void PdfObjects::setRefOn(int objNum, Tok* container, std::string_view key, int target) {
    requireObject(objNum, "Invalid object number");
    setValue(objNum, container, key, Tok::makeRef(target, objNum));
}

void PdfObjects::removeKeyAt(int objNum, Tok* dict, int i) {
    if (!dict || dict->type != TokType::Dictionary)
        VK_THROW("Cant remove value from non dictionary");
    // An out-of-range index changes nothing and marks nothing changed.
    if (i < 0 || i >= dict->itemCount())
        return;
    // The removed value is owned here and freed at scope end, after unindexValue has walked it.
    auto [key, value] = dict->removeEntry(i);
    // If the object is unknown, the entry is still removed but no bookkeeping is done.
    if (PdfObject* obj = getObject(objNum)) {
        if (value)
            unindexValue(*obj, value.get());
        obj->changed = true;
    }
}

bool PdfObjects::removeKey(int objNum, Tok* dict, std::string_view key) {
    if (!dict || dict->type != TokType::Dictionary)
        VK_THROW("Cant remove value from non dictionary");
    const int i = dict->findKey(key);
    if (i < 0)
        return false;
    removeKeyAt(objNum, dict, i);
    return true;
}

bool PdfObjects::removeKeyOn(int n, std::string_view key) {
    PdfObject* obj = requireObject(n, "invalid obnum");
    return removeKey(n, obj->value.get(), key);
}

void PdfObjects::appendRefToArray(int n, std::string_view key, int target) {
    PdfObject* obj = requireObject(n, "invalid obnum");
    Tok* dict = obj->value.get();
    Tok* v = entry(dict, key);
    if (!v) {
        auto array = Tok::makeArray(n);
        array->addItem(Tok::makeRef(target, n));
        setValue(n, dict, key, std::move(array));
        return;
    }
    // The object whose value holds the array receives the new reference, its bookkeeping and the
    // changed mark.
    PdfObject* owner = obj;
    Tok* array = nullptr;
    if (v->type == TokType::Reference) {
        PdfObject* referenced = getObject(v->intValue);
        if (referenced && referenced->value && referenced->value->type == TokType::Array) {
            owner = referenced;
            array = referenced->value.get();
        } else {
            // The old reference moves into a new array that takes its place.
            auto wrapper = Tok::makeArray(n);
            array = wrapper.get();
            // The moved node is the same Tok, so obj's `references` still points at it.
            TokPtr old = dict->replaceItem(dict->findKey(key), std::move(wrapper));
            array->addItem(std::move(old));
        }
    } else if (v->type == TokType::Array) {
        array = v;
    } else {
        VK_THROW("expecting array");
    }
    Tok* ref = array->addItem(Tok::makeRef(target, owner->objNum));
    owner->references.add(ref);
    rebuildReferrers(owner->objNum);
    owner->changed = true;
}

void PdfObjects::deleteObject(int n) {
    PdfObject* obj = requireObject(n, "invalid obnum");
    // removeReference also matches by object number, so this probe finds every reference to n
    // whatever its identity.
    const auto probe = Tok::makeRef(n);
    // The loop walks a snapshot of the referrer list.
    const std::vector<Tok*> referrers(obj->referrers().begin(), obj->referrers().end());
    for (const Tok* entry : referrers) {
        PdfObject* referrer = getObject(entry->objNum);
        if (!referrer || referrer->value.get() != entry)
            referrer = getObject(entry->intValue); // the number rebuildReferrers stamped
        if (!referrer)
            VK_THROW("bad reference in page ob");
        // Each call removes one match, so this repeats until a referrer that names n several times
        // names it no more.
        while (referrer->removeReference(probe.get(), referrer->value.get())) {
        }
    }
    // Targets that do not exist have no referrer list to leave.
    detachFromTargets(*obj);
    m_objects[static_cast<size_t>(n)] = nullptr;
    delete obj;
}

void PdfObjects::freeAll() {
    for (PdfObject*& obj : m_objects) {
        delete obj;
        obj = nullptr;
    }
    m_objects.clear();
    // The set-aside records go too, so the table reads as empty; the source pointer is kept.
    m_evicted.clear();
    m_targetStart.clear();
    m_targetPool.clear();
    m_evictedCount = 0;
}

} // namespace pdflib
