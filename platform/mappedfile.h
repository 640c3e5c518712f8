// A file's bytes mapped into memory instead of read into it: no copy, no zero-filled pages to
// fault in, and the pages are those the kernel already caches for the file.
//
// A mapping has one hazard a read does not: when another program shortens the file
// meanwhile, touching a page past its new end raises SIGBUS, which would kill the process.
// Here such pages are replaced by zero pages instead, and the mapping remembers that it lost
// pages; whoever used the bytes asks lostPages() before trusting what it made of them.
// Writes to the mapped bytes stay in this process (a private mapping).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the first length bytes of the open file fd (length > 0; the descriptor may be
    // closed afterwards). Empty (and errno set) when the system cannot map it or too many
    // mappings are watched already; the caller then reads the file instead.
    static MappedFile map(int fd, size_t length);

    explicit operator bool() const { return m_data != nullptr; }
    uint8_t* data() const { return m_data; }
    size_t size() const { return m_length; }
    // Whether pages vanished under the mapping (the file shrank) and read as zeros.
    bool lostPages() const;

private:
    void release();

    uint8_t* m_data = nullptr;
    size_t m_length = 0;
    int m_slot = -1;
};

} // namespace platform
