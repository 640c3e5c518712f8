// XObjectDict: a form XObject the program builds from content-stream bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdflib/document/streamdict.h"

namespace pdflib {

class XObjectDict : public StreamDict {
public:
    // Deflates `content` into the stream's data and makes its dictionary: /Length, /Type
    // /XObject, /Subtype /Form, /BBox (bbox as four reals), /Filter /FlateDecode, /FormType
    // 1, /Matrix (`matrix`, or the identity when null) and /Resources << /ProcSet [/PDF] >>.
    // The object is marked changed. Raises Ex when deflate fails.
    XObjectDict(int objNum, TokPtr matrix, const double bbox[4], const uint8_t* content,
                size_t length);
};

} // namespace pdflib
