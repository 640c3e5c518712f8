// Document timestamps: an RFC 3161 timestamp over the whole document as it stands, in a
// signature field of its own (/Type /DocTimeStamp, /SubFilter /ETSI.RFC3161), appended as
// an incremental update. A document timestamp after the validation data keeps the earlier
// signatures and that data verifiable after their algorithms or certificates have aged;
// archives add one before the last timestamp authority's certificate expires.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdflib/document/appendupdate.h"

namespace pdflib {

class PdfMem;
class SegmentedBuffer;
class SizeCache;

struct DocumentTimestamp {
    UpdatePlan next;            // how an update after this one continues the file
    std::vector<uint8_t> token; // the timestamp token (a ContentInfo)
    std::string contents;       // the /Contents string as written, "<" to ">"
};

// Appends to output (which holds the document as `plan` describes it) an update adding an
// invisible signature field on the first page whose dictionary is a document timestamp with
// a /Contents hole sized from the size cache for `servers`, then fills in /ByteRange and the
// token that one of the servers (blank-separated addresses) returned for the SHA-256 of the
// byte ranges. Raises Ex when no server answers or the token does not fit (the size cache
// is then deleted, as for signatures). `sizes` (none: measured each time) keeps the size.
DocumentTimestamp appendDocumentTimestamp(PdfMem& document, const std::string& servers,
                                          SegmentedBuffer& output, const UpdatePlan& plan,
                                          SizeCache* sizes, long timeoutMs = 60000);

} // namespace pdflib
