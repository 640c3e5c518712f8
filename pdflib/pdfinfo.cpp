// The facade's document information work: refreshing the /Info dictionary and the
// catalog's XMP /Metadata stream from the pieces in document/metadata.h.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/metadata.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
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

// The value of an XMP property written either as attribute (name='v' or name="v") or as
// element (<name>v</name>); empty when absent.
std::string xmpProperty(std::string_view xmp, std::string_view name) {
    size_t pos = 0;
    while ((pos = xmp.find(name, pos)) != std::string_view::npos) {
        size_t p = pos + name.size();
        pos = p;
        if (p < xmp.size() && xmp[p] == '>') {
            const size_t end = xmp.find('<', p + 1);
            if (end != std::string_view::npos)
                return std::string(xmp.substr(p + 1, end - p - 1));
            continue;
        }
        while (p < xmp.size() &&
               (xmp[p] == ' ' || xmp[p] == '\t' || xmp[p] == '\n' || xmp[p] == '\r'))
            ++p;
        if (p >= xmp.size() || xmp[p] != '=')
            continue;
        ++p;
        while (p < xmp.size() &&
               (xmp[p] == ' ' || xmp[p] == '\t' || xmp[p] == '\n' || xmp[p] == '\r'))
            ++p;
        if (p >= xmp.size() || (xmp[p] != '\'' && xmp[p] != '"'))
            continue;
        const size_t end = xmp.find(xmp[p], p + 1);
        if (end != std::string_view::npos)
            return std::string(xmp.substr(p + 1, end - p - 1));
    }
    return {};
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

    setInformationEntry(u"/Creator", producerBanner());
    setInformationEntry(u"/Producer", producerBanner());
    if (!targetPath.empty() && isEmptyEntry(table, table.getValue(doc.infoObjNum), "/Title"))
        setInformationEntry(u"/Title", targetPath + u" - " + producerBanner());
    const std::u16string date = platform::ansiToUtf16(formatPdfDate(now()));
    if (isEmptyEntry(table, table.getValue(doc.infoObjNum), "/CreationDate"))
        setInformationEntry(u"/CreationDate", date);
    setInformationEntry(u"/ModDate", date);
    synchroniseXmp();
    return true;
}

bool Pdf::synchroniseXmp() {
    if (!m_document)
        return false;
    PdfMem& doc = *m_document;
    PdfObjects& table = *doc.objects;
    Tok* catalog = table.getValue(doc.rootObjNum);
    Tok* ref = catalog ? catalog->get("/Metadata") : nullptr;
    if (!ref || ref->type != TokType::Reference || ref->intValue <= 0)
        return false;
    // A /Metadata naming a missing object (a damaged file) has no packet to refresh; a
    // rewrite writes the reference as null.
    PdfObject* object = table.getObject(ref->intValue);
    if (!object || !object->isStream())
        return false;
    auto& stream = static_cast<StreamDict&>(*object);
    const int n = stream.objNum;

    Tok* info = doc.infoObjNum ? table.getValue(doc.infoObjNum) : nullptr;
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

    // Keep what the old packet says about PDF/A and invoice conformance.
    {
        std::string old;
        MemBuffer decoded;
        if (stream.decodeFilters(decoded, &doc))
            old.assign(decoded.text());
        fields.pdfaPart = std::atoi(xmpProperty(old, "pdfaid:part").c_str());
        fields.invoiceLevel = platform::utf8ToUtf16(xmpProperty(old, "zf:ConformanceLevel"));
    }

    const std::string packet = platform::utf16ToUtf8(buildXmpPacket(fields));
    if (stream.data.text() == packet)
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
