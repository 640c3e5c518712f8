/*
 * Deflates written bytes into a fixed chunk buffer and forwards each full chunk to the sink;
 * finish drains the remaining compressed output and ends the zlib stream. Between calls the
 * stream's output always points at the start of the free part of m_chunk, reset by flushChunk
 * after each forward. Once finished, writes are ignored and the destructor does nothing more.
 */
#include "pdflib/filters/flateencoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/ex.h"

namespace pdflib {

void FlateEncoder::StreamDeleter::operator()(z_stream* s) const {
    deflateEnd(s); // harmless on a stream already ended
    delete s;
}

FlateEncoder::FlateEncoder(WriteBytes& sink, size_t chunkSize)
    : m_sink(sink), m_stream(new z_stream{}),
      m_chunkSize(std::clamp<size_t>(chunkSize, 64, UINT_MAX)), m_chunk(m_chunkSize) {
    m_stream->next_out = m_chunk.data();
    m_stream->avail_out = static_cast<uInt>(m_chunkSize);
    if (deflateInit(m_stream.get(), Z_DEFAULT_COMPRESSION) != Z_OK) {
        m_finished = true;
        VK_THROW("pdfCompressInit - deflateInit failed");
    }
}

FlateEncoder::~FlateEncoder() {
    if (!m_finished) {
        try {
            finish();
        } catch (const Ex&) {
            // A destructor must not raise; the sink simply keeps what it got.
        }
    }
}

char FlateEncoder::lastByte() const {
    VK_THROW("unsupported func");
}

int64_t FlateEncoder::size() const {
    VK_THROW("unsupported func");
}

void FlateEncoder::flushChunk() {
    const size_t produced = m_chunkSize - m_stream->avail_out;
    if (produced > 0 && !m_sink.writeBytes(m_chunk.data(), static_cast<int64_t>(produced)))
        VK_THROW("FlateEncoder - the target refused the compressed bytes");
    m_stream->next_out = m_chunk.data();
    m_stream->avail_out = static_cast<uInt>(m_chunkSize);
}

bool FlateEncoder::writeBytes(const void* data, int64_t length) {
    if (length <= 0 || m_finished)
        return true;
    const auto* bytes = static_cast<const Bytef*>(data);
    auto left = static_cast<uint64_t>(length);
    while (left > 0) {
        // Input longer than UINT_MAX is fed in steps, because avail_in is a uInt.
        const auto step = static_cast<uInt>(std::min<uint64_t>(left, UINT_MAX));
        m_stream->next_in = const_cast<Bytef*>(bytes);
        m_stream->avail_in = step;
        while (m_stream->avail_in > 0) {
            if (deflate(m_stream.get(), Z_NO_FLUSH) != Z_OK)
                VK_THROW("FlateEncoder::writeBytes - deflate failed ");
            // A full chunk is forwarded and reset before deflate runs again, so deflate always has
            // output room while input remains.
            if (m_stream->avail_out == 0)
                flushChunk();
        }
        bytes += step;
        left -= step;
    }
    return true;
}

void FlateEncoder::finish() {
    if (m_finished)
        return;
    // Set first, so a failure below is not retried by later calls or by the destructor.
    m_finished = true;
    m_stream->next_in = nullptr;
    m_stream->avail_in = 0;
    for (;;) {
        const int rc = deflate(m_stream.get(), Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            VK_THROW("deflateEnd failed ");
        // Each Z_FINISH pass fills at most one chunk; Z_OK means more output remains, so the loop
        // forwards the chunk and repeats until Z_STREAM_END.
        flushChunk();
        if (rc == Z_STREAM_END)
            break;
    }
    if (deflateEnd(m_stream.get()) != Z_OK)
        VK_THROW("deflateEnd failed ");
}

} // namespace pdflib
