// PdfObjects: the document's table of indirect objects, indexed by object number (slot 0 is
// never used). It owns its objects. Every edit that must reach the saved file goes through
// it: it keeps each object's `references` (reference nodes inside its value) and
// `referrers` (values of the objects that refer to it) current and marks what it touches
// `changed`.
//
// Objects read on demand: an unchanged plain object can be set aside (evict) and is read
// again from its source the next time getObject asks for it, so that a large document is
// not held in memory as value trees all at once. loadedObject never reads anything. Referrer
// lists cover the objects loaded at the time they were built.
//
// Invariants kept by the editing operations: the value of an object n that holds references
// has intValue n; every reference node inside object n has objNum n and is in n's
// `references`; for every reference from a to b, a's value is in b's `referrers`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/vector.h"
#include "pdflib/document/pdfobject.h"

namespace pdflib {

inline constexpr size_t kObjectTableInitialCapacity = 200;

class PdfObjects;

// Where a table reads the objects it set aside.
class ObjectSource {
public:
    virtual ~ObjectSource() = default;
    // Put object n back into slot n of `table`; leave the slot empty when it cannot be read.
    virtual void reload(PdfObjects& table, int n) = 0;
    // Whether object n can be read again at all (only such an object is set aside).
    virtual bool canReload(int n) const {
        (void)n;
        return true;
    }
};

class PdfObjects {
public:
    PdfObjects() = default;
    virtual ~PdfObjects();
    PdfObjects(const PdfObjects&) = delete;
    PdfObjects& operator=(const PdfObjects&) = delete;

    // Table length (highest object number + 1, or 0 when empty).
    int count() const { return static_cast<int>(m_objects.count()); }

    // --- lookup ---
    // Object n, read again from the source when it was set aside.
    PdfObject* getObject(int n) const;
    Tok* getValue(int n) const;
    // The one way to read a dictionary entry. The value of `key` in `dict` as written (a
    // reference stays a reference), or nullptr when `dict` is no dictionary, the key is
    // absent, its value is null, or it is a reference to an object that is missing or whose
    // value is null: each of these reads as an absent key.
    Tok* entry(const Tok* dict, std::string_view key) const;
    // The same, with a reference followed to its object's value.
    Tok* resolvedEntry(const Tok* dict, std::string_view key) const;
    // A value with a reference followed to its object's value (nullptr stays nullptr).
    Tok* resolve(Tok* value) const;
    // Object n when it is in memory now (nothing is read).
    PdfObject* loadedObject(int n) const {
        return n < 0 ? nullptr : m_objects.get(static_cast<size_t>(n));
    }

    // --- objects set aside ---
    void setSource(ObjectSource* source) { m_source = source; }
    const ObjectSource* source() const { return m_source; }
    // Set aside object n when it is an unchanged plain object or page (not a stream) that the
    // source can read again: its value tree is freed, the targets of its references are
    // kept. Returns whether it was.
    bool evict(int n);
    // The same for an unchanged stream object whose data is a view of bytes it does not own
    // (the file image it is read again from). The caller decides which streams may go (the
    // document knows whether the source gives the same stream back).
    bool evictStream(int n);
    bool isEvicted(int n) const {
        return n >= 0 && static_cast<size_t>(n) < m_evicted.size() &&
               m_evicted[static_cast<size_t>(n)];
    }
    bool hasEvicted() const { return m_evictedCount > 0; }
    // Object n was read and then set aside (evict), not only marked readable (markEvicted).
    bool wasReadBeforeSetAside(int n) const;
    // The targets of the references of set-aside object n, in the order of its `references`.
    std::vector<int32_t> evictedTargets(int n) const;
    // Slot n (grown as needed) holds an object its source can read.
    void markEvicted(int n);
    // Forget that object n can be read again (another table takes it over).
    void dropEvicted(int n);
    // Store `object` in slot n (growing the table with empty slots), destroying what was
    // there. Its references are not indexed here (rebuildReferrers or reindexAll do that).
    void setObject(int n, std::unique_ptr<PdfObject> object);
    // Take object n out of the table, leaving the slot empty.
    std::unique_ptr<PdfObject> releaseObject(int n);
    // A new changed plain object numbered with the table length (1 when empty) whose value
    // is an empty dictionary.
    PdfObject* newObject();
    // The target of `key` in object n's value when it is a reference to an object that is
    // there (see entry), else 0.
    int getRefTarget(int n, std::string_view key) const;
    // The name under `key` in object n (with its "/"), as wide text; "" when not a name.
    std::u16string getNameText(int n, std::string_view key) const;
    // The numbers of the array under `key` in `dict` (followed through a reference); false
    // when the entry is absent (see entry) or no array.
    bool getNumberArray(const Tok* dict, std::string_view key, std::vector<double>& out) const;

    // --- reference bookkeeping ---
    // Object n's value gets intValue n and is added to the referrers of every target of
    // its references (targets that do not exist are skipped); priorObjNum is reset.
    void rebuildReferrers(int n);
    // Recollect every object's references from its value tree and rebuild all referrers.
    void reindexAll();
    // Empty every referrers list, then rebuildReferrers for every object.
    void resetReferrers();
    // Remove `node` (a reference or a dictionary) and, recursively, its elements from object
    // n's referrers.
    void forgetReferrer(int n, Tok* node);

    // --- editing (each marks the edited object changed) ---
    // Replace `key` in `container` (inside object objNum) by `node`.
    void setValue(int objNum, Tok* container, std::string_view key, TokPtr node);
    void setValueOn(int n, std::string_view key, TokPtr node);
    void setRefOn(int objNum, Tok* container, std::string_view key, int target);
    // Remove entry i of `dict` (inside object objNum), unindexing the references it held.
    void removeKeyAt(int objNum, Tok* dict, int i);
    // Remove the first entry `key`; false (and nothing marked) when there is none.
    bool removeKey(int objNum, Tok* dict, std::string_view key);
    bool removeKeyOn(int n, std::string_view key);
    // Append a reference to `target` to the array under `key` in object n (/Annots,
    // /Fields): an absent entry (see entry: null counts as absent) gets a new array; a
    // reference to an array object appends inside that object; a reference to anything else
    // becomes an array holding it.
    void appendRefToArray(int n, std::string_view key, int target);
    // Remove every reference to object n from its referrers, unindex its own references,
    // then destroy it.
    void deleteObject(int n);
    // Destroy every object and empty the table.
    void freeAll();

private:
    PdfObject* requireObject(int n, const char* message) const;
    bool setAside(int n, PdfObject& object);
    void addReferences(PdfObject& object, Tok* node);
    void unindexValue(PdfObject& object, Tok* removed);
    void detachFromTargets(PdfObject& object);

    Vector<PdfObject*> m_objects{kObjectTableInitialCapacity};
    ObjectSource* m_source = nullptr;
    std::vector<uint8_t> m_evicted;
    // Targets of set-aside objects: slot n's list starts at m_targetStart[n] in m_targetPool
    // as a count followed by the numbers (a list read back is left behind unused).
    std::vector<uint32_t> m_targetStart;
    std::vector<int32_t> m_targetPool;
    int m_evictedCount = 0;
};

} // namespace pdflib
