// MemBuffer: a growable byte buffer, or a non-owning view of someone else's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/writebytes.h"

namespace pdflib {

class MemBuffer : public WriteBytes {
public:
    MemBuffer() = default;
    explicit MemBuffer(std::vector<uint8_t> bytes);
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    MemBuffer(MemBuffer&&) noexcept;
    MemBuffer& operator=(MemBuffer&&) noexcept;
    ~MemBuffer() override = default;

    // A view of bytes owned elsewhere; they must outlive the view (or until ownData()).
    static MemBuffer view(const uint8_t* data, size_t size);
    static MemBuffer view(std::span<const uint8_t> bytes) {
        return view(bytes.data(), bytes.size());
    }

    // Appending to a view first copies the viewed bytes into storage of its own.
    bool writeBytes(const void* data, int64_t length) override;
    char lastByte() const override { return m_lastByte; }
    int64_t size() const override { return static_cast<int64_t>(m_size); }

    bool writeText(std::string_view text) {
        return writeBytes(text.data(), static_cast<int64_t>(text.size()));
    }

    bool ownsData() const { return m_owns; }
    const uint8_t* data() const { return m_owns ? m_storage.data() : m_view; }
    // Writable bytes; a view is copied into owned storage first.
    uint8_t* mutableData();
    std::span<const uint8_t> bytes() const { return {data(), m_size}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data()), m_size}; }
    size_t capacity() const { return m_owns ? m_storage.capacity() : m_size; }

    // Drop the contents and reserve size * 3 / 2 bytes.
    void reset(size_t size);
    // Shrink (or zero-extend) to newSize bytes.
    void resize(size_t newSize);
    // Turn a view into owned storage (no-op when already owning).
    void ownData();
    // Hand over the owned bytes (a view is copied); the buffer is left empty.
    std::vector<uint8_t> release();

private:
    std::vector<uint8_t> m_storage;
    const uint8_t* m_view = nullptr;
    size_t m_size = 0;
    bool m_owns = true;
    char m_lastByte = 0;
};

} // namespace pdflib
