// PdfWriter, compact form of a rewrite: object streams and a cross-reference stream.
//
// Every object that may live in an object stream (not a stream, not a signature dictionary,
// not the encryption dictionary) is serialised into a batch; each full batch becomes one
// Flate-compressed /ObjStm object numbered after the table. Streams and the other objects are
// written as usual, with their offsets recorded. The cross-reference stream comes last, numbered
// after the object streams, and carries the trailer entries.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/xreftable.h"
#include "pdflib/filters/flateencoder.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"

namespace pdflib {

namespace {

// Objects per object stream: large enough for Flate to find the repetitions between
// similar objects (on 150,000 small objects, 200 a stream gives an 18% smaller and faster
// result than 100), small enough that a reader unpacking one object decodes little.
constexpr size_t kObjectsPerStream = 200;
constexpr size_t kFlateChunk = 64 * 1024;

// One row of the cross-reference stream.
struct XrefRow {
    int64_t field2 = 0;  // offset, or the object stream's number
    uint32_t field3 = 0; // generation (65535 for object 0), or the index in the object stream
    uint8_t type = 0;    // 0 free, 1 at an offset, 2 in an object stream
};

int bytesFor(int64_t value) {
    int n = 1;
    while (n < 8 && (value >> (8 * n)) != 0)
        ++n;
    return n;
}

void appendBigEndian(std::string& out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

MemBuffer deflate(std::string_view bytes) {
    MemBuffer out;
    FlateEncoder encoder(out, kFlateChunk);
    encoder.writeBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
    encoder.finish();
    return out;
}

} // namespace

bool PdfWriter::usesObjectStreams() const {
    // Version texts are one decimal; 1.45 keeps a stored 1.5 from comparing below itself.
    if (m_document.pdfVersion < 1.45)
        return false;
    const XrefTable& xref = m_document.xref;
    for (int n = 1; n < xref.count(); ++n)
        if (const XrefTable::XrefEntry* entry = xref.find(n);
            entry && entry->type == XrefTable::kCompressed)
            return true;
    return false;
}

void PdfWriter::writeStreamObject(int n, std::string_view dict, const MemBuffer& data) {
    offsets.set(static_cast<size_t>(n), m_sink->size());
    char head[32];
    const int len = std::snprintf(head, sizeof head, "%d 0 obj\n", n);
    emit(head, static_cast<size_t>(len));
    emit(dict);
    emit("stream\n");
    emit(data.data(), data.bytes().size());
    emit("\nendstream\nendobj\n");
}

void PdfWriter::writeObjectsCompact(PdfObjects& table, int root, int info) {
    writeHeader();
    PdfMem& doc = m_document;
    const auto end = static_cast<size_t>(table.count());
    std::vector<XrefRow> rows;
    // One row per object, per object stream and for the cross-reference stream itself.
    rows.reserve(end + end / kObjectsPerStream + 2);
    rows.resize(end);
    if (!rows.empty())
        rows[0] = {0, 65535, 0};
    int nextNumber = static_cast<int>(end > 0 ? end : 1);

    TokWriter writer(*m_sink);
    MemBuffer members;
    TokWriter memberWriter(members);
    std::string header;
    std::vector<size_t> batch; // object numbers in the pending object stream

    auto flush = [&] {
        if (batch.empty())
            return;
        const int streamNum = nextNumber++;
        for (size_t k = 0; k < batch.size(); ++k)
            rows[batch[k]] = {streamNum, static_cast<uint32_t>(k), 2};
        header += '\n';
        const size_t first = header.size();
        header.append(members.text());
        const MemBuffer packed = deflate(header);
        char dict[160];
        const int len = std::snprintf(dict, sizeof dict,
                                      "<<\n/Type /ObjStm\n/N %zu\n/First %zu\n/Filter "
                                      "/FlateDecode\n/Length %zu\n>>\n",
                                      batch.size(), first, packed.bytes().size());
        writeStreamObject(streamNum, std::string_view(dict, static_cast<size_t>(len)), packed);
        rows.resize(static_cast<size_t>(nextNumber));
        rows[static_cast<size_t>(streamNum)] = {offsets[static_cast<size_t>(streamNum)], 0, 1};
        batch.clear();
        header.clear();
        members.reset(0);
    };

    std::string copied;
    std::span<const uint8_t> streamData;
    auto addMember = [&](int n) {
        // "n offset "
        char entry[48];
        char* at = std::to_chars(entry, entry + sizeof entry, n).ptr;
        *at++ = ' ';
        at = std::to_chars(at, entry + sizeof entry, static_cast<int64_t>(members.size())).ptr;
        *at++ = ' ';
        header.append(entry, static_cast<size_t>(at - entry));
    };
    auto endMember = [&](size_t i) {
        if (members.size() == 0 || !isWhiteSpace(members.lastByte()))
            members.writeText("\n");
        batch.push_back(i);
        if (batch.size() >= kObjectsPerStream)
            flush();
    };

    for (size_t i = 1; i < end && !m_sinkFailed; ++i) {
        const bool setAside = table.isEvicted(static_cast<int>(i));
        // A stream set aside is copied from the file's bytes as a stream object.
        if (setAside &&
            m_document.copySetAsideStream(table, static_cast<int>(i), copied, streamData)) {
            rows[i] = {m_sink->size(), 0, 1};
            writeCopiedStream(static_cast<int>(i), copied, streamData);
            continue;
        }
        // An object set aside is copied from the file's bytes when it can be (a signature
        // dictionary, which stays a plain object, is read back).
        copied.clear();
        if (setAside && static_cast<int>(i) != doc.sigObjNum &&
            static_cast<int>(i) != doc.encryptObjNum &&
            m_document.copySetAsideValue(table, static_cast<int>(i), copied) &&
            copied.find("/ByteRange") == std::string::npos) {
            addMember(static_cast<int>(i));
            members.writeText(copied);
            endMember(i);
            continue;
        }
        PdfObject* object = table.getObject(static_cast<int>(i));
        if (!object)
            continue;
        const int n = static_cast<int>(i);
        const SetAsideAgain again{table, n, setAside};
        fixStreamLength(table, *object);
        object->objNum = n;
        // Signature dictionaries (ours and earlier ones, which carry /ByteRange) stay plain
        // objects: validators look for them at file offsets, and ours is patched in place.
        const bool packable =
            !object->isStream() && object->value && n != doc.sigObjNum && n != doc.encryptObjNum &&
            !(object->value->type == TokType::Dictionary && object->value->get("/ByteRange"));
        if (packable) {
            addMember(n);
            object->write(memberWriter);
            object->value->setObjNum(n);
            endMember(i);
            continue;
        }
        rows[i] = {m_sink->size(), 0, 1};
        writeIndirectObject(n, *object, writer);
    }
    flush();

    // The cross-reference stream lists itself too.
    const int xrefNum = nextNumber++;
    rows.resize(static_cast<size_t>(nextNumber));
    xrefOffset = m_sink->size();
    doc.startxrefOffset = xrefOffset;
    rows[static_cast<size_t>(xrefNum)] = {xrefOffset, 0, 1};
    if (xrefNum > highestObjNum)
        highestObjNum = xrefNum;

    int64_t widest = 0;
    for (const XrefRow& row : rows)
        widest = std::max(widest, row.field2);
    const int width2 = bytesFor(widest);
    std::string data;
    data.reserve(rows.size() * static_cast<size_t>(3 + width2));
    for (const XrefRow& row : rows) {
        data += static_cast<char>(row.type);
        appendBigEndian(data, row.field2, width2);
        appendBigEndian(data, row.field3, 2);
    }
    const MemBuffer packed = deflate(data);

    std::string dict = "<<\n/Type /XRef\n/Size " + std::to_string(rows.size()) + "\n/W [1 " +
                       std::to_string(width2) + " 2]\n/Root " + std::to_string(root) + " 0 R\n";
    if (info != 0)
        dict += "/Info " + std::to_string(info) + " 0 R\n";
    dict += "/ID " + idEntryValue();
    dict += "\n/Filter /FlateDecode\n/Length " + std::to_string(packed.bytes().size()) + "\n>>\n";
    writeStreamObject(xrefNum, dict, packed);

    // The object streams and this stream hold numbers past the table: keep them taken, so
    // that objects added later (an update appended to this file) get numbers of their own.
    table.setObject(xrefNum, nullptr);

    char tail[64];
    const int len = std::snprintf(tail, sizeof tail, "startxref\n%lld\n%%%%EOF\n",
                                  static_cast<long long>(xrefOffset));
    emit(tail, static_cast<size_t>(len));
}

} // namespace pdflib
