#include "pdflib/document/pdfmemsource.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

using namespace reader;

void PdfMem::FileSource::reload(PdfObjects& table, int n) {
    if (&table != m_document.objects.get())
        return;
    FlagScope single(m_document.m_singleMember, true);
    m_document.getObject(n);
}

void PdfMem::RenumberedSource::reload(PdfObjects& table, int n) {
    if (n <= 0 || static_cast<size_t>(n) >= m_newToOld.size())
        return;
    const int old = m_newToOld[static_cast<size_t>(n)];
    std::unique_ptr<PdfObject> object = old > 0 ? m_document.readFileObject(old) : nullptr;
    if (!object)
        return;
    object->objNum = n;
    for (Tok* ref : object->references) {
        if (!ref || ref->type != TokType::Reference)
            continue;
        const int target = ref->intValue;
        const int mapped = target > 0 && static_cast<size_t>(target) < m_oldToNew.size()
                               ? m_oldToNew[static_cast<size_t>(target)]
                               : 0;
        if (mapped) {
            ref->priorObjNum = target;
            ref->intValue = mapped;
        } else {
            ref->type = TokType::Null;
            ref->intValue = 0;
        }
    }
    object->changed = false;
    table.setObject(n, std::move(object));
}

void PdfMem::setAsideLoaded() {
    // Objects mended while loading stay: an update writes them again.
    if (m_surveying)
        for (const int k : m_justLoaded)
            if (!mendedObjects.count(k))
                objects->evict(k);
    m_justLoaded.clear();
}

std::unique_ptr<PdfObject> PdfMem::readFileObject(int n) {
    // After a rewrite the loaded file's table and index are put back for the read.
    struct Swap {
        PdfMem& d;
        bool on;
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
    if (objects->loadedObject(n) || objects->isEvicted(n))
        return nullptr; // still the file table's own: never handed out twice
    try {
        if (!getObject(n))
            return nullptr;
    } catch (const Ex& e) {
        trace("Object %d could not be read again - %s", n, e.message().c_str());
        return nullptr;
    }
    return objects->releaseObject(n);
}

void PdfMem::setRenumbering(PdfObjects& table, std::vector<int32_t> oldToNew,
                            std::vector<int32_t> newToOld) {
    m_renumbered =
        std::make_unique<RenumberedSource>(*this, std::move(oldToNew), std::move(newToOld));
    table.setSource(m_renumbered.get());
}

void PdfMem::loadSetAside() {
    for (int n = 1; n < objects->count(); ++n)
        if (objects->isEvicted(n))
            objects->getObject(n);
}

const MemBuffer& PdfMem::getDecodedStream(int n) {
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
        if (stream->data.size() > 0 || numberValue(len) > 0) {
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
    if (it != m_decodedStreams.end() && --it->second.uses <= 0)
        m_decodedStreams.erase(it);
}

void PdfMem::ownAllStreamData() {
    loadSetAside();
    for (int n = 1; n < objects->count(); ++n) {
        PdfObject* o = objects->getObject(n);
        if (o && o->isStream())
            static_cast<StreamDict*>(o)->data.ownData();
    }
    for (auto& [n, d] : m_decodedStreams)
        d.data.ownData();
}

} // namespace pdflib
