// Inflate of /FlateDecode data: a zlib stream (zlib header, 15-bit window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// Inflates input into output; empty input gives empty output. Returns false (output emptied) on a
// damaged or truncated stream, a failed allocation, or when the result would exceed maxOutput
// bytes.
bool flateDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                 size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
