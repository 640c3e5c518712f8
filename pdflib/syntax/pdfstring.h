// Conversion between program text (UTF-16) and PDF string tokens.
//
// PDF strings are kept in their source form, delimiters included: "(literal)" or "<hex>".
// Text strings are written in the ANSI code page (Windows-1252) when every character is
// below 256, else as UTF-16 big-endian hex with the FE FF mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pdflib {

// Wide text to the source form of a PDF string: "<feff....>" (carriage returns and line
// feeds dropped) when any unit is 256 or above, else an escaped literal "(...)".
std::string textToPdfString(std::u16string_view text);

// The bytes a PDF string stands for: literal escapes resolved, or hex digits decoded.
// Raises for a hex form without "<" or ">". A source of one byte or less gives "".
std::string pdfStringToBytes(std::string_view source);

// The text a PDF string stands for: "<feff" hex read as UTF-16 units directly; otherwise
// the bytes, as UTF-16BE after an FE FF mark, else in the ANSI code page.
std::u16string pdfStringToText(std::string_view source);

// "<" followed by two lower-case hex digits per byte, then ">".
std::string bytesToHexString(const uint8_t* data, size_t length);
inline std::string bytesToHexString(std::string_view bytes) {
    return bytesToHexString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace pdflib
