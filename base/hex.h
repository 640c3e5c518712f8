// Hexadecimal text: the one encoder and digit decoder of the program. (Readers of PDF hex
// strings, the ASCIIHex filter and thumbprints decode with their own rules on top of
// hexDigitValue.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pdflib {

enum class HexCase { Lower, Upper };

// Two digits per byte, most significant first, no separators.
std::string hexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower);
std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::Lower);

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace pdflib
