#include "pdflib/filters/flatedecode.h"

#include <algorithm>
#include <climits>
#include <new>

#include <zlib.h>

namespace pdflib {

namespace {

// First output buffer: ten times the input (compressed PDF content rarely expands more),
// but never more than the limit allows nor a huge zero-filled block for a big stream.
constexpr size_t kMaxFirstBuffer = size_t{64} << 20;

struct InflateGuard {
    z_stream* stream;
    ~InflateGuard() { inflateEnd(stream); }
};

size_t firstCapacity(size_t inputSize, size_t maxOutput) {
    size_t c = inputSize > kMaxFirstBuffer / 10 ? kMaxFirstBuffer : inputSize * 10 + 1;
    c = std::min(c, kMaxFirstBuffer);
    return std::max<size_t>(std::min(c, maxOutput + 1), 1);
}

} // namespace

bool flateDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output, size_t maxOutput) {
    output.clear();
    if (input.empty())
        return true; // an empty stream (/Length 0) holds no data; writers produce these
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    InflateGuard guard{&zs};

    size_t produced = 0;
    size_t consumed = 0;
    try {
        output.resize(firstCapacity(input.size(), maxOutput));
        for (;;) {
            if (produced == output.size()) {
                if (output.size() > maxOutput)
                    break; // would pass the limit: a bomb or a stream too large to hold
                const size_t grown = output.size() + output.size() * 3 / 2;
                output.resize(std::min(grown, maxOutput + 1));
            }
            const size_t inLeft = input.size() - consumed;
            const size_t outLeft = output.size() - produced;
            zs.next_in = const_cast<Bytef*>(input.data() + consumed);
            zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
            zs.next_out = output.data() + produced;
            zs.avail_out = static_cast<uInt>(std::min<size_t>(outLeft, UINT_MAX));
            const uInt inGiven = zs.avail_in;
            const uInt outGiven = zs.avail_out;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            consumed += inGiven - zs.avail_in;
            produced += outGiven - zs.avail_out;
            if (rc == Z_STREAM_END) {
                if (produced > maxOutput)
                    break;
                output.resize(produced);
                if (output.capacity() - produced > produced / 4 + 4096)
                    output.shrink_to_fit();
                return true;
            }
            if (rc == Z_OK)
                continue;
            // Z_BUF_ERROR: no progress was possible. Fine when only the output was full;
            // with output room left the input is exhausted before the end of the stream.
            if (rc == Z_BUF_ERROR && zs.avail_out == 0)
                continue;
            break;
        }
    } catch (const std::bad_alloc&) {
    }
    output.clear();
    output.shrink_to_fit();
    return false;
}

} // namespace pdflib
