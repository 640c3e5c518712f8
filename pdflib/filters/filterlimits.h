// Size bounds shared by the stream decoders.
//
// Every decoder stops with a failure once its output would pass the limit, so a hostile
// stream (a decompression bomb, a fax image claiming a huge height, a JPEG header claiming
// a huge frame) costs at most this much memory per stage instead of exhausting the machine.
#pragma once

#include <cstddef>

namespace pdflib {

// Default bound on the decoded size of one filter stage: 256 MiB. That holds an 8-bit RGB
// image of more than 9000 x 9000 pixels; legitimate streams of a signed document are far
// smaller.
inline constexpr size_t kDefaultMaxDecodedSize = size_t{256} << 20;

// The bound the filter chain applies (the default unless changed).
size_t maxDecodedSize();
// Lowers or raises the bound process-wide; fuzzers and tests use it to keep runs small.
void setMaxDecodedSizeForTesting(size_t limit);

} // namespace pdflib
