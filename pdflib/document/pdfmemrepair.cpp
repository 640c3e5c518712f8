#include "pdflib/document/pdfmemrepair.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/xreftable.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

using namespace reader;

const ObjHeaderIndex& PdfMem::headerIndex() {
    if (!m_headerIndex)
        m_headerIndex = std::make_unique<ObjHeaderIndex>(
            std::span<const uint8_t>(m_image, static_cast<size_t>(m_length)));
    return *m_headerIndex;
}

// Rebuilds the index from a scan of every object header ("n g obj"): the last header of a
// number wins, as a later incremental update would. Trailer values come from the last
// "trailer" dictionary, or from cross-reference stream dictionaries.
void PdfMem::reconstructIndex() {
    const ObjHeaderIndex& headers = headerIndex();
    if (headers.headers().empty())
        return;
    trace("Rebuilding the cross-reference index from %zu object headers", headers.headers().size());
    reconstructed = true;
    xref.clear();
    for (const auto& h : headers.headers())
        if (h.objNum > 0 && h.start <= std::numeric_limits<int32_t>::max())
            xref.put(h.objNum, XrefTable::kInUse, static_cast<int32_t>(h.start));
    // Trailer dictionaries, newest first.
    InStream& in = *m_mainInput;
    m_parser->setInput(&in);
    int64_t from = m_length;
    for (int guard = 0; guard < 16 && from > 0; ++guard) {
        if (!in.findBackwardFrom(static_cast<int32_t>(from), "trailer"))
            break;
        from = in.pos - 7;
        try {
            m_parser->stack().clear();
            TokPtr dict = m_parser->parseUntilDictionary();
            takeTrailerValues(dict.get());
        } catch (const Ex& e) {
            trace("Ignoring unreadable trailer - %s", e.message().c_str());
        }
        m_parser->stack().clear();
    }
    // Cross-reference stream dictionaries carry the same values.
    if (rootObjNum == 0) {
        for (auto it = headers.headers().rbegin();
             it != headers.headers().rend() && rootObjNum == 0; ++it) {
            const uint8_t* p = m_image + it->keyword + 3;
            const uint8_t* limit = std::min(p + 200, m_image + m_length);
            if (!findBytes(p, limit, "/XRef"))
                continue;
            try {
                in.pos = static_cast<int32_t>(it->keyword + 3);
                m_parser->stack().clear();
                TokPtr dict = m_parser->parseUntilDictionary();
                if (dict && dict->isType("/XRef"))
                    takeTrailerValues(dict.get());
            } catch (const Ex&) {
            }
            m_parser->stack().clear();
        }
    }
}

namespace {

// A dictionary that lost its /Type /Page (the name damaged or gone) but still looks like a
// page: a leaf of the page tree with a /Parent and a /MediaBox or /Contents, and nothing of
// an annotation or form field.
bool looksLikeDamagedPage(const Tok* dict) {
    const Tok* type = dict->get("/Type");
    if (type) {
        // A name one byte away from /Page; other types are what they say.
        if (!type->is(TokType::Name))
            return false;
        const std::string_view name = type->text();
        if (name.size() != 5)
            return false;
        int differences = 0;
        for (size_t i = 0; i < 5; ++i)
            differences += name[i] != "/Page"[i];
        if (differences > 1)
            return false;
    }
    return dict->get("/Parent") && (dict->get("/MediaBox") || dict->get("/Contents")) &&
           !dict->get("/Kids") && !dict->get("/Subtype") && !dict->get("/Rect") &&
           !dict->get("/FT");
}

} // namespace

// Builds the page list from every object that is a page (/Type /Page, or a page whose type
// was damaged), in object-number order, with the attributes its parent chain still gives.
void PdfMem::recoverPagesByScanning() {
    pages.clear();
    const int count = objects->count();
    for (int n = 1; n < count; ++n) {
        PdfObject* o = objects->getObject(n);
        if (!o || !o->value || !isDict(o->value.get()) || o->isStream())
            continue;
        Tok* dict = o->value.get();
        const Tok* type = dict->get("/Type");
        const bool typed = type && type->equals(TokType::Name, "/Page");
        if (!typed && !looksLikeDamagedPage(dict))
            continue;
        if (!typed) {
            if (const int i = dict->findKey("/Type"); i >= 0)
                dict->removeEntry(i);
        }
        if (!o->isPage())
            o = promoteToPage(n);
        auto* page = static_cast<PageDict*>(o);
        page->objects = objects.get();
        try {
            page->addInheritedPageAttributes(nullptr);
        } catch (const Ex& e) {
            trace("Page %d: inherited attributes not all reachable - %s", n, e.message().c_str());
        }
        try {
            page->readBoxes();
        } catch (const Ex& e) {
            trace("Page %d skipped - %s", n, e.message().c_str());
            continue;
        }
        pages.add(page);
    }
    if (pages.empty()) {
        addStandInPages();
        if (pages.empty())
            return;
    } else {
        trace("Page tree yields no page: %zu pages recovered by scanning the objects",
              static_cast<size_t>(pages.count()));
    }
    // The writer hangs the pages under a new root in the catalog's /Pages slot: make sure
    // the catalog names one.
    Tok* root = objects->getValue(rootObjNum);
    if (pagesObjNum <= 0 || pagesObjNum >= objects->count()) {
        pagesObjNum = objects->count();
        objects->setObject(pagesObjNum, std::make_unique<PdfObject>(pagesObjNum, Tok::makeDict()));
        if (root) {
            if (const int i = root->findKey("/Pages"); i >= 0)
                objects->removeKeyOn(rootObjNum, "/Pages");
            objects->setValue(rootObjNum, root, "/Pages", Tok::makeRef(pagesObjNum, rootObjNum));
        }
    }
}

// With no page anywhere, the kids of the page tree that name a missing object (or null) are
// the pages other readers still count: each becomes an empty page, in tree order, with what
// its parent gives (the box, the resources).
void PdfMem::addStandInPages() {
    // Numbers a little past the table are taken too (a kid past a cut /Size), never one that
    // would make the table huge.
    const int limit = std::max(objects->count(), xref.count()) + 4096;
    struct Item {
        int num;
        int parent;
    };
    std::vector<Item> todo{{pagesObjNum, 0}};
    std::set<int> seen;
    while (!todo.empty() && seen.size() < 100000) {
        const Item item = todo.back();
        todo.pop_back();
        if (item.num <= 0 || item.num >= limit || !seen.insert(item.num).second)
            continue;
        const Tok* value = objects->getValue(item.num);
        if (item.parent != 0 && (!value || value->is(TokType::Null))) {
            auto dict = Tok::makeDict(item.num);
            dict->addKeyValue(Tok::makeName("/Type", item.num), Tok::makeName("/Page", item.num));
            dict->addKeyValue(Tok::makeName("/Parent", item.num),
                              Tok::makeRef(item.parent, item.num));
            Tok* parentRef = dict->get("/Parent");
            auto page = std::make_unique<PageDict>(objects.get(), item.num, std::move(dict));
            page->references.add(parentRef);
            PageDict* stored = page.get();
            objects->setObject(item.num, std::move(page));
            try {
                stored->addInheritedPageAttributes(nullptr);
                stored->readBoxes();
            } catch (const Ex& e) {
                trace("Stand-in page %d: inherited attributes not all usable - %s", item.num,
                      e.message().c_str());
            }
            trace("Page tree kid %d names no object; an empty page stands in for it", item.num);
            pages.add(stored);
            continue;
        }
        if (!isDict(value))
            continue;
        const Tok* kids = value->get("/Kids");
        if (kids && kids->is(TokType::Reference))
            kids = objects->getValue(kids->intValue);
        if (!kids || !kids->is(TokType::Array))
            continue;
        for (int i = kids->itemCount() - 1; i >= 0; --i) {
            const Tok* kid = kids->getItem(i);
            if (kid && kid->is(TokType::Reference))
                todo.push_back({kid->intValue, item.num});
        }
    }
}

} // namespace pdflib
