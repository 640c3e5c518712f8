#include "pdflib/filters/flatedecode.h"

#include <algorithm>
#include <climits>
#include <memory>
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

// Output first goes to a block kept per thread: most streams (object streams, content,
// images of a few pages) inflate to less than it and are then copied once into an output of
// their exact size, instead of into a zero-filled output of ten times the input that is
// shrunk afterwards.
constexpr size_t kScratchSize = 256 * 1024;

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
        thread_local std::unique_ptr<uint8_t[]> scratch;
        if (!scratch)
            scratch.reset(new uint8_t[kScratchSize]);
        const size_t scratchRoom = std::min(kScratchSize, maxOutput + 1);
        zs.next_in = const_cast<Bytef*>(input.data());
        zs.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT_MAX));
        zs.next_out = scratch.get();
        zs.avail_out = static_cast<uInt>(scratchRoom);
        const uInt inGiven = zs.avail_in;
        do
            rc = inflate(&zs, Z_NO_FLUSH);
        while (rc == Z_OK && zs.avail_out > 0 && zs.avail_in > 0);
        consumed = inGiven - zs.avail_in;
        produced = scratchRoom - zs.avail_out;
        output.assign(scratch.get(), scratch.get() + produced);
        // The end, a damaged stream or input that ran out before the end: as below. Otherwise
        // (the block is full, or more input is to be fed) the rest goes to the output.
        const bool more = rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0);
        if (rc == Z_STREAM_END && produced > maxOutput)
            rc = Z_MEM_ERROR;
        if (!more) {
            output.resize(std::min(produced, maxOutput));
            return rc;
        }
        for (;;) {
            if (produced == output.size()) {
                if (output.size() > maxOutput) {
                    rc = Z_MEM_ERROR; // a bomb or a stream too large to hold
                    break;
                }
                const size_t grown = std::max(output.size() + output.size() * 3 / 2,
                                              firstCapacity(input.size(), maxOutput));
                output.resize(std::min(grown, maxOutput + 1));
            }
            const size_t inLeft = input.size() - consumed;
            const size_t outLeft = output.size() - produced;
            zs.next_in = const_cast<Bytef*>(input.data() + consumed);
            zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
            zs.next_out = output.data() + produced;
            zs.avail_out = static_cast<uInt>(std::min<size_t>(outLeft, UINT_MAX));
            const uInt inGivenNow = zs.avail_in;
            const uInt outGiven = zs.avail_out;
            rc = inflate(&zs, Z_NO_FLUSH);
            consumed += inGivenNow - zs.avail_in;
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
