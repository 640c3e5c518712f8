// Hexadecimal decoding of /ASCIIHexDecode data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// Decodes digit pairs up to the end marker '>' or the end of the input (a missing marker
// is tolerated); white space and NUL bytes are skipped and an odd final digit is completed
// with 0. Raises Ex on any other byte. Returns false when the output would pass maxOutput.
bool asciiHexDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                    size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
