// SegmentedBuffer: a byte sink kept as a list of pieces instead of one contiguous block: bytes
// it copied into chunks of its own, and long runs it only refers to because they lie in memory
// that outlives it (the loaded file image, whose streams a rewrite passes through unchanged).
// A document of 100 MB of images is then neither copied nor held twice; the pieces are hashed
// and written to the file as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/writebytes.h"

namespace pdflib {

class SegmentedBuffer : public WriteBytes {
public:
    // Writes of at least this many bytes from the stable range are referred to, not copied.
    static constexpr size_t kMinimumReference = 64 * 1024;

    SegmentedBuffer() = default;
    SegmentedBuffer(const SegmentedBuffer&) = delete;
    SegmentedBuffer& operator=(const SegmentedBuffer&) = delete;
    ~SegmentedBuffer() override;

    // Bytes in [data, data + size) stay valid and unchanged for as long as this buffer is
    // used: long writes from there are kept as references.
    void setStableRange(const uint8_t* data, size_t size) {
        m_stable = data;
        m_stableSize = data ? size : 0;
    }

    bool writeBytes(const void* data, int64_t length) override;
    char lastByte() const override { return m_last; }
    int64_t size() const override { return static_cast<int64_t>(m_size); }

    // A copy of [offset, offset + length), cut at the end of the buffer.
    std::string read(size_t offset, size_t length) const;
    // The pieces of [offset, offset + length), in order. Raises Ex when the range does not lie
    // inside the buffer.
    std::vector<std::span<const uint8_t>> pieces(size_t offset, size_t length) const;
    // Overwrite `length` bytes at `offset`. They must be bytes this buffer copied (raises Ex
    // otherwise, changing nothing).
    void patch(size_t offset, const void* data, size_t length);

private:
    struct Piece {
        size_t start; // offset in the buffer
        const uint8_t* data;
        size_t length;
        bool owned;
    };
    // Index of the piece holding byte `offset` (offset < m_size).
    size_t pieceAt(size_t offset) const;
    bool copyIn(const uint8_t* data, size_t length);

    std::vector<std::unique_ptr<uint8_t[]>> m_chunks;
    size_t m_chunkUsed = 0;
    size_t m_chunkCapacity = 0;
    std::vector<Piece> m_pieces;
    size_t m_size = 0;
    char m_last = 0;
    const uint8_t* m_stable = nullptr;
    size_t m_stableSize = 0;
};

} // namespace pdflib
