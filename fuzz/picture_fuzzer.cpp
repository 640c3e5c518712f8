// The whole picture path of a visible signature: any bytes through the format detection and
// the JPEG, BMP, GIF and PNG decoders, and what decodes through the image writer.
#include <cstddef>
#include <cstdint>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/appearance/imagexobject.h"
#include "pdflib/appearance/pdfimage.h"
#include "pdflib/document/pdfobjects.h"

using namespace pdflib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PictureLoader loader;
    if (!loader.loadBytes({data, size}))
        return 0;
    // Keep the writer's work small: large pictures are only decoded.
    const auto [w, h] = loader.pixelSize();
    if (static_cast<int64_t>(w) * h > 1 << 20)
        return 0;
    PdfObjects objects;
    PdfImage writer;
    MemBuffer sink;
    try {
        writer.putDib(objects, loader.bitmap(), 0, sink);
    } catch (const Ex&) {
    }
    return 0;
}
