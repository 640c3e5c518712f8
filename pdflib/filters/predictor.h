// Undoing the PNG (/Predictor 10 to 15) and TIFF (/Predictor 2) predictors that may follow
// a Flate or LZW stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

struct PredictorParams {
    int predictor = 1;
    int columns = 1;
    int colors = 1;
    int bitsPerComponent = 8;
};

// Decodes data row by row, in place. PNG rows carry a leading filter-type byte each;
// other predictor values below 10 (and 2 after its per-row step) keep the row bytes.
// A final row cut short is completed with the previous row's bytes (zero on the first
// row), which may make data longer than it was; input ending before a row's first byte
// ends the output there.
//
// Returns false (data then holds no usable result) when the parameters are unusable (non-positive
// or overflowing sizes, a TIFF predictor with more than 16 bits per component, a row
// longer than maxOutput) and the predictor would change the bytes, or when the output
// would pass maxOutput. Unusable parameters with a predictor that changes nothing leave
// the data as it is and succeed.
bool applyPredictor(std::vector<uint8_t>& data, const PredictorParams& params,
                    size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
