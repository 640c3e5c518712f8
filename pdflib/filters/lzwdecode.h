// LZW decoding of /LZWDecode data: variable-width codes of 9 to 12 bits, most significant
// bit first, clear code 256, end code 257.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// earlyChange: the code width grows one code early (the PDF default, /EarlyChange 1);
// false for streams written with /EarlyChange 0.
//
// Input ending before a whole code, or before the end code, ends decoding successfully
// with what was produced. Returns false (output emptied) on a code that refers to no
// string (a code above 257 right after a clear) or when the output would pass maxOutput.
// Raises Ex "Exceeded maximum encoding in LZW" when the code table would overflow because
// the stream never clears it.
bool lzwDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
               bool earlyChange = true, size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
