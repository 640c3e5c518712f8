// PageList: a document's pages in order, kept as object numbers. A page that the table set
// aside is read again when it is asked for, so a document of many pages is not held whole
// for its page list. The table is named through its owner's pointer: a rewrite replaces the
// table and the list follows.
//
// A document read on demand starts with the list not collected (setTree): a page asked for
// by its place is found by descending the page tree from its root, reading only the nodes on
// the way down and the kids before the one taken (get, objNum, numbered, last, empty). A
// subtree passed over is counted page by page, so a /Count that lies never puts another page
// at the place asked for. Whatever needs the whole list (count, iteration) has the owner
// collect it first, with the full walk of the tree. What the descent cannot settle as the
// full walk would (an object met twice, a node or page that does not name the node above as
// its /Parent, a node or page the full walk would mend, a node whose count disagrees with its
// kids, a tree deeper than any real one) makes it collect the list whole instead. The last
// page is the last of the tree's leaves; the one case where the full walk differs is a page
// listed a second time in another node before (the walk lists it at its first place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace pdflib {

class PageDict;
class PdfObject;
class PdfObjects;

class PageList {
public:
    explicit PageList(const std::unique_ptr<PdfObjects>& table) : m_table(table) {}
    PageList(const PageList&) = delete;
    PageList& operator=(const PageList&) = delete;

    // What the owner does for a list set up by setTree: `collect` fills the list with the
    // full walk of the tree (add, addNumber; it may raise Ex); `prepare` readies a page the
    // descent found (its inherited attributes, its boxes) before it is handed out.
    struct Owner {
        std::function<void()> collect;
        std::function<void(PageDict&)> prepare;
    };
    // The list of the tree under node `root`, not collected yet (see above).
    void setTree(int32_t root, Owner owner);
    // Whether the list is still found by descent (setTree, and nothing needed it whole yet).
    bool isCollected() const { return !m_lazy; }

    // The number of pages (collects the list).
    size_t count() const;
    bool empty() const;
    // Page i (read back when it was set aside), or nullptr when i is out of range or the
    // object is no longer a page.
    PageDict* get(size_t i) const;
    PageDict* operator[](size_t i) const { return get(i); }
    // The object number of page i, without reading it (0 when i is out of range).
    int32_t objNum(size_t i) const;
    // Page `page` counted from 1; -1, or a number past the last page, is the last page, 0 and
    // other numbers below 1 the first. nullptr when the document has no page.
    PageDict* numbered(int page) const;
    // The last page, or nullptr when there is none.
    PageDict* last() const;
    // Object n when it is one of the pages, without its place: a list not collected yet
    // follows its /Parent chain up to the root, each node listing the one below among its
    // kids. nullptr when it is no page of the list.
    PageDict* member(int32_t n) const;
    void add(const PageDict* page);
    void addNumber(int32_t n) { m_numbers.push_back(n); }
    // Empty and collected.
    void clear();

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = PageDict*;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = PageDict*;
        Iterator(const PageList& list, size_t i) : m_list(&list), m_i(i) {}
        PageDict* operator*() const { return m_list->get(m_i); }
        Iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator==(const Iterator& other) const { return m_i == other.m_i; }
        bool operator!=(const Iterator& other) const { return m_i != other.m_i; }

    private:
        const PageList* m_list;
        size_t m_i;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, count()}; }

private:
    // What a descent found: the page's object number, no such page (the tree holds fewer),
    // or a tree the descent cannot trust (collect it whole).
    enum class Outcome { Page, PastEnd, Unsure };
    Outcome descend(size_t index, int32_t& number) const;
    Outcome descendToLast(int32_t& number) const;
    bool foundBefore(size_t key, int32_t& number) const;
    int32_t takeFound(size_t key, PdfObject& object, int32_t n) const;
    // The page of a number the descent found, prepared; nullptr when it is no page.
    PageDict* readFound(int32_t number) const;
    PageDict* read(int32_t number) const;
    void collect() const;

    const std::unique_ptr<PdfObjects>& m_table;
    mutable std::vector<int32_t> m_numbers;
    // Not collected yet: the tree's root, the owner's walk, and the pages found so far by
    // their place (the last page under kLastPage).
    mutable bool m_lazy = false;
    int32_t m_root = 0;
    Owner m_owner;
    mutable std::vector<std::pair<size_t, int32_t>> m_found;
};

} // namespace pdflib
