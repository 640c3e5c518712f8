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

// Runs an initialised inflate over the whole input into output (resized to what was
// produced). Returns the last inflate result: Z_STREAM_END at the end of the data, an error
// or Z_BUF_ERROR (the input ended first) otherwise; Z_MEM_ERROR also when the output would
// pass maxOutput bytes or could not be allocated.
int inflateAll(z_stream& zs, std::span<const uint8_t> input, std::vector<uint8_t>& output,
               size_t maxOutput) {
    size_t produced = 0;
    size_t consumed = 0;
    int rc = Z_MEM_ERROR;
    try {
        output.resize(firstCapacity(input.size(), maxOutput));
        for (;;) {
            if (produced == output.size()) {
                if (output.size() > maxOutput) {
                    rc = Z_MEM_ERROR; // a bomb or a stream too large to hold
                    break;
                }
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
            rc = inflate(&zs, Z_NO_FLUSH);
            consumed += inGiven - zs.avail_in;
            produced += outGiven - zs.avail_out;
            if (rc == Z_STREAM_END) {
                if (produced > maxOutput)
                    rc = Z_MEM_ERROR;
                break;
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
        rc = Z_MEM_ERROR;
    }
    output.resize(std::min(produced, std::min(output.size(), maxOutput)));
    return rc;
}

void shrink(std::vector<uint8_t>& output) {
    if (output.capacity() - output.size() > output.size() / 4 + 4096)
        output.shrink_to_fit();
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
    if (inflateAll(zs, input, output, maxOutput) == Z_STREAM_END) {
        shrink(output);
        return true;
    }
    output.clear();
    output.shrink_to_fit();
    return false;
}

FlateSalvage flateDecodeSalvage(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                                size_t maxOutput) {
    output.clear();
    // The two header bytes are passed over unread (they may be the damaged part); the
    // deflate data after them is inflated without the checksum at its end.
    if (input.size() <= 2)
        return FlateSalvage::Cut;
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return FlateSalvage::Cut;
    InflateGuard guard{&zs};
    const int rc = inflateAll(zs, input.subspan(2), output, maxOutput);
    shrink(output);
    return rc == Z_STREAM_END ? FlateSalvage::Whole : FlateSalvage::Cut;
}

} // namespace pdflib
