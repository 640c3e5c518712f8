/*
 * Wraps the platform JPEG decoder. It passes /ColorTransform and the output bound through as
 * decode options, and returns either the decoder's sample buffer or an emptied output on failure.
 */
#include "pdflib/filters/dctdecode.h"

#include <cstdint>
#include <utility>

#include "platform/jpegcodec.h"

namespace pdflib {

bool dctDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output, int colorTransform,
               size_t maxOutput) {
    output.clear();
    platform::JpegDecodeOptions options;
    options.colorTransform = colorTransform;
    options.maxSampleBytes = maxOutput;
    // libjpeg's own buffers (whole-image coefficient arrays of progressive files) stay within
    // the same bound.
    constexpr size_t kLibraryBuffers = size_t{64} << 20;
    // The library gets 64 MiB more than the sample bound. The sum saturates at SIZE_MAX, so a huge
    // maxOutput cannot wrap around to a small limit.
    options.maxLibraryMemory =
        maxOutput > SIZE_MAX - kLibraryBuffers ? SIZE_MAX : maxOutput + kLibraryBuffers;
    platform::JpegSamples jpeg;
    if (!platform::decodeJpegSamples(input, options, jpeg)) {
        output.clear();
        output.shrink_to_fit();
        return false;
    }
    output = std::move(jpeg.samples);
    return true;
}

} // namespace pdflib
