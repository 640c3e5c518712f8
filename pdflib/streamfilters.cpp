// Stream filter operations of StreamDict (first version: no decoding yet).
#include <zlib.h>

#include <vector>

#include "pdflib/streamdict.h"

namespace pdflib {

bool StreamDict::decodeFilters(MemBuffer& out, PdfMem* doc) {
    (void)out;
    (void)doc;
    return false;
}

// Replaces the stream's data with the zlib compression of bytes and updates the dictionary to
// match. If compress fails, size becomes 0, so the data is left empty and /Length is set to 0.
void StreamDict::compressFlate(const uint8_t* bytes, size_t length) {
    uLongf size = compressBound(static_cast<uLong>(length));
    std::vector<uint8_t> packed(size);
    if (compress(packed.data(), &size, bytes, static_cast<uLong>(length)) != Z_OK)
        size = 0;
    // compress lowers size from the worst-case bound to the bytes it actually wrote, so the buffer
    // is shrunk to fit.
    packed.resize(size);
    data = MemBuffer(std::move(packed));
    if (!value)
        value = Tok::makeDict(objNum);
    setLength(static_cast<int>(size));
    // Any earlier /Filter entry is removed first, so the dictionary ends up with a single /Filter
    // naming the new encoding.
    const int i = value->findKey("/Filter");
    if (i >= 0)
        value->removeEntry(i);
    value->addEntry("/Filter", "/FlateDecode");
}

void StreamDict::setLength(int n) {
    if (!value)
        value = Tok::makeDict(objNum);
    Tok* length = value->get("/Length");
    if (!length) {
        value->addEntry("/Length", n);
        return;
    }
    // An indirect /Length is taken out of the references list, matched by token identity, before
    // that same token is overwritten with n, so the list no longer holds it.
    if (length->type == TokType::Reference) {
        auto& refs = references.items();
        for (size_t k = 0; k < refs.size(); ++k)
            if (refs[k] == length) {
                references.remove(k);
                break;
            }
    }
    length->setInt(n);
}

} // namespace pdflib
