// Decoders the library calls for /JBIG2Decode and /JPXDecode streams. The library only
// declares them; the host program defines them (bound at link time). A host without such
// a decoder raises Ex.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pdflib {

// globals: the decoded /JBIG2Globals stream, empty when the stream has none.
std::vector<uint8_t> jbig2Decode(std::span<const uint8_t> data, std::span<const uint8_t> globals);
std::vector<uint8_t> jpeg2000Decode(std::span<const uint8_t> data);

} // namespace pdflib
