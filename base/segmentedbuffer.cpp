/*
 * Implements SegmentedBuffer, an output buffer kept as an ordered list of pieces instead of one
 * block. A write of at least kMinimumReference bytes lying wholly inside the stable region at
 * m_stable is recorded by reference without copying. Other writes are copied into chunks of at
 * least kChunkSize bytes. pieceAt, pieces and read map byte offsets back to pieces, and patch
 * overwrites bytes already written, but only in copied pieces.
 */
#include "base/segmentedbuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ex.h"

namespace pdflib {

namespace {

// Copied bytes go into chunks of at least this size (a large write gets a chunk of its own).
constexpr size_t kChunkSize = 1 << 20;

} // namespace

SegmentedBuffer::~SegmentedBuffer() = default;

bool SegmentedBuffer::writeBytes(const void* data, int64_t length) {
    if (length <= 0)
        return true;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto n = static_cast<size_t>(length);
    // The bounds are checked so that no pointer or size sum can overflow: the start must lie in
    // the region, and its offset plus n must not pass the region's end.
    const bool stable = m_stable && n >= kMinimumReference && bytes >= m_stable &&
                        bytes <= m_stable + m_stableSize && n <= m_stableSize &&
                        static_cast<size_t>(bytes - m_stable) <= m_stableSize - n;
    try {
        if (stable) {
            m_pieces.push_back({m_size, bytes, n, false});
        } else if (!copyIn(bytes, n)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_size += n;
    m_last = static_cast<char>(bytes[n - 1]);
    return true;
}

bool SegmentedBuffer::copyIn(const uint8_t* data, size_t length) {
    size_t at = m_size;
    while (length > 0) {
        if (m_chunkUsed == m_chunkCapacity) {
            // A write bigger than a chunk gets one chunk of exactly its size.
            const size_t capacity = std::max(kChunkSize, length);
            m_chunks.push_back(std::make_unique_for_overwrite<uint8_t[]>(capacity));
            m_chunkUsed = 0;
            m_chunkCapacity = capacity;
        }
        uint8_t* target = m_chunks.back().get() + m_chunkUsed;
        const size_t n = std::min(length, m_chunkCapacity - m_chunkUsed);
        std::memcpy(target, data, n);
        // Bytes that follow the last piece in the same chunk lengthen it.
        Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
        // This merging makes consecutive small writes one piece instead of many.
        if (last && last->owned && last->data + last->length == target)
            last->length += n;
        else
            m_pieces.push_back({at, target, n, true});
        m_chunkUsed += n;
        at += n;
        data += n;
        length -= n;
    }
    return true;
}

size_t SegmentedBuffer::pieceAt(size_t offset) const {
    // The first piece starting after offset, minus one, is the piece that holds it: starts 0, 100
    // and 250 with offset 120 give index 1.
    auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), offset,
                               [](size_t value, const Piece& p) { return value < p.start; });
    return static_cast<size_t>(it - m_pieces.begin()) - 1;
}

std::string SegmentedBuffer::read(size_t offset, size_t length) const {
    std::string out;
    if (offset >= m_size)
        return out;
    length = std::min(length, m_size - offset);
    out.reserve(length);
    for (const auto& piece : pieces(offset, length))
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return out;
}

std::vector<std::span<const uint8_t>> SegmentedBuffer::pieces(size_t offset, size_t length) const {
    if (offset > m_size || length > m_size - offset)
        VK_THROWF("range %zu+%zu lies outside the %zu bytes written", offset, length, m_size);
    std::vector<std::span<const uint8_t>> out;
    if (length == 0)
        return out;
    // For example, with pieces at 0, 100 and 250, offset 120 and length 200 take 130 bytes from
    // piece 1 after skipping 20, then 70 from piece 2.
    for (size_t i = pieceAt(offset); length > 0 && i < m_pieces.size(); ++i) {
        const Piece& p = m_pieces[i];
        const size_t skip = offset > p.start ? offset - p.start : 0;
        const size_t n = std::min(length, p.length - skip);
        out.emplace_back(p.data + skip, n);
        length -= n;
        offset += n;
    }
    return out;
}

void SegmentedBuffer::patch(size_t offset, const void* data, size_t length) {
    const auto parts = pieces(offset, length);
    size_t at = offset;
    for (const auto& part : parts) {
        // All pieces are checked before any byte changes, so a refused patch leaves the buffer as
        // it was.
        if (!m_pieces[pieceAt(at)].owned)
            VK_THROW("cannot change bytes the output only refers to");
        at += part.size();
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (const auto& part : parts) {
        // Owned pieces point into this buffer's own chunks.
        std::memcpy(const_cast<uint8_t*>(part.data()), bytes, part.size());
        bytes += part.size();
    }
    // bytes now points just past the data, so bytes[-1] is its last byte, which becomes the
    // buffer's last byte when the patch reaches the end.
    if (length > 0 && offset + length == m_size)
        m_last = static_cast<char>(bytes[-1]);
}

} // namespace pdflib
