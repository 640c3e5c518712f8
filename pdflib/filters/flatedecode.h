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

// How far flateDecodeSalvage got: Whole when the deflate data ran to its end (only the zlib
// header or checksum was wrong, so the bytes may still hold damage the checksum would have
// shown), Cut when the data stopped being decodable (or ran out) before its end.
enum class FlateSalvage { Whole, Cut };

// For data flateDecode refuses: the bytes that inflate before the damage (at most maxOutput),
// passing over the zlib header and not checking the checksum.
FlateSalvage flateDecodeSalvage(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                                size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
