/*
 * Encodes bytes as hexadecimal text, two digits per byte, high nibble first.
 */
#include "base/hex.h"

namespace pdflib {

std::string hexEncode(std::span<const uint8_t> bytes, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // For example, 0xA7 gives "a7", or "A7" with HexCase::Upper.
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string hexEncode(std::string_view bytes, HexCase letters) {
    return hexEncode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        letters);
}

} // namespace pdflib
