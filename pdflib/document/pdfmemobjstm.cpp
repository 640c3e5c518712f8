#include "pdflib/document/pdfmemobjstm.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfmemload.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/document/xreftable.h"
#include "pdflib/filters/filterlimits.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

using namespace reader;

namespace {

// Decoded object streams kept for members read one at a time: up to 16 streams and 8 MB of
// decoded bytes (the newest is always kept). A rewrite reads members in the order it numbers
// them, which mostly follows the streams but may move between a few of them.
constexpr size_t kObjStmCacheSize = 16;
constexpr size_t kObjStmCacheBytes = 8u << 20;

} // namespace

namespace {

// Reads up to count header pairs from the bytes before /First; stops at the first pair that
// is not two numbers.
std::vector<ObjStmMember> readObjStmHeader(const uint8_t* base, int64_t size, int64_t first,
                                           int64_t count) {
    std::vector<ObjStmMember> members;
    const uint8_t* p = base;
    const uint8_t* end = base + std::min(first, size);
    auto readInt = [&](int64_t& v) {
        while (p < end && isPdfWhiteSpace(*p))
            ++p;
        const uint8_t* digits = p;
        v = 0;
        while (p < end && *p >= '0' && *p <= '9' && v < (1LL << 40))
            v = v * 10 + (*p++ - '0');
        if (p == digits)
            return false;
        if (p < end)
            ++p;
        return true;
    };
    for (int64_t k = 0; k < count; ++k) {
        ObjStmMember m{};
        if (!readInt(m.num) || !readInt(m.offset))
            break;
        members.push_back(m);
    }
    return members;
}

} // namespace

// The decoded data of an object stream. Deflate data damaged on the way gives the bytes that
// inflate before the damage: the members whose bytes are complete are as good as the
// uncompressed copies other readers find; `cut` tells that the data stopped early, so the
// last member's bytes may be incomplete.
bool PdfMem::decodeObjectStream(StreamDict& stream, MemBuffer& out, bool& cut) {
    cut = false;
    if (stream.decodeFilters(out, this))
        return true;
    // Only a lone /FlateDecode without a predictor: the bytes inflated are the data.
    const Tok* filter = stream.value->get("/Filter");
    if (filter && filter->is(TokType::Array) && filter->itemCount() == 1)
        filter = filter->getItem(0);
    if (!filter || !filter->is(TokType::Name) ||
        (filter->text() != "/FlateDecode" && filter->text() != "/Fl"))
        return false;
    const Tok* parms = stream.value->get("/DecodeParms");
    if (parms && parms->is(TokType::Array) && parms->itemCount() == 1)
        parms = parms->getItem(0);
    if (parms && !parms->is(TokType::Null)) {
        const Tok* predictor = isDict(parms) ? parms->get("/Predictor") : nullptr;
        if (!isDict(parms) ||
            (predictor && (!predictor->is(TokType::Number) || predictor->intValue > 1)))
            return false;
    }
    std::vector<uint8_t> bytes;
    const FlateSalvage how = flateDecodeSalvage(stream.data.bytes(), bytes, maxDecodedSize());
    if (bytes.empty())
        return false;
    cut = how == FlateSalvage::Cut;
    if (m_salvagedObjectStreams.insert(stream.objNum).second) {
        if (cut)
            trace("Object stream %d does not inflate: the %zu bytes before the damage are used",
                  stream.objNum, bytes.size());
        else
            trace("Object stream %d does not inflate: its checksum or header is wrong; all %zu "
                  "bytes are used",
                  stream.objNum, bytes.size());
    }
    out = MemBuffer(std::move(bytes));
    return true;
}

std::vector<std::pair<int, int>> PdfMem::objectStreamMembers(int streamNum) {
    std::vector<std::pair<int, int>> members;
    PdfObject* so = getObject(streamNum);
    if (!so || !so->isStream() || !so->value || !so->value->isType("/ObjStm"))
        return members;
    auto* stream = static_cast<StreamDict*>(so);
    MemBuffer decoded;
    bool cut = false;
    if (!decodeObjectStream(*stream, decoded, cut))
        VK_THROW("could not decode object stream");
    const int64_t count = numberValue(so->value->get("/N"));
    const int64_t first = numberValue(so->value->get("/First"));
    if (count <= 0 || first <= 0)
        return members;
    const auto header = readObjStmHeader(decoded.data(), decoded.size(), first, count);
    for (size_t k = 0; k < header.size(); ++k)
        if (header[k].num > 0 && header[k].num <= std::numeric_limits<int32_t>::max())
            members.emplace_back(static_cast<int>(header[k].num), static_cast<int>(k));
    return members;
}

// An object stream that is missing or unreadable leaves its objects to the header scan:
// a damaged update may list an object as compressed while only an uncompressed copy exists.
PdfObject* PdfMem::loadCompressedOrScan(int n) {
    PdfObject* o = nullptr;
    std::string failure;
    try {
        o = loadCompressed(n);
    } catch (const Ex& e) {
        failure = e.message();
    }
    if (o)
        return o;
    if (const auto* h = headerIndex().lastHeaderFor(n)) {
        trace("Object %d is not in object stream %d; using the copy at %lld", n,
              xref.find(n)->offset, static_cast<long long>(h->start));
        ParserInputGuard inputGuard(*m_parser);
        if (PdfObject* found = parseObjectAt(n, h->start, true))
            return found;
    }
    if (!failure.empty())
        VK_THROW(failure);
    return nullptr;
}

std::shared_ptr<PdfMem::ObjStmData> PdfMem::decodedObjectStream(int streamNum) {
    for (size_t i = 0; i < m_objStmCache.size(); ++i)
        if (m_objStmCache[i]->streamNum == streamNum) {
            std::shared_ptr<ObjStmData> hit = m_objStmCache[i];
            m_objStmCache.erase(m_objStmCache.begin() + static_cast<std::ptrdiff_t>(i));
            m_objStmCache.insert(m_objStmCache.begin(), hit);
            return hit;
        }
    PdfObject* so = getObject(streamNum);
    if (!so || !so->isStream() || !so->value || !so->value->isType("/ObjStm"))
        return nullptr;
    auto* stream = static_cast<StreamDict*>(so);
    auto data = std::make_shared<ObjStmData>();
    data->streamNum = streamNum;
    if (!decodeObjectStream(*stream, data->decoded, data->cut))
        VK_THROW("could not decode object stream");
    const int64_t count = numberValue(so->value->get("/N"));
    data->first = numberValue(so->value->get("/First"));
    if (count <= 0 || data->first <= 0)
        return nullptr;
    // Header: /N pairs of (object number, offset relative to /First).
    data->members =
        readObjStmHeader(data->decoded.data(), data->decoded.size(), data->first, count);
    data->starts.reserve(data->members.size());
    for (const ObjStmMember& m : data->members)
        data->starts.push_back(m.offset);
    std::sort(data->starts.begin(), data->starts.end());
    m_objStmCache.insert(m_objStmCache.begin(), data);
    size_t bytes = 0;
    for (const auto& entry : m_objStmCache)
        bytes += entry->decoded.size();
    while (m_objStmCache.size() > 1 &&
           (m_objStmCache.size() > kObjStmCacheSize || bytes > kObjStmCacheBytes)) {
        bytes -= m_objStmCache.back()->decoded.size();
        m_objStmCache.pop_back();
    }
    return data;
}

PdfObject* PdfMem::loadCompressed(int n) {
    DepthGuard guard(m_loadDepth, kMaxLoadDepth, "object loads");
    const int streamNum = xref.find(n)->offset;
    if (streamNum == n)
        return nullptr;
    const std::shared_ptr<ObjStmData> data = decodedObjectStream(streamNum);
    if (!data)
        return nullptr;
    const int64_t size = data->decoded.size();
    const uint8_t* base = data->decoded.data();
    const int64_t first = data->first;
    const std::vector<int64_t>& starts = data->starts;
    const bool cut = data->cut;
    const bool salvaged = m_salvagedObjectStreams.count(streamNum) != 0;

    ParserInputGuard inputGuard(*m_parser);
    attachStringDecryptor(false);
    bool streamInside = false;
    for (const ObjStmMember& m : data->members) {
        if (m.num <= 0 || m.num > std::numeric_limits<int32_t>::max())
            continue;
        const int num = static_cast<int>(m.num);
        if (m_singleMember && num != n)
            continue;
        // Only the version this stream holds according to the index: a newer one in the
        // file or in another stream must not be replaced by this older copy.
        const XrefTable::XrefEntry* e = xref.find(num);
        if (!e || e->type != XrefTable::kCompressed || e->offset != streamNum ||
            objects->loadedObject(num) || objects->isEvicted(num))
            continue;
        const int64_t from = first + m.offset;
        if (m.offset < 0 || from >= size)
            continue;
        auto next = std::upper_bound(starts.begin(), starts.end(), m.offset);
        if (cut && (next == starts.end() || first + *next > size)) {
            trace("Object %d in object stream %d: its bytes are cut short by the damage", num,
                  streamNum);
            continue;
        }
        const int64_t to = next == starts.end() ? size : std::min(size, first + *next);
        InStream in(base + from, static_cast<int32_t>(to - from));
        m_parser->setInput(&in);
        m_parser->stack().clear();
        // One damaged member costs that member only, not the others of the stream.
        ParsedObject parsed;
        try {
            parsed = m_parser->parseObject(num);
        } catch (const Ex& e) {
            trace("Object %d in object stream %d unreadable - %s", num, streamNum,
                  e.message().c_str());
        }
        if (!parsed.value || parsed.cutShort) {
            ParsedObject repaired = firstDictionary(*m_parser, in, 0, in.length, num);
            if (repaired.value) {
                parsed = std::move(repaired);
                mendedObjects.insert(num);
                trace("Object %d: damaged after its dictionary; the dictionary is kept", num);
            } else if (!parsed.value) {
                continue;
            }
        }
        if (parsed.streamKeyword) {
            if (num == n)
                streamInside = true;
            trace("Object %d: stream in compressed object stream %d", num, streamNum);
            continue;
        }
        parsed.value->ownText();
        std::unique_ptr<PdfObject> object;
        if (isDict(parsed.value.get()) && parsed.value->isType("/Page"))
            object = std::make_unique<PageDict>(objects.get(), num, std::move(parsed.value));
        else
            object = std::make_unique<PdfObject>(num, std::move(parsed.value));
        if (parsed.references)
            for (Tok* ref : *parsed.references)
                object->references.add(ref);
        objects->setObject(num, std::move(object));
        if (m_surveying)
            m_justLoaded.push_back(num);
        if (salvaged)
            mendedObjects.insert(num);
    }
    m_parser->stack().clear();
    attachStringDecryptor(true);
    if (streamInside)
        VK_THROW("Stream in compressed object stream not allowed");
    return objects->loadedObject(n);
}

} // namespace pdflib
