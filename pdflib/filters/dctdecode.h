// JPEG decoding of /DCTDecode data through libjpeg (release 6b interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// Decodes a baseline or progressive JPEG held in memory into interleaved samples, rows
// top to bottom (gray, RGB or CMYK as libjpeg delivers them). colorTransform is the
// /ColorTransform parameter: 0 keeps three-component data as stored (no YCbCr
// conversion), 1 forces the conversion, -1 leaves the choice to the file's markers.
//
// A corrupt JPEG makes the call return false (output emptied), never end the process;
// so does a frame whose samples would pass maxOutput. Data cut short before the end
// marker decodes with libjpeg's usual fill for the missing part.
bool dctDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output,
               int colorTransform = -1, size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
