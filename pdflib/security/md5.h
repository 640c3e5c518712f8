// MD5 message digest (RFC 1321), used by the standard security handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pdflib {

class Md5 {
public:
    using Digest = std::array<uint8_t, 16>;

    Md5() { reset(); }

    void reset();
    void update(std::span<const uint8_t> data);
    void update(const void* data, size_t length) {
        update(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
    }
    // Pads, returns the digest and resets for a new message.
    Digest finish();

    static Digest digest(std::span<const uint8_t> data);
    static Digest digest(std::string_view text) { return digest(asBytes(text)); }

private:
    static std::span<const uint8_t> asBytes(std::string_view text) {
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }
    void transform(const uint8_t* block);

    std::array<uint32_t, 4> m_state{};
    uint64_t m_length = 0; // bytes hashed so far
    std::array<uint8_t, 64> m_block{};
    size_t m_used = 0;
};

} // namespace pdflib
