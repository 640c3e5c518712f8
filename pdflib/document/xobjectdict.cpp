/*
 * Builds a form XObject stream object. The content bytes are deflated into the inherited stream
 * data first, and the dictionary is filled afterwards because /Length needs the compressed size.
 */
#include "pdflib/document/xobjectdict.h"

#include "pdflib/filters/flateencoder.h"

namespace pdflib {

namespace {
constexpr size_t kChunkSize = 10000;
} // namespace

XObjectDict::XObjectDict(int objNum, TokPtr matrix, const double bbox[4], const uint8_t* content,
                         size_t length)
    : StreamDict(objNum, nullptr) {
    {
        // finish() must run before /Length reads data.size(). The inner block also ends the
        // encoder's life at that point.
        FlateEncoder encoder(data, kChunkSize);
        encoder.writeBytes(content, static_cast<int64_t>(length));
        encoder.finish();
    }
    value = Tok::makeDict(objNum);
    value->addEntry("/Length", static_cast<int>(data.size()));
    value->addEntry("/Type", "/XObject");
    value->addEntry("/Subtype", "/Form");
    value->setRect("/BBox", bbox);
    value->addEntry("/Filter", "/FlateDecode");
    value->addEntry("/FormType", 1);
    if (matrix) {
        // The caller's matrix is given this object's number before it goes into the dictionary,
        // matching every token made here with objNum.
        matrix->setObjNum(objNum);
        value->addEntry("/Matrix", std::move(matrix));
    } else {
        value->addEntry("/Matrix", Tok::makeIdentityMatrix(objNum));
    }
    Tok* resources = value->addEntry("/Resources", Tok::makeDict(objNum));
    Tok* procSet = resources->addEntry("/ProcSet", Tok::makeArray(objNum));
    procSet->addItem(Tok::makeName("/PDF", objNum));
    // The object is marked changed, and updateTypeFlags runs only once the dictionary is complete.
    changed = true;
    updateTypeFlags();
}

} // namespace pdflib
