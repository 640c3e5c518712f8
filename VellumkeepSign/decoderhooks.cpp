// This program's answers to the library's JBIG2 and JPEG 2000 decoder hooks: it supports
// neither.
#include "pdflib/filters/decoderhooks.h"

#include "base/ex.h"

namespace pdflib {

std::vector<uint8_t> jbig2Decode(std::span<const uint8_t>, std::span<const uint8_t>) {
    VK_THROW("unsupported jbig2 decoder");
}

std::vector<uint8_t> jpeg2000Decode(std::span<const uint8_t>) {
    VK_THROW("unsupported jpeg2000Decode decoder");
}

} // namespace pdflib
