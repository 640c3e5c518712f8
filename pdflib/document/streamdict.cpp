#include "pdflib/document/streamdict.h"

#include "pdflib/syntax/tokwriter.h"

namespace pdflib {

StreamDict::StreamDict(int objNum, TokPtr dict)
    : PdfObject(objNum, std::move(dict), ObjectKind::Stream) {
    updateTypeFlags();
}

StreamDict::~StreamDict() = default;

void StreamDict::updateTypeFlags() {
    isMetadata = value && value->isType("/Metadata");
    isXRef = value && value->isType("/XRef");
}

void StreamDict::write(TokWriter& writer) {
    writer.write(value.get());
    writer.writeRaw("stream\n");
    writer.writeRaw(data.data(), data.size() > 0 ? static_cast<size_t>(data.size()) : 0);
    writer.writeRaw("\nendstream\n");
}

} // namespace pdflib
