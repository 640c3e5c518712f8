/*
 * The constructor runs the RC4 key schedule over a 256-byte permutation; process XORs keystream
 * into data and keeps the i and j counters in the object, so successive calls continue one stream.
 */
#include "pdflib/security/rc4.h"

#include <utility>

namespace pdflib {

Rc4::Rc4(std::span<const uint8_t> key) {
    static constexpr uint8_t kZero = 0;
    if (key.empty())
        key = std::span<const uint8_t>(&kZero, 1);
    // Longer keys add nothing: the schedule reads key[i % size] only for i below 256.
    if (key.size() > 256)
        key = key.first(256);
    for (size_t i = 0; i < 256; ++i)
        m_s[i] = uint8_t(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = uint8_t(j + m_s[i] + key[i % key.size()]);
        std::swap(m_s[i], m_s[j]);
    }
}

void Rc4::process(const uint8_t* in, uint8_t* out, size_t length) {
    uint8_t i = m_i, j = m_j;
    for (size_t k = 0; k < length; ++k) {
        i = uint8_t(i + 1);
        j = uint8_t(j + m_s[i]);
        std::swap(m_s[i], m_s[j]);
        out[k] = in[k] ^ m_s[uint8_t(m_s[i] + m_s[j])];
    }
    m_i = i;
    m_j = j;
}

void Rc4::process(std::span<uint8_t> data) {
    process(data.data(), data.data(), data.size());
}

} // namespace pdflib
