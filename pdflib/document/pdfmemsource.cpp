/*
 * Serves objects that were set aside after the initial load back on demand, and copies their file
 * bytes as they stand when a rewrite can use them. setAsideLoaded evicts what a survey just
 * loaded, with streams going through setStreamAside, which records their data span. The table's
 * source later reloads them: FileSource through getObject with only the one object-stream member
 * read, RenumberedSource through readFileObject under the rewrite's new numbers. copySetAsideValue
 * and copySetAsideStream give raw bytes with references renumbered instead of a reparse.
 * getDecodedStream keeps decoded data counted by uses until releaseDecodedStream drops the last.
 */
#include "pdflib/document/pdfmemsource.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfmemobjstm.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

using namespace reader;

namespace {

// A page read again gets its table and the size of its boxes (it inherits nothing, or it
// would not have been set aside).
void prepareReadPage(PdfObjects& table, PdfObject* object) {
    if (!object || !object->isPage())
        return;
    auto* page = static_cast<PageDict*>(object);
    page->objects = &table;
    try {
        // A failure here is traced and the page is still returned to the table, so one bad box
        // does not lose the reloaded object.
        page->readBoxes();
    } catch (const Ex& e) {
        trace("Page %d read again: %s", page->objNum, e.message().c_str());
    }
}

} // namespace

void PdfMem::FileSource::reload(PdfObjects& table, int n) {
    // Only the document's own table is served; a table this source was not built for gets nothing.
    if (&table != m_document.objects.get())
        return;
    // With the flag set, loadCompressed parses only member n of its object stream, so one reload
    // does not bring back all of its neighbours.
    FlagScope single(m_document.m_singleMember, true);
    prepareReadPage(table, m_document.getObject(n));
}

void PdfMem::RenumberedSource::reload(PdfObjects& table, int n) {
    // n is a new number; slots past the map, or mapped to 0, have no file object behind them.
    if (n <= 0 || static_cast<size_t>(n) >= m_newToOld.size())
        return;
    const int old = m_newToOld[static_cast<size_t>(n)];
    std::unique_ptr<PdfObject> object = old > 0 ? m_document.readFileObject(old) : nullptr;
    if (!object)
        return;
    // The object is read under its old number, then given the new one, and its reference tokens
    // are rewritten through oldToNew, so that, for example, a 5 0 R that became 12 reads 12 0 R.
    object->objNum = n;
    renumberReferences(object->references, {m_oldToNew.data(), m_oldToNew.size()});
    // Unchanged since the file, so a writer may treat it as the file's own bytes.
    object->changed = false;
    PdfObject* stored = object.get();
    table.setObject(n, std::move(object));
    prepareReadPage(table, stored);
}

bool PdfMem::RenumberedSource::copiable(int old) const {
    const PdfMem& d = m_document;
    // Raw bytes stand for the object only when no rewrite table is swapped in, nothing is
    // encrypted, and the file copy is neither loaded, set aside in the file table, nor mended;
    // otherwise the loaded object may differ from the bytes.
    return !d.m_fileTable && !d.decryptor && d.encryptObjNum == 0 && !d.m_encryptDict && old > 0 &&
           old < d.xref.count() && !d.objects->loadedObject(old) && !d.objects->isEvicted(old) &&
           !d.mendedObjects.count(old);
}

bool PdfMem::RenumberedSource::valueBytes(int old, std::string_view& bytes, PlainCopy::End& end,
                                          std::shared_ptr<ObjStmData>& keep) {
    PdfMem& d = m_document;
    if (!copiable(old))
        return false;
    const XrefTable::XrefEntry* e = d.xref.find(old);
    if (!e)
        return false;
    if (e->type == XrefTable::kInUse) {
        if (e->offset < 0 || e->offset >= d.m_length)
            return false;
        // body is the offset just past "n g obj"; zero or less means the index offset does not
        // point at this object's header.
        const int body = d.matchObjectHeader(e->offset, old);
        if (body <= 0)
            return false;
        // The view runs to the end of the image; End::Endobj has the copy stop at the object's
        // "endobj".
        bytes = {reinterpret_cast<const char*>(d.m_image) + body,
                 static_cast<size_t>(d.m_length - body)};
        end = PlainCopy::End::Endobj;
        return true;
    }
    if (e->type != XrefTable::kCompressed)
        return false;
    const int streamNum = e->offset;
    // A salvaged stream's members may differ from what a clean decode would give, so they are not
    // copied raw.
    if (streamNum == old || d.m_salvagedObjectStreams.count(streamNum))
        return false;
    try {
        // keep holds the decoded stream alive while bytes views it, even if the cache drops it
        // meanwhile.
        keep = d.decodedObjectStream(streamNum);
    } catch (const Ex&) {
        return false;
    }
    // A cut stream may end inside a member, so none of its members is copied raw.
    if (!keep || keep->cut)
        return false;
    // The first member with this number whose bytes lie inside the data, as loadCompressed
    // takes it.
    const auto size = static_cast<int64_t>(keep->decoded.size());
    for (const ObjStmMember& m : keep->members) {
        if (m.num != old)
            continue;
        const int64_t from = keep->first + m.offset;
        if (m.offset < 0 || from >= size)
            continue;
        // The member ends where the next higher start begins, as in loadCompressed: with starts 0,
        // 40, 95 and /First 30, the member at 40 spans bytes 70 to 125.
        auto next = std::upper_bound(keep->starts.begin(), keep->starts.end(), m.offset);
        const int64_t to = next == keep->starts.end() ? size : std::min(size, keep->first + *next);
        // The span must fit the int32 lengths the parser uses.
        if (to - from > INT32_MAX)
            return false;
        bytes = {reinterpret_cast<const char*>(keep->decoded.data()) + from,
                 static_cast<size_t>(to - from)};
        end = PlainCopy::End::Input;
        return true;
    }
    return false;
}

bool PdfMem::RenumberedSource::copyValue(int n, std::string& out) {
    if (n <= 0 || static_cast<size_t>(n) >= m_newToOld.size())
        return false;
    std::string_view bytes;
    PlainCopy::End end{};
    std::shared_ptr<ObjStmData> keep;
    // The bytes are the old object's; copy rewrites its references through oldToNew into out.
    if (!valueBytes(m_newToOld[static_cast<size_t>(n)], bytes, end, keep))
        return false;
    return m_copy.copy(bytes, end, {m_oldToNew.data(), m_oldToNew.size()}, out);
}

bool PdfMem::RenumberedSource::copyStream(int n, std::string& dict,
                                          std::span<const uint8_t>& data) {
    if (n <= 0 || static_cast<size_t>(n) >= m_newToOld.size())
        return false;
    const int old = m_newToOld[static_cast<size_t>(n)];
    PdfMem& d = m_document;
    StreamSpans::Span span;
    // Only streams whose span setStreamAside recorded are copied this way.
    if (!d.m_streamSpans.find(old, span) || !copiable(old))
        return false;
    const XrefTable::XrefEntry* e = d.xref.find(old);
    if (!e || e->type != XrefTable::kInUse || e->offset < 0 || e->offset >= d.m_length)
        return false;
    const int body = d.matchObjectHeader(e->offset, old);
    const int64_t keyword = StreamSpans::keywordBefore(d.image(), span.dataStart);
    // The dictionary's bytes lie between the header and the "stream" keyword, and the data must
    // lie inside the image.
    if (body <= 0 || keyword < body || span.length > d.m_length - span.dataStart)
        return false;
    // "endstream" follows the data, as the load found it.
    int64_t p = span.dataStart + span.length;
    while (p < d.m_length && isPdfWhiteSpace(d.m_image[p]))
        ++p;
    // Without "endstream" right after the recorded data, the span is not trusted and the stream is
    // read the usual way.
    if (p + 9 > d.m_length || std::memcmp(d.m_image + p, "endstream", 9) != 0)
        return false;
    dict.clear();
    const std::string_view bytes(reinterpret_cast<const char*>(d.m_image) + body,
                                 static_cast<size_t>(keyword - body));
    if (!m_copy.copy(bytes, PlainCopy::End::Input, {m_oldToNew.data(), m_oldToNew.size()}, dict))
        return false;
    data = {d.m_image + span.dataStart, static_cast<size_t>(span.length)};
    return true;
}

bool PdfMem::copySetAsideValue(const PdfObjects& table, int n, std::string& out) {
    // canReload is checked so a value that the source could not read back is not copied either.
    return m_renumbered && table.source() == m_renumbered.get() && table.isEvicted(n) &&
           m_renumbered->canReload(n) && m_renumbered->copyValue(n, out);
}

bool PdfMem::copySetAsideStream(const PdfObjects& table, int n, std::string& dict,
                                std::span<const uint8_t>& data) {
    return m_renumbered && table.source() == m_renumbered.get() && table.isEvicted(n) &&
           m_renumbered->copyStream(n, dict, data);
}

void PdfMem::setAsideLoaded() {
    // Objects mended while loading stay: an update writes them again.
    if (m_surveying) {
        // Only objects this survey loaded are set aside; mended ones stay in memory because their
        // fixed values exist nowhere in the file.
        for (const int k : m_justLoaded) {
            if (mendedObjects.count(k))
                continue;
            PdfObject* o = objects->loadedObject(k);
            if (o && o->isStream())
                setStreamAside(static_cast<StreamDict&>(*o));
            else
                objects->evict(k);
        }
    }
    m_justLoaded.clear();
}

void PdfMem::setStreamAside(StreamDict& stream) {
    // Object and cross-reference streams are read through while loading; a stream whose
    // /Length was mended or is not a direct number that the data fills would be written
    // differently once read back.
    const Tok* dict = stream.value.get();
    // Data that already owns its bytes is not a view into the image, so there is no span to
    // record.
    if (stream.changed || stream.isXRef || !isDict(dict) || dict->isType("/ObjStm") ||
        stream.data.ownsData())
        return;
    const Tok* length = dict->get("/Length");
    const auto size = static_cast<int64_t>(stream.data.size());
    // /Length must be a direct integer equal to the data size, such as /Length 512 for 512 bytes,
    // so the copied dictionary still describes the copied data.
    if (!length || !length->is(TokType::Number) || length->isReal || length->intValue != size)
        return;
    const uint8_t* data = stream.data.data();
    // The data must lie wholly inside the image for its offset to be recorded.
    if (!data || data < m_image || data > m_image + m_length || size > m_image + m_length - data)
        return;
    // The stream is evicted only when its span was recorded.
    if (m_streamSpans.add(stream.objNum, {data - m_image, size}))
        objects->evictStream(stream.objNum);
}

std::unique_ptr<PdfObject> PdfMem::readFileObject(int n) {
    // After a rewrite the loaded file's table and index are put back for the read.
    struct Swap {
        PdfMem& d;
        bool on;
        // Called once before the read and again by the destructor, so the rewrite's table and
        // index are back even when getObject throws.
        void swap() {
            if (on) {
                std::swap(d.objects, d.m_fileTable);
                std::swap(d.xref, d.m_fileXref);
            }
        }
        ~Swap() { swap(); }
    } swap{*this, m_fileTable != nullptr};
    swap.swap();
    FlagScope single(m_singleMember, true);
    // An object the file table still holds, or has set aside, belongs to that table and is not
    // released.
    if (objects->loadedObject(n) || objects->isEvicted(n))
        return nullptr; // still the file table's own: never handed out twice
    try {
        if (!getObject(n))
            return nullptr;
    } catch (const Ex& e) {
        trace("Object %d could not be read again - %s", n, e.message().c_str());
        return nullptr;
    }
    // Ownership passes to the caller and the file table's slot becomes empty, so the same object
    // is not handed out twice.
    return objects->releaseObject(n);
}

void PdfMem::setRenumbering(PdfObjects& table, std::vector<int32_t> oldToNew,
                            std::vector<int32_t> newToOld) {
    m_renumbered =
        std::make_unique<RenumberedSource>(*this, std::move(oldToNew), std::move(newToOld));
    // The table keeps only a raw pointer; m_renumbered owns the source.
    table.setSource(m_renumbered.get());
}

void PdfMem::loadSetAside() {
    // count() is read on every pass because getObject may change it.
    for (int n = 1; n < objects->count(); ++n)
        if (objects->isEvicted(n))
            objects->getObject(n);
}

const MemBuffer& PdfMem::getDecodedStream(int n) {
    // Each hit counts one more use; every call must be matched by releaseDecodedStream.
    auto it = m_decodedStreams.find(n);
    if (it != m_decodedStreams.end()) {
        ++it->second.uses;
        return it->second.data;
    }
    PdfObject* o = objects->getObject(n);
    if (!o || !o->isStream())
        VK_THROW("expected stream object");
    auto* stream = static_cast<StreamDict*>(o);
    MemBuffer decoded;
    if (!stream->decodeFilters(decoded, this)) {
        const Tok* len = o->value ? o->value->get("/Length") : nullptr;
        // An empty stream with no positive /Length decodes to an empty buffer instead of failing.
        if (stream->data.size() > 0 || numberValue(len) > 0) {
            // The trace shows at most 4096 bytes of the undecodable data, then each key and value
            // of its dictionary.
            trace("%.*s:\n", static_cast<int>(std::min<int64_t>(stream->data.size(), 4096)),
                  reinterpret_cast<const char*>(stream->data.data()));
            for (int i = 0; o->value && i < o->value->keyCount(); ++i) {
                trace("Key %d = %s\n", i, o->value->getKey(i)->toText().c_str());
                const Tok* item = o->value->getItem(i);
                trace("Value %d = %s\n", i, item ? item->toText().c_str() : "");
            }
            VK_THROW("could not decode ob");
        }
    }
    Decoded& slot = m_decodedStreams[n];
    slot.data = std::move(decoded);
    slot.uses = 1;
    return slot.data;
}

void PdfMem::releaseDecodedStream(int n) {
    auto it = m_decodedStreams.find(n);
    // The entry goes once its last user releases it; the reference handed out is invalid after
    // that.
    if (it != m_decodedStreams.end() && --it->second.uses <= 0)
        m_decodedStreams.erase(it);
}

void PdfMem::ownAllStreamData() {
    // Set-aside objects are read back first, so none of them is left outside the loop below.
    loadSetAside();
    for (int n = 1; n < objects->count(); ++n) {
        PdfObject* o = objects->getObject(n);
        if (o && o->isStream())
            static_cast<StreamDict*>(o)->data.ownData();
    }
    // Cached decoded buffers are made to own their bytes as well, like the stream data above.
    for (auto& [n, d] : m_decodedStreams)
        d.data.ownData();
}

} // namespace pdflib
