// The on-demand source (PdfMem's objects after loading).
//
// Takes: the loaded table and the file image. Gives: plain objects set aside after the
// initial load and read back from the image when asked for (FileSource), or, after a rewrite
// renumbered the document, read from the loaded file under their old numbers with their
// references renumbered (RenumberedSource); and the decoded data of stream objects, cached
// per object number with a use count (getDecodedStream / releaseDecodedStream).
//
// Defined here: PdfMem::setAsideLoaded, setStreamAside, readFileObject, setRenumbering,
// copySetAsideValue, copySetAsideStream, loadSetAside, getDecodedStream,
// releaseDecodedStream, ownAllStreamData.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/plaincopy.h"

namespace pdflib {

// The loaded file's table reads its set-aside objects back from the image.
class PdfMem::FileSource : public ObjectSource {
public:
    explicit FileSource(PdfMem& document) : m_document(document) {}
    void reload(PdfObjects& table, int n) override;

private:
    PdfMem& m_document;
};

// A rewritten table reads its set-aside objects from the file under their old numbers and
// gives their references the new ones (a reference to an object that does not exist is
// null, as the writer writes it).
class PdfMem::RenumberedSource : public ObjectSource {
public:
    RenumberedSource(PdfMem& document, std::vector<int32_t> oldToNew, std::vector<int32_t> newToOld)
        : m_document(document), m_oldToNew(std::move(oldToNew)), m_newToOld(std::move(newToOld)) {}
    void reload(PdfObjects& table, int n) override;
    bool canReload(int n) const override {
        return n > 0 && static_cast<size_t>(n) < m_newToOld.size() &&
               m_newToOld[static_cast<size_t>(n)] > 0;
    }
    // PdfMem::copySetAsideValue for this table.
    bool copyValue(int n, std::string& out);
    // PdfMem::copySetAsideStream for this table.
    bool copyStream(int n, std::string& dict, std::span<const uint8_t>& data);

private:
    // Whether the file's object `old` may be copied from the file's bytes: the file's own
    // table, in clear, not yet swapped out by adoptObjects; the object not held by it
    // (readFileObject hands out no object twice) and read without mends.
    bool copiable(int old) const;
    // The bytes of the file's object `old` from its value on, and how they end; false when it
    // is not a plain object read without repair.
    bool valueBytes(int old, std::string_view& bytes, PlainCopy::End& end,
                    std::shared_ptr<ObjStmData>& keep);

    PdfMem& m_document;
    PlainCopy m_copy;
    std::vector<int32_t> m_oldToNew;
    std::vector<int32_t> m_newToOld;
};

} // namespace pdflib
