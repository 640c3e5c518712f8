// StreamDict: a stream object, its dictionary (the object's value) and its raw bytes.
//
// `data` holds the bytes exactly as stored after the "stream" keyword (after decryption);
// it may be a view into the file image, which must then outlive the object or be copied
// with data.ownData().
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/membuffer.h"
#include "pdflib/document/pdfobject.h"

namespace pdflib {

class PdfMem;

class StreamDict : public PdfObject {
public:
    // `dict` may be null for a stream whose dictionary is made later.
    StreamDict(int objNum, TokPtr dict);
    ~StreamDict() override;

    // The dictionary, then "stream\n", the data and "\nendstream\n".
    void write(TokWriter& writer) override;

    Tok* dict() const { return value.get(); }
    // Recompute isMetadata and isXRef from the dictionary's /Type.
    void updateTypeFlags();

    // Decode `data` through the /Filter chain into `out`; false when a filter fails.
    bool decodeFilters(MemBuffer& out, PdfMem* doc);
    // Deflate the bytes into `data` (empty beforehand), set /Length and /Filter /FlateDecode.
    void compressFlate(const uint8_t* bytes, size_t length);
    // Set /Length to the direct integer n (an indirect /Length becomes direct).
    void setLength(int n);

    MemBuffer data;
    bool isMetadata = false;
    bool isXRef = false;
};

// Whether the stream dictionary `dict` names /Crypt in its /Filter (a stream with its own
// crypt filter, which the document's handler leaves alone).
bool hasCryptFilter(const Tok* dict);

} // namespace pdflib
