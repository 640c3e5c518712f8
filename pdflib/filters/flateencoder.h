// FlateEncoder: a byte sink that deflates what it is given (zlib format, default level)
// and passes the compressed bytes on to another sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/writebytes.h"

// zlib's stream state; only flateencoder.cpp sees inside it.
struct z_stream_s;

namespace pdflib {

class FlateEncoder : public WriteBytes {
public:
    // sink: receives the compressed bytes, one chunk of at most chunkSize bytes at a time;
    // not owned and must outlive the encoder. Raises Ex when deflate cannot start.
    FlateEncoder(WriteBytes& sink, size_t chunkSize);
    FlateEncoder(const FlateEncoder&) = delete;
    FlateEncoder& operator=(const FlateEncoder&) = delete;
    // Finishes the stream when finish() was not called (errors are not raised here).
    ~FlateEncoder() override;

    // Compresses length bytes; raises Ex when deflate fails. Returns true.
    bool writeBytes(const void* data, int64_t length) override;
    // Not offered by this sink: both raise Ex "unsupported func".
    char lastByte() const override;
    int64_t size() const override;

    // Flushes the rest of the stream (with its checksum) to the sink; later calls do
    // nothing. Raises Ex when deflate fails.
    void finish();

private:
    void flushChunk();

    struct StreamDeleter {
        void operator()(z_stream_s* s) const;
    };

    WriteBytes& m_sink;
    std::unique_ptr<z_stream_s, StreamDeleter> m_stream;
    size_t m_chunkSize;
    std::vector<uint8_t> m_chunk;
    bool m_finished = false;
};

} // namespace pdflib
