/*
 * Decodes ASCII base-85. Five digits from '!' build a group that is written as four big-endian
 * bytes, 'z' writes four zero bytes, and a short final group is completed and cut down to fewer
 * bytes.
 */
#include "pdflib/filters/ascii85.h"

#include "base/ex.h"

namespace pdflib {

namespace {

bool isSkipped(uint8_t c) {
    return c == 0 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 127;
}

void appendGroup(std::vector<uint8_t>& out, uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
}

} // namespace

bool ascii85Decode(std::span<const uint8_t> input, std::vector<uint8_t>& output, size_t maxOutput) {
    static constexpr uint64_t kWeight[5] = {85ull * 85 * 85 * 85, 85ull * 85 * 85, 85ull * 85, 85,
                                            1};
    output.clear();
    output.reserve(20);
    uint64_t group = 0;
    int digits = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        const uint8_t c = input[i];
        if (isSkipped(c))
            continue;
        // The check runs before each accepted character and wants room for four more bytes.
        // Decoding therefore fails once fewer than four bytes of room remain, even if the rest of
        // the data would fit.
        if (output.size() + 4 > maxOutput) {
            output.clear();
            return false;
        }
        if (c == 'z') {
            if (digits != 0)
                VK_THROW("z inside ascii85 5-tuple");
            appendGroup(output, 0, 4);
            continue;
        }
        if (c == '~') {
            if (i + 1 >= input.size() || input[i + 1] != '>')
                VK_THROW("~ without > in ascii85 section\n");
            break;
        }
        if (c < '!' || c > 'u')
            VK_THROW("bad character in ascii85 decode");
        // group is 64-bit, so a group above 32 bits does not overflow here. The cast when writing
        // keeps its low 32 bits.
        group += (c - '!') * kWeight[digits];
        if (++digits == 5) {
            appendGroup(output, static_cast<uint32_t>(group), 4);
            group = 0;
            digits = 0;
        }
    }
    // The end marker, or the end of the data: streams that lack "~>" are common enough
    // that every reader accepts them.
    if (digits >= 2) {
        // The missing digits are made up by adding one unit of the last given digit's weight, and
        // only digits-1 bytes are kept. For example, 3 digits yield 2 bytes. A single leftover
        // digit yields nothing.
        group += kWeight[digits - 1];
        appendGroup(output, static_cast<uint32_t>(group), digits - 1);
    }
    output.shrink_to_fit();
    return true;
}

} // namespace pdflib
