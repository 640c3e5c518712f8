/*
 * Decodes hexadecimal digit pairs into bytes, high digit first, stopping at '>'.
 */
#include "pdflib/filters/asciihex.h"

#include "base/ex.h"
#include "base/hex.h"

namespace pdflib {

bool asciiHexDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                    size_t maxOutput) {
    output.clear();
    // A full decode produces at most half the input plus one byte, so one reservation covers it.
    output.reserve(input.size() / 2 + 1);
    int high = -1;
    for (const uint8_t c : input) {
        if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32)
            continue;
        if (c == '>')
            break;
        const int v = hexDigitValue(static_cast<char>(c));
        if (v < 0)
            VK_THROW("bad character in asciihex5 decode");
        if (high < 0) {
            high = v;
        } else {
            output.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // The end marker, or the end of the data: a missing '>' is tolerated as every reader
    // does.
    if (high >= 0)
        output.push_back(static_cast<uint8_t>(high << 4));
    // The limit is checked only after decoding, so the output may first grow to about half the
    // input size.
    if (output.size() > maxOutput) {
        output.clear();
        return false;
    }
    return true;
}

} // namespace pdflib
