// The on-demand source (PdfMem's objects after loading).
//
// Takes: the loaded table and the file image. Gives: plain objects set aside after the
// initial load and read back from the image when asked for (FileSource), or, after a rewrite
// renumbered the document, read from the loaded file under their old numbers with their
// references renumbered (RenumberedSource); and the decoded data of stream objects, cached
// per object number with a use count (getDecodedStream / releaseDecodedStream).
//
// Defined here: PdfMem::setAsideLoaded, readFileObject, setRenumbering,
// loadSetAside, getDecodedStream, releaseDecodedStream, ownAllStreamData.
#pragma once

#include <cstdint>
#include <vector>

#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"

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

private:
    PdfMem& m_document;
    std::vector<int32_t> m_oldToNew;
    std::vector<int32_t> m_newToOld;
};

} // namespace pdflib
