#include "pdflib/filters/predictor.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pdflib {

namespace {

bool isPng(int predictor) {
    return predictor >= 10;
}
bool changesBytes(int predictor) {
    return predictor == 2 || isPng(predictor);
}

uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    if (pb <= pc)
        return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Reads/writes one sample of `bits` bits at sample index i of a row, most significant
// bits first (bits 1 to 16).
uint32_t getSample(const uint8_t* row, size_t i, int bits) {
    const size_t bitPos = i * static_cast<size_t>(bits);
    uint32_t v = 0;
    for (int k = 0; k < bits; ++k) {
        const size_t b = bitPos + static_cast<size_t>(k);
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1u);
    }
    return v;
}

void putSample(uint8_t* row, size_t i, int bits, uint32_t v) {
    const size_t bitPos = i * static_cast<size_t>(bits);
    for (int k = bits - 1; k >= 0; --k) {
        const size_t b = bitPos + static_cast<size_t>(k);
        const auto mask = static_cast<uint8_t>(0x80u >> (b & 7));
        if (v & 1u)
            row[b >> 3] = static_cast<uint8_t>(row[b >> 3] | mask);
        else
            row[b >> 3] = static_cast<uint8_t>(row[b >> 3] & ~mask);
        v >>= 1;
    }
}

// Adds each sample to the decoded sample of the same component one pixel to its left.
void undoTiff(uint8_t* row, size_t columns, size_t colors, int bits) {
    const size_t samples = columns * colors;
    if (bits == 8) {
        for (size_t i = colors; i < samples; ++i)
            row[i] = static_cast<uint8_t>(row[i] + row[i - colors]);
        return;
    }
    if (bits == 16) {
        for (size_t i = colors; i < samples; ++i) {
            const unsigned v = (row[2 * i] << 8 | row[2 * i + 1]) +
                               (row[2 * (i - colors)] << 8 | row[2 * (i - colors) + 1]);
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
        }
        return;
    }
    const uint32_t mask = (1u << bits) - 1;
    for (size_t i = colors; i < samples; ++i)
        putSample(row, i, bits,
                  (getSample(row, i, bits) + getSample(row, i - colors, bits)) & mask);
}

} // namespace

bool applyPredictor(std::vector<uint8_t>& data, const PredictorParams& params, size_t maxOutput) {
    const int predictor = params.predictor;
    const int64_t columns = params.columns;
    const int64_t colors = params.colors;
    const int64_t bits = params.bitsPerComponent;
    const bool valid = columns > 0 && colors > 0 && bits > 0 && colors < INT_MAX / bits &&
                       columns < INT_MAX / colors / bits;
    if (!valid || (predictor == 2 && bits > 16))
        return !changesBytes(predictor);

    const auto bpp = static_cast<size_t>((colors * bits + 7) / 8);
    const auto rowBytes = static_cast<size_t>((columns * colors * bits + 7) / 8);
    if (rowBytes > maxOutput)
        return !changesBytes(predictor);

    const bool png = isPng(predictor);
    std::vector<uint8_t> prior;
    std::vector<uint8_t> current;
    try {
        // Both rows carry bpp leading zero bytes: the left neighbours of the first pixel.
        prior.assign(rowBytes + bpp, 0);
        current.assign(rowBytes + bpp, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }

    const size_t n = data.size();
    size_t in = 0;
    size_t out = 0;
    for (;;) {
        int type = 0;
        if (png) {
            if (in >= n)
                break;
            type = data[in++];
        }
        if (in >= n)
            break;
        uint8_t* cur = current.data() + bpp;
        const uint8_t* up = prior.data() + bpp;
        // The byte bpp places to the left (zero before the first pixel), without wrapping an index.
        const uint8_t* left = current.data();
        const uint8_t* upLeft = prior.data();
        const size_t avail = std::min(rowBytes, n - in);
        const uint8_t* src = data.data() + in;
        if (!png)
            type = 0;
        switch (type) {
        case 1:
            for (size_t i = 0; i < avail; ++i)
                cur[i] = static_cast<uint8_t>(src[i] + left[i]);
            break;
        case 2:
            for (size_t i = 0; i < avail; ++i)
                cur[i] = static_cast<uint8_t>(src[i] + up[i]);
            break;
        case 3:
            for (size_t i = 0; i < avail; ++i)
                cur[i] = static_cast<uint8_t>(src[i] + ((left[i] + up[i]) >> 1));
            break;
        case 4:
            for (size_t i = 0; i < avail; ++i)
                cur[i] = static_cast<uint8_t>(src[i] + paeth(left[i], up[i], upLeft[i]));
            break;
        default: // None, unknown PNG types and the non-PNG predictors
            std::memcpy(cur, src, avail);
            break;
        }
        in += avail;
        // A row cut short keeps the previous row's bytes after the last byte read.
        if (avail < rowBytes)
            std::memcpy(cur + avail, up + avail, rowBytes - avail);
        if (predictor == 2)
            undoTiff(cur, static_cast<size_t>(columns), static_cast<size_t>(colors),
                     static_cast<int>(bits));

        // The row never lands beyond the input read so far, except for a completed final
        // row, after which no input is left to overwrite.
        if (out + rowBytes > maxOutput)
            return false;
        if (out + rowBytes > data.size()) {
            try {
                data.resize(out + rowBytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        std::memcpy(data.data() + out, cur, rowBytes);
        out += rowBytes;
        std::swap(prior, current);
        if (avail < rowBytes)
            break;
    }
    data.resize(out);
    return true;
}

} // namespace pdflib
