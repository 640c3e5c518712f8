// PdfWriter: serialises a document (PdfMem) onto a WriteBytes sink.
//
// Two modes:
// - rewrite: a complete new file. Header, every object reachable from the page tree, the
//   catalog, /Info, /Encrypt and the signature dictionary under new numbers 1..n (in the
//   order they are first reached), one flat /Pages node listing every page, one
//   cross-reference section starting at 0 and a trailer with a fresh /ID. Afterwards the
//   document holds the renumbered table and is in append mode. A document read with object
//   streams (version 1.5 or later) keeps that compact form: objects other than streams and
//   the signature dictionary go into object streams, and a cross-reference stream replaces
//   the table and trailer (pdfwriterstreams.cpp).
// - append (document's appendMode set): only objects marked `changed`, under their own
//   numbers, followed by a cross-reference section and a trailer whose /Prev chains to the
//   previous section. The caller has put the loaded file's bytes into the sink first.
//
// While writing, the sink offset of every object header is recorded (getObjectOffset), and
// for the document's signature dictionary (sigObjNum) where its /ByteRange placeholder and
// its /Contents hole begin (signatureSlots): the signing fills those in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/vector.h"
#include "base/writebytes.h"

namespace pdflib {

class PdfMem;
class PdfObjects;
class PdfCrypt;
class PdfObject;
class MemBuffer;
class Tok;
class TokWriter;

// Sink offsets of the values of a signature dictionary's /ByteRange and /Contents entries
// ("[" of the placeholder, "<" of the hole); 0 when not written.
struct SignatureSlots {
    int64_t byteRange = 0;
    int64_t contents = 0;
};

class PdfWriter {
public:
    explicit PdfWriter(PdfMem& document);
    virtual ~PdfWriter();
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    // Write the document; raises Ex on a document the writer cannot serialise (the sink
    // then holds a partial write). Returns false when the sink refused bytes.
    bool write(WriteBytes& sink, bool appendOnly);

    // The sink offset of the "n 0 obj" header of object n; 0 when n was not written.
    int64_t getObjectOffset(int n) const;
    // Where the signature dictionary's entries were written by the last write().
    const SignatureSlots& signatureSlots() const { return m_signatureSlots; }
    // One past the highest object number with a recorded offset.
    size_t offsetCount() const { return offsets.count(); }

    // Append mode: the loaded file's highest object number (the cross-reference writer
    // raises it to the highest number it lists) and the previous section's offset.
    int32_t highestObjNum = 0;
    int64_t prevOffset = 0;
    // Offset of the "xref" keyword written last.
    int64_t xrefOffset = 0;

    // Append mode: write the update's cross-reference section as a stream (the file's last
    // section is one) instead of a table.
    bool xrefStream = false;
    // Append mode on an encrypted file: new and changed objects are encrypted with this
    // handler (the signature's /Contents excepted) and the trailer names the document's
    // /Encrypt. Null: the update is written in clear, which is refused for a document that
    // was read encrypted unless allowPlainUpdate says the target is no longer encrypted.
    void setUpdateEncryption(PdfCrypt* crypt, bool allowPlainUpdate = false) {
        m_encryptor = crypt;
        m_allowPlainUpdate = allowPlainUpdate;
    }

    // The last write ended with a cross-reference stream (an update after it writes one).
    bool wroteXrefStream() const { return m_compact || (m_appendOnly && xrefStream); }

    // Makes /ID repeatable in tests: both strings become this value.
    void setFileIdentifierForTesting(const std::array<uint8_t, 16>& id) { m_fixedId = id; }

private:
    void raiseVersionForOpenTypeFonts();
    // False when no object of the document can be a font file whose /Subtype is /OpenType.
    bool mayHoldOpenTypeFontFile();
    void resolveNamedDestinations();
    void reduceNames();
    void rewrite();
    void writeObjects(PdfObjects& table, int root, int info);
    void writeHeader();
    void writeXrefAndTrailer(int root, int info);
    // Append mode (pdfwriterupdate.cpp): one object encrypted for the update (with `value`
    // written in place of the object's own value when given), and the cross-reference stream.
    void writeEncryptedObject(int n, PdfObject& object, TokWriter& writer,
                              const Tok* value = nullptr);
    void writeXrefStream(int root, int info);
    // Trailer pieces both section kinds share: "/Encrypt ...\n" on an encrypted update (else
    // empty), and the /ID array (empty when an encrypted file without /ID must keep none).
    std::string encryptEntry();
    // Generation of object n in the output: the loaded file's in an update, else 0.
    int generationOf(int n) const;
    std::string idEntryValue();
    // The compact form of writeObjects (object streams and a cross-reference stream).
    void writeObjectsCompact(PdfObjects& table, int root, int info);
    void writeStreamObject(int n, std::string_view dict, const MemBuffer& data);
    // One indirect object: "n g obj", the value (encrypted in an encrypted update), "endobj"
    // on a line of its own. Records its offset.
    void writeIndirectObject(int n, PdfObject& object, TokWriter& writer);
    // The same for an object set aside whose value was copied from the file's bytes.
    void writeCopiedObject(int n, std::string_view value);
    // The same for a stream set aside: its dictionary copied, its data from the file image.
    void writeCopiedStream(int n, std::string_view dict, std::span<const uint8_t> data);
    // An object that the table had set aside and that was read back for the write is set
    // aside again when this goes out of scope.
    struct SetAsideAgain {
        PdfObjects& table;
        int n;
        bool on;
        ~SetAsideAgain();
    };
    // Rewrite mode: whether the loaded document had objects in object streams and a version
    // that allows them.
    bool usesObjectStreams() const;
    // /Length of a stream object must follow its data (decryption, repair change it).
    void fixStreamLength(PdfObjects& table, PdfObject& object);

    // Rewrite mode: the new number of old object `old` (moving it and, depth first, every
    // object it refers to into the new table); 0 when no such object exists.
    int number(int old);
    int assignNumber(int old, PdfObject& object);

    bool emit(const void* data, size_t length);
    bool emit(std::string_view text) { return emit(text.data(), text.size()); }

    PdfMem& m_document;
    WriteBytes* m_sink = nullptr;
    bool m_appendOnly = false;
    bool m_sinkFailed = false;
    bool m_compact = false;
    Vector<int64_t> offsets{200};
    std::vector<int32_t> m_renumberMap;
    // Rewrite mode: the old number of each new number given to an object set aside.
    std::vector<int32_t> m_newToOld;
    std::unique_ptr<PdfObjects> m_newTable;
    int32_t m_nextNumber = 1;
    std::optional<std::array<uint8_t, 16>> m_fixedId;
    PdfCrypt* m_encryptor = nullptr;
    bool m_allowPlainUpdate = false;
    SignatureSlots m_signatureSlots;
};

} // namespace pdflib
