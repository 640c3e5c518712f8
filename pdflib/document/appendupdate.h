// One incremental update appended to a file: the one way every later revision is written
// (a signature on a signed or encrypted document, the document security store, a document
// timestamp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace pdflib {

class PdfCrypt;
class PdfMem;
class PdfWriter;
class WriteBytes;

// How the next update continues the file.
struct UpdatePlan {
    // The file's highest object number: every object numbered above it is new and written.
    int highestObjNum = 0;
    // The file's last cross-reference section (the update's /Prev).
    int64_t prevOffset = 0;
    // That section is a cross-reference stream: the update writes a stream too.
    bool xrefStream = false;
    // The file is encrypted: the update must be too, with `encryptor` (the document's
    // security handler, the file's key), and its trailer names the file's /Encrypt. An
    // encrypted file without a handler is refused rather than continued in clear.
    bool fileEncrypted = false;
    PdfCrypt* encryptor = nullptr;
    // Makes /ID repeatable in tests.
    std::optional<std::array<uint8_t, 16>> fixedIdForTesting;
};

// Appends to output (which holds the file exactly as `plan` describes it) the objects of
// document marked changed and every object above plan.highestObjNum, under their own numbers
// and generations, then a cross-reference section chaining to plan.prevOffset, whose /Size
// covers every number the file and the update use and whose /ID keeps the file's first
// string. The writer (whose object offsets the caller may read afterwards) is set up here.
// Leaves the document's objects unmarked. Returns the plan for an update after this one.
// Raises Ex when the sink refuses bytes or the document cannot be written.
// After a write: makes the document's table reach the highest number the writer used (its
// cross-reference stream, object streams), so that objects made later take numbers above it
// instead of redefining one the file already uses.
void reserveWrittenNumbers(PdfMem& document, const PdfWriter& writer);

UpdatePlan appendUpdate(PdfMem& document, PdfWriter& writer, const UpdatePlan& plan,
                        WriteBytes& output);

} // namespace pdflib
