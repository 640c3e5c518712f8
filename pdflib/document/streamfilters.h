// The stream filter chain (StreamDict::decodeFilters) and its hook for /Crypt.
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
// /JBIG2Globals stream; /Crypt stages need it too.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pdflib {

class PdfMem;
class StreamDict;

// Decrypts one /Crypt stage of `stream` with the crypt filter named `cryptFilterName`: the
// /Name of the stage's parameters with its slash ("/StdCF", "/Identity"), empty when none
// is given (PdfCrypt::decryptStream takes the name in this form). Writes the result to
// `output` and returns true; returns false when the document has no security handler or
// the data cannot be decrypted. Metadata that the handler leaves in clear is copied as it
// is. Whether the stream's data is still encrypted at this point depends on the reader's
// load-time decryption: if that already applied the stream's own crypt filter, the hook
// copies.
using CryptFilterHook = bool (*)(PdfMem& doc, const StreamDict& stream,
                                 std::string_view cryptFilterName, std::span<const uint8_t> input,
                                 std::vector<uint8_t>& output);

// Installs the /Crypt decryption (the security handler code does this once). Without a
// hook, or without a document, a /Crypt stage fails.
void setCryptFilterHook(CryptFilterHook hook);
CryptFilterHook cryptFilterHook();

} // namespace pdflib
