// JPEG through libjpeg (release 6b interface): data held in memory to samples, and rows to
// compressed bytes. The one place with libjpeg's memory source, its destination and an error
// manager that returns instead of ending the process; the /DCTDecode filter and the picture
// reader decode through it, the appearance's image writer encodes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct JpegDecodeOptions {
    // Which colours come out.
    enum class Colours {
        // libjpeg's choice for the file: gray, RGB (from YCbCr or RGB), CMYK (from CMYK or
        // YCCK), or the components as stored.
        AsStored,
        // Gray files gray, CMYK and YCCK files CMYK, every other file RGB, in blue, green,
        // red order where libjpeg offers it (JpegSamples::bgr).
        GrayBgrOrCmyk,
    };
    Colours colours = Colours::AsStored;
    // Three-component data (the /ColorTransform of a /DCTDecode filter): 0 keeps it as stored
    // (no YCbCr conversion), 1 converts it from YCbCr, -1 lets the file's markers decide.
    int colorTransform = -1;
    // Data that runs out before the end marker. false: an end marker is supplied, as
    // libjpeg's own sources do, so rows not in the data come out as libjpeg fills them.
    // true: the data is refused unless every row was read (a missing end marker alone is
    // accepted).
    bool requireAllRows = false;
    // Limits, checked before sample memory is taken: pixels of the frame (0: no limit),
    // bytes of decoded samples, and memory libjpeg may use for its own buffers (the
    // whole-image coefficient arrays of progressive files).
    uint64_t maxPixels = 0;
    size_t maxSampleBytes = std::numeric_limits<size_t>::max();
    size_t maxLibraryMemory = size_t{64} << 20;
};

struct JpegSamples {
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0;
    // Three components in blue, green, red order (GrayBgrOrCmyk only).
    bool bgr = false;
    // The file has an Adobe marker (its CMYK inks are then stored inverted: 0 = full ink).
    bool adobeMarker = false;
    // Rows top to bottom, width * components bytes each.
    std::vector<uint8_t> samples;
};

// Decodes `data` into `out`. False (with `out` emptied and `reason`, when given, saying
// why) for data that is not a JPEG, corrupt, cut short where requireAllRows refuses it,
// over a limit, or with more than 1000 scans (a hostile progressive file); never ends the
// process.
bool decodeJpegSamples(std::span<const uint8_t> data, const JpegDecodeOptions& options,
                       JpegSamples& out, std::string* reason = nullptr);

struct JpegEncodeInput {
    uint32_t width = 0;
    uint32_t height = 0;
    // The rows `row` gives: red, green, blue; blue, green, red; or blue, green, red and an
    // unused byte. Bgr and Bgrx only where jpegTakesBgr().
    enum class Layout { Rgb, Bgr, Bgrx };
    Layout layout = Layout::Rgb;
    int quality = 95; // 0 to 100
};

// Whether libjpeg takes rows in blue, green, red order as they are.
bool jpegTakesBgr();

// Compresses the rows that `row` gives (row(y) for y from 0, the top row, to height - 1;
// each valid until the next call) to a baseline JPEG handed to `sink` in pieces. False
// (with `reason` when given) when libjpeg fails or `sink` returns false.
bool encodeJpeg(const JpegEncodeInput& input, const std::function<const uint8_t*(uint32_t)>& row,
                const std::function<bool(const uint8_t*, size_t)>& sink,
                std::string* reason = nullptr);

} // namespace platform
