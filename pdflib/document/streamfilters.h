// The stream filter chain (StreamDict::decodeFilters).
//
// decodeFilters(out, doc) runs the stream's /Filter (else /F) names in order over its raw
// data, each stage getting the matching /DecodeParms (else /DP) entry: the element at its
// position when the parameters are an array, the dictionary itself otherwise. Names are
// matched exactly: /FlateDecode /Fl, /ASCII85Decode /A85, /ASCIIHexDecode, /LZWDecode /LZW,
// /DCTDecode /DCT, /JPXDecode /JPX, /JBIG2Decode, /CCITTFaxDecode /CCF, /Crypt.
//
// Results:
// - true: `out` holds the decoded bytes. With no filter (or an empty filter array) `out` is
//   a view of the stream's own data (out.ownsData() is false) and shares its lifetime;
//   otherwise `out` owns a new buffer.
// - false: a stage failed (damaged or truncated data, an unknown filter, unusable fax or
//   JBIG2 parameters, a stage output past maxDecodedSize(), no security handler for
//   /Crypt). The stream is left unchanged.
// - Ex propagates for format errors of the ASCII85, hexadecimal and LZW data and from the
//   jbig2Decode / jpeg2000Decode hooks.
//
// The document (may be null) resolves indirect parameters, /Width and /Height, and loads a
// /JBIG2Globals stream; /Crypt stages are decrypted by its security handler
// (PdfMem::decryptCryptStage), and fail without a document.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pdflib {

class PdfMem;
class StreamDict;

} // namespace pdflib
