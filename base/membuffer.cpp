/*
 * Implements MemBuffer, which either owns a vector of bytes or views bytes held elsewhere, and
 * writeText for any WriteBytes. Each change goes through ownData first, which copies a view into
 * owned storage, so viewed bytes are not written to. m_size is the logical length and m_lastByte
 * caches the final byte for lastByte(), so every method that changes the contents updates both.
 */
#include "base/membuffer.h"

#include <cstring>
#include <new>

namespace pdflib {

// text must end with a NUL; the terminator itself is not written.
bool WriteBytes::writeText(const char* text) {
    return writeBytes(text, static_cast<int64_t>(std::strlen(text)));
}

MemBuffer::MemBuffer(std::vector<uint8_t> bytes)
    : m_storage(std::move(bytes)), m_size(m_storage.size()),
      m_lastByte(m_size ? static_cast<char>(m_storage.back()) : 0) {}

MemBuffer::MemBuffer(MemBuffer&& other) noexcept {
    *this = std::move(other);
}

// other is left as an empty owning buffer.
MemBuffer& MemBuffer::operator=(MemBuffer&& other) noexcept {
    if (this != &other) {
        m_storage = std::move(other.m_storage);
        m_view = other.m_view;
        m_size = other.m_size;
        m_owns = other.m_owns;
        m_lastByte = other.m_lastByte;
        other.m_storage.clear();
        other.m_view = nullptr;
        other.m_size = 0;
        other.m_owns = true;
        other.m_lastByte = 0;
    }
    return *this;
}

MemBuffer MemBuffer::view(const uint8_t* data, size_t size) {
    MemBuffer buffer;
    buffer.m_owns = false;
    buffer.m_view = data;
    buffer.m_size = data ? size : 0;
    // A null pointer gives an empty view whatever size says.
    buffer.m_lastByte = buffer.m_size ? static_cast<char>(data[size - 1]) : 0;
    return buffer;
}

void MemBuffer::ownData() {
    if (m_owns)
        return;
    std::vector<uint8_t> copy(m_view, m_view + m_size);
    m_storage = std::move(copy);
    m_view = nullptr;
    m_owns = true;
}

uint8_t* MemBuffer::mutableData() {
    ownData();
    return m_storage.data();
}

bool MemBuffer::writeBytes(const void* data, int64_t length) {
    if (length <= 0)
        return true;
    const auto n = static_cast<size_t>(length);
    // The source may lie inside this buffer (appending a copy of part of it); growing
    // moves the storage, so remember where it was.
    const auto* src = static_cast<const uint8_t*>(data);
    // The offset is taken before ownData and reserve, either of which can move the bytes. For
    // example, appending bytes 10 to 19 of the buffer itself finds them again at offset 10 in the
    // new storage.
    const uint8_t* base = m_owns ? m_storage.data() : m_view;
    const bool inside = base && src >= base && src < base + m_size;
    const size_t offset = inside ? static_cast<size_t>(src - base) : 0;
    try {
        ownData();
        if (m_size + n > m_storage.capacity())
            m_storage.reserve((m_size + n) * 3 / 2);
        if (inside) {
            src = m_storage.data() + offset;
            m_storage.resize(m_size + n); // within capacity: src stays valid
            std::memmove(m_storage.data() + m_size, src, n);
        } else {
            // Copied straight in: no zero-filling of the new bytes first.
            m_storage.insert(m_storage.end(), src, src + n);
        }
    } catch (const std::bad_alloc&) {
        // On allocation failure the contents are dropped, the size becomes 0, and false reports
        // that nothing was written.
        m_storage = {};
        m_size = 0;
        return false;
    }
    m_size += n;
    m_lastByte = static_cast<char>(m_storage[m_size - 1]);
    return true;
}

void MemBuffer::reset(size_t size) {
    m_storage = {};
    m_storage.reserve(size * 3 / 2);
    m_view = nullptr;
    m_owns = true;
    m_size = 0;
    m_lastByte = 0;
}

void MemBuffer::resize(size_t newSize) {
    ownData();
    m_storage.resize(newSize);
    m_size = newSize;
    m_lastByte = m_size ? static_cast<char>(m_storage[m_size - 1]) : 0;
}

std::vector<uint8_t> MemBuffer::release() {
    ownData();
    std::vector<uint8_t> out = std::move(m_storage);
    out.resize(m_size);
    m_storage = {};
    m_size = 0;
    m_lastByte = 0;
    return out;
}

} // namespace pdflib
