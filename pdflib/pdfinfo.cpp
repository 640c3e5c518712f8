// The facade's document information work: refreshing the /Info dictionary and the
// catalog's XMP /Metadata stream from the pieces in document/metadata.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/trace.h"
#include "pdflib/document/metadata.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/document/xmppacket.h"
#include "pdflib/pdf.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/text.h"

namespace pdflib {

namespace {

Tok* follow(PdfObjects& table, Tok* value) {
    if (value && value->type == TokType::Reference)
        return table.getValue(value->intValue);
    return value;
}

// An /Info entry that is missing or whose stored string form has at most two characters
// ("()" or "<>").
bool isEmptyEntry(PdfObjects& table, Tok* info, std::string_view key) {
    Tok* value = follow(table, info->get(key));
    return !value || value->textLength() <= 2;
}

std::u16string entryText(PdfObjects& table, Tok* info, std::string_view key) {
    Tok* value = follow(table, info ? info->get(key) : nullptr);
    if (!value || value->type != TokType::String)
        return {};
    return pdfStringToText(value->text());
}

std::u16string xmpDateOf(const std::u16string& pdfDate) {
    const int64_t t = parsePdfDate(platform::utf16ToAnsi(pdfDate));
    return t == 0 ? std::u16string() : formatXmpDate(t);
}

// The XMP properties that mirror the /Info entries a save changes, and the packet's own
// dates and identifiers.
constexpr XmpName kXmpModifyDate{kXmpBasicNs, "xmp", "ModifyDate"};
constexpr XmpName kXmpMetadataDate{kXmpBasicNs, "xmp", "MetadataDate"};
constexpr XmpName kXmpCreateDate{kXmpBasicNs, "xmp", "CreateDate"};
constexpr XmpName kXmpCreatorTool{kXmpBasicNs, "xmp", "CreatorTool"};
constexpr XmpName kXmpProducer{kXmpPdfNs, "pdf", "Producer"};
constexpr XmpName kXmpInstanceId{kXmpMediaManagementNs, "xmpMM", "InstanceID"};
constexpr XmpName kXmpDocumentId{kXmpMediaManagementNs, "xmpMM", "DocumentID"};
constexpr XmpName kXmpTitle{kXmpDublinCoreNs, "dc", "title"};

// The last component of a path: the folders of the signer's machine stay out of the
// document.
std::u16string baseName(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The catalog's /Metadata stream, or null when there is none to refresh. A /Metadata naming
// a missing object (a damaged file) has no packet; a rewrite writes the reference as null.
StreamDict* metadataStream(PdfMem& doc) {
    PdfObjects& table = *doc.objects;
    Tok* catalog = table.getValue(doc.rootObjNum);
    Tok* ref = catalog ? catalog->get("/Metadata") : nullptr;
    if (!ref || ref->type != TokType::Reference || ref->intValue <= 0)
        return nullptr;
    PdfObject* object = table.getObject(ref->intValue);
    if (!object || !object->isStream())
        return nullptr;
    return static_cast<StreamDict*>(object);
}

// The decoded packet of the metadata stream; nothing when it cannot be decoded.
std::optional<std::string> packetBytes(PdfMem& doc, StreamDict& stream) {
    MemBuffer decoded;
    if (!stream.decodeFilters(decoded, &doc)) {
        trace("metadata stream %d does not decode: left as it is", stream.objNum);
        return std::nullopt;
    }
    return std::string(decoded.text());
}

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

bool Pdf::setInformationEntry(std::u16string_view name, std::u16string_view text) {
    try {
        checkPermission(8, 8);
        PdfMem& doc = *m_document;
        PdfObject* info = doc.getInfoDict(true);
        if (!info)
            VK_THROW("invalid /Info object number");
        std::string key = platform::utf16ToAnsi(name);
        if (key.empty() || key[0] != '/')
            key.insert(0, 1, '/');
        if (!text.empty())
            doc.objects->setValueOn(info->objNum, key, Tok::makeString(text, info->objNum));
        else
            doc.objects->removeKeyOn(info->objNum, key);
        return true;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        return false;
    }
}

bool Pdf::updateInformation(const std::u16string& targetPath) {
    if (!m_document)
        return false;
    PdfMem& doc = *m_document;
    if (doc.infoObjNum == 0)
        return false;
    PdfObjects& table = *doc.objects;
    // A damaged file's /Info may name a missing object or something else than a dictionary:
    // it is left alone, and the writer leaves it out of the trailer it writes.
    const Tok* infoValue = table.getValue(doc.infoObjNum);
    if (!infoValue || infoValue->type != TokType::Dictionary)
        return false;

    // An entry /Info lacks takes the value the XMP packet gives, so that both keep agreeing.
    std::optional<XmpPacket> packet;
    if (StreamDict* stream = metadataStream(doc)) {
        if (std::optional<std::string> bytes = packetBytes(doc, *stream); bytes && !isBlank(*bytes))
            packet.emplace(*bytes);
    }
    auto fromPacket = [&](const XmpName& name) -> std::u16string {
        if (!packet || !packet->ok())
            return {};
        const std::optional<std::string> value = packet->value(name);
        return value ? platform::utf8ToUtf16(*value) : std::u16string();
    };

    InfoChanges changes;
    // An existing /Creator names the application that made the document: it stays.
    if (isEmptyEntry(table, table.getValue(doc.infoObjNum), "/Creator")) {
        const std::u16string tool = fromPacket(kXmpCreatorTool);
        changes.creator = setInformationEntry(u"/Creator", tool.empty() ? producerBanner() : tool);
    }
    setInformationEntry(u"/Producer", producerBanner());
    if (isEmptyEntry(table, table.getValue(doc.infoObjNum), "/Title")) {
        std::u16string title = fromPacket(kXmpTitle);
        if (title.empty() && !targetPath.empty())
            title = baseName(targetPath) + u" - " + producerBanner();
        if (!title.empty())
            changes.title = setInformationEntry(u"/Title", title);
    }
    const std::u16string date = platform::ansiToUtf16(formatPdfDate(now()));
    if (isEmptyEntry(table, table.getValue(doc.infoObjNum), "/CreationDate")) {
        const std::string created =
            xmpDateToPdfDate(platform::utf16ToUtf8(fromPacket(kXmpCreateDate)));
        changes.creationDate = setInformationEntry(
            u"/CreationDate", created.empty() ? date : platform::ansiToUtf16(created));
    }
    setInformationEntry(u"/ModDate", date);
    updateXmp(changes);
    return true;
}

bool Pdf::synchroniseXmp() {
    return updateXmp(InfoChanges{});
}

bool Pdf::updateXmp(const InfoChanges& changes) {
    if (!m_document)
        return false;
    PdfMem& doc = *m_document;
    PdfObjects& table = *doc.objects;
    StreamDict* metadata = metadataStream(doc);
    if (!metadata)
        return false;
    auto& stream = *metadata;
    const int n = stream.objNum;
    const std::optional<std::string> old = packetBytes(doc, stream);
    if (!old)
        return false;

    Tok* info = doc.infoObjNum ? table.getValue(doc.infoObjNum) : nullptr;
    std::string packet;
    if (isBlank(*old)) {
        // An empty stream has nothing to keep: a packet is built from /Info.
        XmpFields fields;
        fields.creatorTool = entryText(table, info, "/Creator");
        fields.producer = entryText(table, info, "/Producer");
        fields.title = entryText(table, info, "/Title");
        fields.author = entryText(table, info, "/Author");
        fields.subject = entryText(table, info, "/Subject");
        fields.keywords = entryText(table, info, "/Keywords");
        fields.createDate = xmpDateOf(entryText(table, info, "/CreationDate"));
        fields.modifyDate = xmpDateOf(entryText(table, info, "/ModDate"));
        fields.documentUuid = m_fixedUuid ? *m_fixedUuid : newUuidText();
        packet = platform::utf16ToUtf8(buildXmpPacket(fields));
    } else {
        // Only what the save owns changes; every other property, schema and the packet's
        // header stay as they are. A packet that does not parse is left alone.
        XmpPacket xmp(*old);
        if (!xmp.ok()) {
            trace("metadata stream %d: the XMP packet does not parse (%s); left as it is", n,
                  xmp.error().c_str());
            return false;
        }
        std::u16string modified = xmpDateOf(entryText(table, info, "/ModDate"));
        if (modified.empty())
            modified = formatXmpDate(now());
        const std::string modifiedText = platform::utf16ToUtf8(modified);
        xmp.set(kXmpModifyDate, modifiedText);
        xmp.set(kXmpMetadataDate, modifiedText);
        if (const std::u16string producer = entryText(table, info, "/Producer"); !producer.empty())
            xmp.set(kXmpProducer, platform::utf16ToUtf8(producer));
        const std::string instance = m_fixedUuid ? *m_fixedUuid : newUuidText();
        if (!instance.empty())
            xmp.set(kXmpInstanceId, "uuid:" + instance);
        const std::string document = m_fixedUuid ? *m_fixedUuid : newUuidText();
        if (!document.empty())
            xmp.addIfMissing(kXmpDocumentId, "uuid:" + document);
        if (changes.creator)
            xmp.addIfMissing(kXmpCreatorTool,
                             platform::utf16ToUtf8(entryText(table, info, "/Creator")));
        if (changes.title)
            xmp.addLanguageAlternativeIfMissing(
                kXmpTitle, platform::utf16ToUtf8(entryText(table, info, "/Title")));
        if (changes.creationDate) {
            const std::u16string created = xmpDateOf(entryText(table, info, "/CreationDate"));
            if (!created.empty())
                xmp.addIfMissing(kXmpCreateDate, platform::utf16ToUtf8(created));
        }
        packet = xmp.result();
    }
    if (packet == *old)
        return false;

    stream.data = MemBuffer(std::vector<uint8_t>(packet.begin(), packet.end()));
    stream.changed = true;
    // The plain packet replaces whatever encoding the old data had.
    table.removeKeyOn(n, "/Filter");
    table.removeKeyOn(n, "/DecodeParms");
    table.removeKeyOn(n, "/DL");

    const int size = static_cast<int>(packet.size());
    Tok* length = stream.dict()->get("/Length");
    if (!length) {
        table.setValueOn(n, "/Length", Tok::makeInt(size, n));
    } else if (length->type == TokType::Reference) {
        PdfObject* lengthObject = table.getObject(length->intValue);
        if (!lengthObject || !lengthObject->value || lengthObject->value->type != TokType::Number) {
            stream.setLength(size);
        } else {
            lengthObject->value->setInt(size);
            lengthObject->changed = true;
        }
    } else if (length->type == TokType::Number) {
        length->setInt(size);
    } else {
        return false;
    }
    stream.changed = true;
    return true;
}

} // namespace pdflib
