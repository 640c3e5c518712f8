// Vector<T>: the library's growable array, a thin layer over std::vector that keeps
// the library's growth rule: the first insertion reserves the initial capacity, a full
// vector grows by half its capacity, and storing past the end pads with empty slots.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace pdflib {

template <typename T>
class Vector {
public:
    explicit Vector(size_t initialCapacity = 200) : m_initialCapacity(initialCapacity) {}

    size_t count() const { return m_items.size(); }
    size_t capacity() const { return m_items.capacity(); }
    bool empty() const { return m_items.empty(); }

    // Element i, or an empty value when i is out of range.
    T get(size_t i) const { return i < m_items.size() ? m_items[i] : T{}; }
    T& operator[](size_t i) { return m_items[i]; }
    const T& operator[](size_t i) const { return m_items[i]; }

    void add(T value) {
        grow(m_items.size() + 1);
        m_items.push_back(std::move(value));
    }
    void insertAt(size_t i, T value) {
        if (i > m_items.size())
            i = m_items.size();
        grow(m_items.size() + 1);
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
    }
    // Store at index i; an index past the end first pads with empty slots.
    void set(size_t i, T value) {
        if (i >= m_items.size()) {
            grow(i + 1);
            m_items.resize(i + 1);
        }
        m_items[i] = std::move(value);
    }
    // Detach element i, shifting the later ones down; empty value when out of range.
    T remove(size_t i) {
        if (i >= m_items.size())
            return T{};
        T value = std::move(m_items[i]);
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
        return value;
    }
    void clear() { m_items.clear(); }

    auto begin() { return m_items.begin(); }
    auto end() { return m_items.end(); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }
    std::vector<T>& items() { return m_items; }
    const std::vector<T>& items() const { return m_items; }

private:
    void grow(size_t needed) {
        if (needed <= m_items.capacity())
            return;
        size_t cap = m_items.capacity() == 0 ? m_initialCapacity : m_items.capacity();
        if (cap == 0)
            cap = 1;
        while (cap < needed)
            cap += cap / 2 > 0 ? cap / 2 : 1;
        m_items.reserve(cap);
    }

    std::vector<T> m_items;
    size_t m_initialCapacity;
};

} // namespace pdflib
