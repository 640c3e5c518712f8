// WriteBytes: the abstract byte sink that serialisers write into.
#pragma once

#include <cstdint>

namespace pdflib {

class WriteBytes {
public:
    virtual ~WriteBytes() = default;
    // Append length bytes; a length of 0 or less succeeds without change.
    virtual bool writeBytes(const void* data, int64_t length) = 0;
    // The last byte appended (0 before the first).
    virtual char lastByte() const = 0;
    // Bytes written so far.
    virtual int64_t size() const = 0;

    bool writeText(const char* text);
};

} // namespace pdflib
