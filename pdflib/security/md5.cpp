/*
 * Computes MD5 incrementally. update sends whole 64-byte blocks straight to transform and keeps
 * any remainder in m_block, with m_used counting its bytes. finish pads the message, appends its
 * length, emits the state and resets; digest runs all three in one call. m_length counts every
 * byte passed to update, so finish must take the bit count before its own padding goes through
 * update.
 */
#include "pdflib/security/md5.h"

#include <algorithm>
#include <cstring>

namespace pdflib {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

// Sets the four-word chaining state to its starting values and empties the partial block, so one
// object can hash several messages in turn.
void Md5::reset() {
    m_state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    m_length = 0;
    m_used = 0;
}

void Md5::transform(const uint8_t* block) {
    uint32_t w[16];
    // Message words are read little-endian, with byte 0 lowest.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Four stages of sixteen steps, each with its own mixing function and word order. For example,
    // step 17 uses word (5×17+1) mod 16 = 6, and step 33 uses word (3×33+5) mod 16 = 8.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + w[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the chaining state rather than stored over it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void Md5::update(std::span<const uint8_t> data) {
    // An empty span may carry a null pointer, which memcpy must never see.
    if (data.empty())
        return;
    const uint8_t* p = data.data();
    size_t left = data.size();
    m_length += left;
    // First tops up a partly filled block; if the input does not complete it, the bytes stay
    // buffered and nothing is hashed.
    if (m_used > 0) {
        const size_t take = std::min(left, m_block.size() - m_used);
        std::memcpy(m_block.data() + m_used, p, take);
        m_used += take;
        p += take;
        left -= take;
        if (m_used < m_block.size())
            return;
        transform(m_block.data());
        m_used = 0;
    }
    for (; left >= 64; p += 64, left -= 64)
        transform(p);
    if (left > 0) {
        std::memcpy(m_block.data(), p, left);
        m_used = left;
    }
}

Md5::Digest Md5::finish() {
    const uint64_t bits = m_length * 8;
    static constexpr uint8_t kPad[64] = {0x80};
    // Pads until 56 bytes of the last block are used, leaving room for the 8-byte length. With 20
    // bytes buffered this adds 36 bytes of padding; with 60 buffered it adds 60, spilling into a
    // second block.
    const size_t padLength = m_used < 56 ? 56 - m_used : 120 - m_used;
    update(kPad, padLength);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i)
        tail[i] = uint8_t(bits >> (8 * i));
    update(tail, 8);
    Digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[size_t(i * 4 + j)] = uint8_t(m_state[size_t(i)] >> (8 * j));
    reset();
    return out;
}

Md5::Digest Md5::digest(std::span<const uint8_t> data) {
    Md5 md5;
    md5.update(data);
    return md5.finish();
}

} // namespace pdflib
