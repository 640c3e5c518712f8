// ASCII base-85 decoding of /ASCII85Decode data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// Decodes up to the end marker "~>" or the end of the input (a missing marker is
// tolerated); white space and NUL bytes are skipped, "z" stands for four zero bytes.
// Raises Ex on a byte outside '!'..'u', a "z" inside a group, or a '~' not followed by
// '>'. Returns false when the output would pass maxOutput.
bool ascii85Decode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                   size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
