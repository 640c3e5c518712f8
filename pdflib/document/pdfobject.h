// PdfObject: one indirect object of a document (its number, its value tree, its change mark
// and its two reference lists), and the base of the page and stream objects.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "pdflib/syntax/tok.h"

namespace pdflib {

class TokWriter;

enum class ObjectKind : int32_t { Plain = 0, Page = 1, Stream = 2 };

class PdfObject {
public:
    PdfObject(int objNum, TokPtr value, ObjectKind kind = ObjectKind::Plain);
    virtual ~PdfObject();
    PdfObject(const PdfObject&) = delete;
    PdfObject& operator=(const PdfObject&) = delete;

    // Serialise the value (stream objects add their data).
    virtual void write(TokWriter& writer);

    // Add the top-level value of an object that refers to this one, unless that node or
    // one carrying the same object number (intValue) is listed already, or its intValue is
    // not positive.
    void addReferrer(Tok* node);
    // Remove `node` from the referrers (by identity, else the first listed reference with the
    // same intValue). Returns whether one was removed.
    bool removeReferrer(const Tok* node);
    // Remove every referrer whose intValue is objNum; returns whether any was removed.
    bool removeReferrerNumber(int objNum);
    void clearReferrers();
    const TokVector& referrers() const { return m_referrers; }

    // Search `container` (default: value) depth-first for the node `ref` or for a reference
    // to the same object number; remove the first found from its array, or its entry from
    // its dictionary, destroy it, drop it from `references`, mark the object changed and
    // return true. `ref` itself may be a node outside this object.
    bool removeReference(const Tok* ref, Tok* container = nullptr);

    bool isPage() const { return kind == ObjectKind::Page; }
    bool isStream() const { return kind == ObjectKind::Stream; }

    ObjectKind kind;
    // The reference nodes inside `value` (not owning).
    TokVector references{kTokVectorInitialCapacity};
    int32_t objNum;
    TokPtr value;
    // Set once the object was edited or created; the writer writes changed objects.
    bool changed = false;

private:
    void rebuildReferrerIndex();

    // Top-level values of the objects that refer to this one (not owning).
    TokVector m_referrers{kTokVectorInitialCapacity};
    // Object numbers in m_referrers, kept once the list is long (fast duplicate test).
    std::unique_ptr<std::unordered_set<int32_t>> m_referrerIndex;
};

} // namespace pdflib
