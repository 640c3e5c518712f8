// The parts of PdfWriter that only an incremental update needs: objects encrypted with the
// document's security handler, the cross-reference stream for files whose last section is
// a stream, and the trailer entries shared by both kinds of section.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "base/membuffer.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"
#include "platform/clock.h"

namespace pdflib {

namespace {

// Replaces every string below root by its encrypted form. With skipContents, the /Contents
// entry of root itself (the signature value, which must stay in clear) is left alone.
void encryptStrings(PdfCrypt& crypt, Tok* root, bool skipContents) {
    std::vector<Tok*> todo{root};
    while (!todo.empty()) {
        Tok* node = todo.back();
        todo.pop_back();
        if (!node)
            continue;
        if (node->type == TokType::String) {
            node->setOwnedText(crypt.encryptStringText(node->text()));
            continue;
        }
        if (node->type != TokType::Array && node->type != TokType::Dictionary)
            continue;
        const bool dict = node->type == TokType::Dictionary;
        for (int i = 0; i < node->itemCount(); ++i) {
            if (dict && skipContents && node == root) {
                const Tok* key = node->getKey(i);
                if (key && key->text() == "/Contents")
                    continue;
            }
            todo.push_back(node->getItem(i));
        }
    }
}

std::string hexId(std::span<const uint8_t> bytes) {
    return "<" + hexEncode(bytes) + ">";
}

// Big-endian field of `width` bytes.
void putField(std::string& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

void PdfWriter::writeEncryptedObject(int n, PdfObject& object, TokWriter& writer,
                                     const Tok* value) {
    PdfMem& doc = m_document;
    PdfCrypt& crypt = *m_encryptor;
    // The encryption dictionary is never encrypted.
    if (n == doc.encryptObjNum) {
        object.write(writer);
        return;
    }
    crypt.setCurrentObject(n, generationOf(n));
    const Tok* source = value ? value : object.value.get();
    TokPtr copy = source ? source->clone() : nullptr;
    if (copy)
        encryptStrings(crypt, copy.get(), n == doc.sigObjNum);
    if (!object.isStream()) {
        writer.write(copy.get());
        return;
    }
    auto& stream = static_cast<StreamDict&>(object);
    stream.updateTypeFlags();
    const bool clear = stream.isXRef || (stream.isMetadata && !crypt.encryptMetadata()) ||
                       hasCryptFilter(stream.dict());
    MemBuffer cipher;
    if (!clear && stream.data.size() > 0)
        crypt.encryptStream(stream.data.data(), static_cast<size_t>(stream.data.size()), cipher,
                            stream.dict() && stream.dict()->isType("/EmbeddedFile"));
    const MemBuffer& body = clear ? stream.data : cipher;
    const auto length = static_cast<int>(body.size());
    if (copy && copy->type == TokType::Dictionary) {
        if (Tok* entry = copy->get("/Length")) {
            // A reference becomes the number itself: the update holds the length it wrote.
            entry->type = TokType::Number;
            entry->isReal = false;
            entry->clearText();
            entry->setInt(length);
        } else {
            copy->addEntry("/Length", length);
        }
    }
    writer.write(copy.get());
    writer.writeRaw("stream\n");
    if (body.size() > 0)
        writer.writeRaw(body.data(), static_cast<size_t>(body.size()));
    writer.writeRaw("\nendstream\n");
}

int PdfWriter::generationOf(int n) const {
    return m_appendOnly ? m_document.generationOf(n) : 0;
}

std::string PdfWriter::encryptEntry() {
    if (!m_appendOnly || !m_encryptor)
        return {};
    const PdfMem& doc = m_document;
    if (doc.encryptObjNum > 0)
        return "/Encrypt " + std::to_string(doc.encryptObjNum) + " " +
               std::to_string(generationOf(doc.encryptObjNum)) + " R\n";
    const Tok* dict = doc.encryptDictionary();
    if (!dict)
        return {};
    MemBuffer text;
    TokWriter(text).write(dict);
    std::string entry = "/Encrypt ";
    entry.append(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(text.size()));
    if (entry.back() != '\n')
        entry += '\n';
    return entry;
}

std::string PdfWriter::idEntryValue() {
    const PdfMem& doc = m_document;
    const bool keepFirst = m_appendOnly && doc.hasFileId && !doc.fileId1.empty();
    // The file key of an encrypted document depends on the first /ID string: a file that
    // has none must not gain one in an update.
    if (m_appendOnly && m_encryptor && !keepFirst)
        return {};
    std::array<uint8_t, 16> fresh{};
    if (m_fixedId)
        fresh = *m_fixedId;
    else
        fresh = PdfCrypt::makeFileIdentifier(static_cast<uint32_t>(highestObjNum),
                                             platform::tickCount());
    // An update keeps the file's permanent identifier; only the second string changes.
    std::string id = "[";
    id += keepFirst ? hexId(doc.fileId1) : hexId(fresh);
    id += hexId(fresh);
    id += "]";
    return id;
}

void PdfWriter::writeXrefStream(int root, int info) {
    PdfMem& doc = m_document;
    // The stream takes the next free number after everything the update and the file hold.
    size_t top = static_cast<size_t>(highestObjNum > 0 ? highestObjNum : 0);
    for (size_t n = top + 1; n < offsets.count(); ++n)
        if (offsets[n] != 0)
            top = n;
    const size_t self = top + 1;
    const int64_t selfOffset = m_sink->size();
    offsets.set(self, selfOffset);
    highestObjNum = static_cast<int32_t>(self);
    xrefOffset = selfOffset;
    doc.startxrefOffset = selfOffset;

    // Runs of consecutive written numbers, as /Index pairs.
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t n = 1; n < offsets.count(); ++n) {
        if (offsets[n] == 0)
            continue;
        if (!runs.empty() && runs.back().first + runs.back().second == n)
            ++runs.back().second;
        else
            runs.emplace_back(n, 1);
    }
    int offsetWidth = 1;
    while (offsetWidth < 8 && (static_cast<uint64_t>(selfOffset) >> (8 * offsetWidth)) != 0)
        ++offsetWidth;

    std::string rows;
    std::string index = "[";
    for (const auto& [first, count] : runs) {
        index += std::to_string(first) + " " + std::to_string(count) + " ";
        for (size_t n = first; n < first + count; ++n) {
            rows += '\1';
            putField(rows, static_cast<uint64_t>(offsets[n]), offsetWidth);
            putField(rows, static_cast<uint64_t>(generationOf(static_cast<int>(n))), 2);
        }
    }
    index.back() = ']';

    std::string dict = std::to_string(self) + " 0 obj\n<<\n/Type /XRef\n";
    dict += "/Size " + std::to_string(self + 1) + "\n";
    dict += "/Index " + index + "\n";
    dict += "/W [1 " + std::to_string(offsetWidth) + " 2]\n";
    dict += "/Root " + std::to_string(root) + " " + std::to_string(generationOf(root)) + " R\n";
    if (info != 0)
        dict += "/Info " + std::to_string(info) + " " + std::to_string(generationOf(info)) + " R\n";
    if (prevOffset != 0)
        dict += "/Prev " + std::to_string(prevOffset) + "\n";
    dict += encryptEntry();
    if (const std::string id = idEntryValue(); !id.empty())
        dict += "/ID " + id + "\n";
    dict += "/Length " + std::to_string(rows.size()) + "\n>>\nstream\n";
    emit(dict);
    emit(rows);
    char tail[96];
    const int len =
        std::snprintf(tail, sizeof tail, "\nendstream\nendobj\nstartxref\n%lld\n%%%%EOF\n",
                      static_cast<long long>(selfOffset));
    emit(tail, static_cast<size_t>(len));
}

} // namespace pdflib
