/*
 * Decodes an LZW stream into a byte vector: `Decoder::run` reads codes one at a time and expands
 * each through a table of strings built as it goes. Each table entry is stored as a prefix code
 * plus one final byte, so a string is spelled back to front. The output vector is grown in
 * doubling steps, capped at `maxOutput`, and trimmed to the decoded size by `lzwDecode` at the
 * end. On failure `lzwDecode` leaves the vector empty.
 */
#include "pdflib/filters/lzwdecode.h"

#include <array>
#include <memory>
#include <new>

#include "base/ex.h"

namespace pdflib {

namespace {

constexpr unsigned kClear = 256;
constexpr unsigned kEnd = 257;
constexpr unsigned kFirstFree = 258;
constexpr unsigned kTableSize = 4097;

// Entries are chained, not stored whole: `first` and `length` let `append` reserve space and know
// the leading byte without walking the prefix chain first.
struct Table {
    std::array<uint16_t, kTableSize> prefix;
    std::array<uint8_t, kTableSize> suffix;
    std::array<uint8_t, kTableSize> first;   // first byte of the entry's string
    std::array<uint16_t, kTableSize> length; // length of the entry's string (<= 4097)
};

class Decoder {
public:
    // Seeds the 256 single-byte entries; `reset` only rewinds `m_next`, so these stay valid across
    // clear codes.
    Decoder(std::span<const uint8_t> input, std::vector<uint8_t>& output, bool earlyChange,
            size_t maxOutput)
        : m_in(input), m_out(output), m_early(earlyChange ? 1u : 0u), m_max(maxOutput) {
        for (unsigned c = 0; c < 256; ++c) {
            m_t->prefix[c] = 0;
            m_t->suffix[c] = static_cast<uint8_t>(c);
            m_t->first[c] = static_cast<uint8_t>(c);
            m_t->length[c] = 1;
        }
    }

    bool run() {
        reset();
        bool firstCode = true;
        unsigned prev = 0;
        for (;;) {
            unsigned code;
            if (!readCode(code))
                return true; // input ends: keep what was produced
            if (code == kEnd)
                return true;
            if (code == kClear) {
                reset();
                firstCode = true;
                continue;
            }
            uint8_t firstByte;
            unsigned written; // the table entry spelling what was just appended
            // Codes 256 and 257 were handled above, so any code below `m_next` is either a literal
            // byte or an entry already built.
            if (code < m_next) {
                if (!append(code))
                    return false;
                firstByte = m_t->first[code];
                written = code;
            } else {
                // Not yet in the table: the previous string and its own first byte.
                if (firstCode)
                    return false;
                // The code is the one about to be made: if `prev` spells "ab", the output is "ab"
                // then "a", and the entry added below is "aba".
                firstByte = m_t->first[prev];
                if (!append(prev) || !appendByte(firstByte))
                    return false;
                written = m_next; // the entry added just below spells exactly this
            }
            // The first code after a clear has no previous string to extend, so no entry is added.
            if (firstCode) {
                firstCode = false;
            } else {
                if (m_next >= kTableSize)
                    VK_THROW("Exceeded maximum encoding in LZW");
                m_t->prefix[m_next] = static_cast<uint16_t>(prev);
                m_t->suffix[m_next] = firstByte;
                m_t->first[m_next] = m_t->first[prev];
                m_t->length[m_next] = static_cast<uint16_t>(m_t->length[prev] + 1);
                ++m_next;
                // Example with early change: adding entry 510 makes `m_next` 511, and 511 + 1 >=
                // 512 switches to 10 bits; without early change the switch waits until `m_next` is
                // 512.
                if (m_next + m_early >= 2048)
                    m_width = 12;
                else if (m_next + m_early >= 1024)
                    m_width = 11;
                else if (m_next + m_early >= 512)
                    m_width = 10;
            }
            // A code beyond the table was decoded as the entry just made.
            prev = written < m_next ? written : m_next - 1;
        }
    }

    size_t size() const { return m_size; }

private:
    void reset() {
        m_width = 9;
        m_next = kFirstFree;
    }

    // Bits are fed in whole bytes, most significant first; only the low `m_bitCount` bits of
    // `m_bits` are unread, and the mask drops the older bits shifted above them.
    bool readCode(unsigned& code) {
        while (m_bitCount < m_width) {
            if (m_pos >= m_in.size())
                return false;
            m_bits = (m_bits << 8) | m_in[m_pos++];
            m_bitCount += 8;
        }
        m_bitCount -= m_width;
        code = (m_bits >> m_bitCount) & ((1u << m_width) - 1);
        return true;
    }

    // Fails rather than truncates when the output would pass `m_max`; growth doubles from 20
    // bytes, so the vector may be larger than `m_size` until `lzwDecode` trims it.
    bool reserve(size_t more) {
        if (m_size + more > m_max)
            return false;
        if (m_size + more > m_out.size()) {
            size_t grown = m_out.size() < 20 ? 20 : m_out.size() * 2;
            while (grown < m_size + more)
                grown *= 2;
            try {
                m_out.resize(std::min(grown, m_max));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        return true;
    }

    bool appendByte(uint8_t b) {
        if (!reserve(1))
            return false;
        m_out[m_size++] = b;
        return true;
    }

    // Spells out entry `code` at the end of the output, back to front along its prefixes.
    bool append(unsigned code) {
        // `len` is the whole string length, so one `reserve` covers the backward fill.
        const size_t len = m_t->length[code];
        if (!reserve(len))
            return false;
        size_t at = m_size + len;
        for (size_t i = 0; i < len; ++i) {
            m_out[--at] = m_t->suffix[code];
            code = m_t->prefix[code];
        }
        m_size += len;
        return true;
    }

    std::span<const uint8_t> m_in;
    std::vector<uint8_t>& m_out;
    unsigned m_early;
    size_t m_max;
    std::unique_ptr<Table> m_t = std::make_unique<Table>();
    size_t m_pos = 0;
    size_t m_size = 0;
    uint32_t m_bits = 0;
    unsigned m_bitCount = 0;
    unsigned m_width = 9;
    unsigned m_next = kFirstFree;
};

} // namespace

// The decoder lives in its own scope, so its heap table is freed before the output is resized.
bool lzwDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output, bool earlyChange,
               size_t maxOutput) {
    output.clear();
    bool ok = false;
    size_t size = 0;
    {
        Decoder decoder(input, output, earlyChange, maxOutput);
        ok = decoder.run();
        size = decoder.size();
    }
    if (!ok) {
        output.clear();
        output.shrink_to_fit();
        return false;
    }
    output.resize(size);
    output.shrink_to_fit();
    return true;
}

} // namespace pdflib
