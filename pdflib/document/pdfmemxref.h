// Finding the header and the cross-reference chain (PdfMem's first stage).
//
// Takes: the file image. Gives: the version of the "%PDF-" header, the cross-reference index
// (PdfMem::xref) merged from every section of the chain, newest first: classic tables,
// cross-reference streams, hybrid files (a table with /XRefStm), /Prev chains, the first-page
// section of linearized files, and a backward scan for "xref" when startxref is unusable;
// the sections read (PdfMem::sections, damagedSections) and the trailer values (/Root,
// /Info, /Encrypt, /ID). Raises Ex when the newest section cannot be read at all; PdfMem
// then re-bases the image or rebuilds the index by scanning (pdfmemrepair.h).
//
// Defined here: PdfMem::readVersion, loadAllXrefTables, linearizedFirstPageOffset,
// findStartxref, scanBackForXref, loadXref, readXrefSection, loadHybridStream,
// readClassicSection, readXrefStream, takeTrailerValues.
#pragma once

#include <cstdint>
#include <vector>

#include "pdflib/document/pdfmem.h"

namespace pdflib {

// What one section of the chain points to next.
struct PdfMem::SectionResult {
    int64_t prev = 0;
    int64_t xrefStm = 0;
    std::vector<int> freed; // entries a classic section set free (sorted)
};

} // namespace pdflib
