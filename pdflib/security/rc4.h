// RC4 stream cipher: key schedule and keystream, applied to data in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pdflib {

class Rc4 {
public:
    // Keys of 1 to 256 bytes; an empty key is treated as a single zero byte.
    explicit Rc4(std::span<const uint8_t> key);

    // XOR the next data.size() keystream bytes into data. Successive calls continue the stream.
    void process(std::span<uint8_t> data);
    void process(const uint8_t* in, uint8_t* out, size_t length);

    // One-shot: a fresh cipher under key applied to data.
    static void apply(std::span<const uint8_t> key, std::span<uint8_t> data) {
        Rc4(key).process(data);
    }

private:
    std::array<uint8_t, 256> m_s{};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

} // namespace pdflib
