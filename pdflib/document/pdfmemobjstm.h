// Object streams (PdfMem's loading of compressed objects).
//
// Takes: an index entry that names an object stream and the member's place in it. Gives:
// the members of that stream as loaded objects (only the version the index names; one
// member alone while reading on demand), through a cache of decoded streams (up to 16
// streams within 8 MB). Salvage: a stream whose deflate data is damaged gives the members
// whose bytes inflated completely (they go to PdfMem::mendedObjects), a damaged member
// keeps its first complete dictionary, and a member the stream does not hold is read from an
// uncompressed copy found by the header scan.
//
// Defined here: PdfMem::decodeObjectStream, objectStreamMembers, loadCompressedOrScan,
// decodedObjectStream, loadCompressed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/document/pdfmem.h"

namespace pdflib {

// One entry of an object stream's header: an object number and its offset relative to
// /First.
struct ObjStmMember {
    int64_t num;
    int64_t offset;
};

// A decoded object stream with its header, kept for the next member read from it.
struct PdfMem::ObjStmData {
    int streamNum = 0;
    MemBuffer decoded;
    int64_t first = 0;
    // Only the bytes before damage in the compressed data could be decoded.
    bool cut = false;
    std::vector<ObjStmMember> members;
    std::vector<int64_t> starts; // member offsets, sorted
};

} // namespace pdflib
