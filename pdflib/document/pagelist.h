// PageList: a document's pages in order, kept as object numbers. A page that the table set
// aside is read again when it is asked for, so a document of many pages is not held whole
// for its page list. The table is named through its owner's pointer: a rewrite replaces the
// table and the list follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace pdflib {

class PageDict;
class PdfObjects;

class PageList {
public:
    explicit PageList(const std::unique_ptr<PdfObjects>& table) : m_table(table) {}
    PageList(const PageList&) = delete;
    PageList& operator=(const PageList&) = delete;

    size_t count() const { return m_numbers.size(); }
    bool empty() const { return m_numbers.empty(); }
    // Page i (read back when it was set aside), or nullptr when i is out of range or the
    // object is no longer a page.
    PageDict* get(size_t i) const;
    PageDict* operator[](size_t i) const { return get(i); }
    // The object number of page i, without reading it.
    int32_t objNum(size_t i) const { return m_numbers[i]; }
    void add(const PageDict* page);
    void addNumber(int32_t n) { m_numbers.push_back(n); }
    void clear() { m_numbers.clear(); }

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
    Iterator end() const { return {*this, m_numbers.size()}; }

private:
    const std::unique_ptr<PdfObjects>& m_table;
    std::vector<int32_t> m_numbers;
};

} // namespace pdflib
