/*
 * Holds a PdfObject's value tree and its referrers, the reference tokens elsewhere that point at
 * it, and removes a matching reference from inside the value. Referrers are kept unique both by
 * node and by object number. Once the list reaches 16 entries, a hash set of their numbers is
 * built so addReferrer can check for duplicates without scanning, and each add or remove updates
 * that set along with the list.
 */
#include "pdflib/document/pdfobject.h"

#include <vector>

#include "pdflib/syntax/tokwriter.h"

namespace pdflib {

namespace {

constexpr size_t kReferrerIndexThreshold = 16;

// A node matches if it is the same token, or if both are references with the same object number.
bool matchesRef(const Tok* node, const Tok* ref) {
    return node == ref || (node->type == TokType::Reference && ref->type == TokType::Reference &&
                           node->intValue == ref->intValue);
}

} // namespace

PdfObject::PdfObject(int number, TokPtr v, ObjectKind k)
    : kind(k), objNum(number), value(std::move(v)) {}

PdfObject::~PdfObject() = default;

void PdfObject::write(TokWriter& writer) {
    writer.write(value.get());
}

// Below the threshold the set is dropped and lookups scan the list; at or above it, the set is
// rebuilt from the whole list.
void PdfObject::rebuildReferrerIndex() {
    if (m_referrers.count() < kReferrerIndexThreshold) {
        m_referrerIndex.reset();
        return;
    }
    m_referrerIndex = std::make_unique<std::unordered_set<int32_t>>();
    for (const Tok* t : m_referrers)
        m_referrerIndex->insert(t->intValue);
}

void PdfObject::addReferrer(Tok* node) {
    // Null nodes and nodes numbered 0 or below are ignored.
    if (!node || node->intValue <= 0)
        return;
    if (m_referrerIndex) {
        // A node listed already carries a listed number.
        if (m_referrerIndex->count(node->intValue))
            return;
    } else {
        for (const Tok* t : m_referrers)
            if (t == node || t->intValue == node->intValue)
                return;
    }
    m_referrers.add(node);
    if (m_referrerIndex)
        m_referrerIndex->insert(node->intValue);
    else if (m_referrers.count() >= kReferrerIndexThreshold)
        rebuildReferrerIndex();
}

// Looks first for the node itself, then for any reference with the same number, so a different
// token for the same object still removes the listed one.
bool PdfObject::removeReferrer(const Tok* node) {
    if (!node)
        return false;
    size_t found = m_referrers.count();
    for (size_t i = 0; i < m_referrers.count(); ++i)
        if (m_referrers[i] == node) {
            found = i;
            break;
        }
    if (found == m_referrers.count())
        for (size_t i = 0; i < m_referrers.count(); ++i) {
            const Tok* t = m_referrers[i];
            if (t->type == TokType::Reference && t->intValue == node->intValue) {
                found = i;
                break;
            }
        }
    if (found == m_referrers.count())
        return false;
    const int32_t number = m_referrers[found]->intValue;
    m_referrers.remove(found);
    // Listed numbers are unique, so the number leaves the index with its node.
    if (m_referrerIndex)
        m_referrerIndex->erase(number);
    return true;
}

// Removes every listed node with this number; i is not advanced after an erase, so the item that
// moves into that slot is checked too.
bool PdfObject::removeReferrerNumber(int number) {
    bool removed = false;
    auto& list = m_referrers.items();
    for (size_t i = 0; i < list.size();) {
        if (list[i]->intValue == number) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        } else {
            ++i;
        }
    }
    if (removed && m_referrerIndex)
        m_referrerIndex->erase(number);
    return removed;
}

void PdfObject::clearReferrers() {
    m_referrers.clear();
    m_referrerIndex.reset();
}

// Searches container (the object's value by default) and removes only the first match. For a
// dictionary, the key at the same index is deleted as well. The removed item is also taken out of
// references if it is listed there, then freed, and the object is marked changed. Returns false
// when nothing matches.
bool PdfObject::removeReference(const Tok* ref, Tok* container) {
    if (!ref)
        return false;
    if (!container)
        container = value.get();
    if (!container)
        return false;
    // Depth-first in element order, iterative (no recursion on the value tree).
    struct Frame {
        Tok* node;
        int next;
    };
    std::vector<Frame> pending{{container, 0}};
    while (!pending.empty()) {
        Frame& frame = pending.back();
        Tok* node = frame.node;
        const bool isDict = node->type == TokType::Dictionary;
        if ((node->type != TokType::Array && !isDict) || frame.next >= node->itemCount()) {
            pending.pop_back();
            continue;
        }
        // The frame's index moves on before any child is pushed, so the parent resumes at its next
        // item.
        const int i = frame.next++;
        Tok* item = node->getItem(i);
        if (!item)
            continue;
        if (matchesRef(item, ref)) {
            Tok* removed = node->items()->remove(static_cast<size_t>(i));
            if (isDict && node->keys())
                delete node->keys()->remove(static_cast<size_t>(i));
            auto& refs = references.items();
            for (size_t k = 0; k < refs.size(); ++k)
                if (refs[k] == removed) {
                    references.remove(k);
                    break;
                }
            delete removed;
            changed = true;
            return true;
        }
        if (item->type == TokType::Array || item->type == TokType::Dictionary)
            pending.push_back({item, 0});
    }
    return false;
}

} // namespace pdflib
