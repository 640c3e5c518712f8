// Feeds arbitrary bytes to our own Windows bitmap reader and reads every row of what it
// accepts.
#include <cstddef>
#include <cstdint>

#include "platform/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Bitmap bmp;
    if (!platform::decodeBmp({data, size}, bmp))
        return 0;
    unsigned sum = 0;
    const size_t stride = bmp.stride();
    for (int32_t y = 0; y < bmp.pixelHeight(); ++y) {
        const uint8_t* row = bmp.topDownRow(y);
        sum += row[0] + row[stride - 1];
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
