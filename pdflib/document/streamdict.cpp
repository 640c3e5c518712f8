/*
 * Keeps a stream's dictionary as the object's value and its stored bytes in data. isMetadata and
 * isXRef are cached from /Type at construction, so they go stale when the dictionary changes until
 * updateTypeFlags runs again.
 */
#include "pdflib/document/streamdict.h"

#include "pdflib/syntax/tok.h"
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

// /Filter may be a single name or an array of them; /Crypt anywhere in the array counts.
bool hasCryptFilter(const Tok* dict) {
    const Tok* filter = dict ? dict->get("/Filter") : nullptr;
    if (!filter)
        return false;
    if (filter->equals(TokType::Name, "/Crypt"))
        return true;
    for (int i = 0; i < filter->itemCount(); ++i)
        if (const Tok* item = filter->getItem(i); item && item->equals(TokType::Name, "/Crypt"))
            return true;
    return false;
}

} // namespace pdflib
