// PdfMem's orchestration: opening (the order of the stages and the fallbacks between them),
// the door to objects, the page list and the document-level questions. The stages live in
// their own files: pdfmemxref (header and cross-reference chain), pdfmemrepair (repair by
// scanning), pdfmemload (loading objects), pdfmemobjstm (object streams), pdfmemsource (the
// on-demand source) and pdfmemcrypt (decryption).
#include "pdflib/document/pdfmem.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/formfields.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfmemsource.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/rwcriticalsection.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

using namespace reader;

// ---------------------------------------------------------------------------------------
// Opening

PdfMem::PdfMem(const uint8_t* image, int64_t length, int* status, std::string password,
               bool objectsOnDemand, bool deferLoad)
    : m_image(image), m_length(image ? std::max<int64_t>(length, 0) : 0),
      m_password(std::move(password)), m_objectsOnDemand(objectsOnDemand), m_deferLoad(deferLoad) {
    open(status);
}

PdfMem::PdfMem(std::vector<uint8_t>&& image, int* status) : m_ownedImage(std::move(image)) {
    m_image = m_ownedImage.data();
    m_length = static_cast<int64_t>(m_ownedImage.size());
    open(status);
}

void PdfMem::open(int* status) {
    if (status)
        *status = 0;
    if (m_length > std::numeric_limits<int32_t>::max())
        VK_THROW("file too large");
    objects = std::make_unique<PdfObjects>();
    lock = std::make_unique<CRWCriticalSection>();
    m_parser = std::make_unique<TokParser>();
    m_fileSource = std::make_unique<FileSource>(*this);
    objects->setSource(m_fileSource.get());

    static constexpr std::string_view kOurComment = "created by Vellumkeep";
    if (m_length > 100)
        createdByUs = findBytes(m_image, m_image + 100, kOurComment) != nullptr;

    resetInput();
    readVersion();
    xref.setLimit(static_cast<int>(
        std::min<int64_t>(XrefTable::kMaxObjNum, std::max<int64_t>(m_length, 1 << 20))));
    try {
        loadAllXrefTables();
    } catch (const Ex& e) {
        trace("Exception on initial loadAllXrefTables() - %s", e.message().c_str());
    }
    if (xref.empty()) {
        // The header may not be at offset 0 (a mail header or other junk before it):
        // re-base the image at "%PDF-" and try again.
        const uint8_t* header =
            findBytes(m_image, m_image + std::min<int64_t>(m_length, 1024), "%PDF-");
        if (header && header != m_image) {
            m_imageBase = header - m_image;
            m_image = header;
            m_length -= m_imageBase;
            resetInput();
            try {
                loadAllXrefTables();
            } catch (const Ex& e) {
                trace("Exception on initial loadAllXrefTables() - %s", e.message().c_str());
            }
        }
    }
    if (xref.empty()) {
        // No usable cross-reference data: index the objects by scanning their headers.
        reconstructIndex();
        if (xref.empty()) {
            if (status)
                *status = 2;
            return;
        }
    }

    if (encryptObjNum != 0 || m_encryptDict) {
        if (!openSecurityHandler()) {
            needsPassword = true;
            return;
        }
    }

    if (m_deferLoad && openDeferred())
        return;
    loadAndFinish();
}

bool PdfMem::openDeferred() {
    // Only a document whose cross-reference data was read as it is, in clear, with a
    // catalog where the trailer says and a page tree that yields pages.
    if (reconstructed || !damagedSections.empty() || decryptor || encryptObjNum != 0 ||
        m_encryptDict || !m_objectsOnDemand)
        return false;
    // Every object the index lists is read when it is first asked for.
    for (int n = 1; n < xref.count(); ++n)
        if (const XrefTable::XrefEntry* e = xref.find(n);
            e && (e->type == XrefTable::kInUse || e->type == XrefTable::kCompressed))
            objects->markEvicted(n);
    m_pagesAside = true;
    m_deferred = true;
    try {
        const Tok* root = objects->getValue(rootObjNum);
        if (!isDict(root) || !root->isType("/Catalog"))
            VK_THROW("no catalog where the trailer says");
        finishLoad();
        if (pages.empty())
            VK_THROW("the page tree yields no page");
        if (!mendedObjects.empty())
            VK_THROW("damaged objects");
        m_opened = true;
        return true;
    } catch (const Ex& e) {
        trace("Reading on demand given up - %s; loading every object", e.message().c_str());
    }
    m_deferred = false;
    pages.clear();
    pageTreeNodes.clear();
    mendedObjects.clear();
    objects->freeAll();
    m_streamSpans.clear();
    m_decodedStreams.clear();
    m_objStmCache.clear();
    return false;
}

void PdfMem::completeLoad() {
    if (!m_deferred)
        return;
    // The rewrite needs every page and the nodes of the tree.
    pages.count();
    m_deferred = false;
    // The catalog and the page list stay as the opening found them (and as they were edited
    // since): only the objects not read yet are read, and the referrers follow them.
    loadAll();
    objects->resetReferrers();
}

void PdfMem::loadAndFinish() {
    loadAll();
    // A document whose page tree yields no page is tried again: first with an index rebuilt
    // from the object headers (it may point at an old or broken catalog or page tree), then
    // with the pages found by scanning the objects.
    auto finish = [this] {
        finishLoad();
        if (pages.empty())
            VK_THROW("the page tree yields no page");
    };
    try {
        finish();
    } catch (const Ex& e) {
        bool done = false;
        if (!reconstructed) {
            trace("Exception in finishLoad() - %s; rebuilding the index", e.message().c_str());
            objects->freeAll();
            m_streamSpans.clear();
            m_decodedStreams.clear();
            xref.clear();
            reconstructIndex();
            loadAll();
            try {
                finish();
                done = true;
            } catch (const Ex& again) {
                trace("Exception in finishLoad() - %s", again.message().c_str());
            }
        }
        if (!done) {
            m_recoverPages = true;
            finishLoad();
            m_recoverPages = false;
        }
    }
    attachStringDecryptor(false);
}

PdfMem::~PdfMem() {
    m_decodedStreams.clear();
    pages.clear();
    if (objects)
        objects->freeAll();
}

void PdfMem::resetInput() {
    m_mainInput = std::make_unique<InStream>(m_image, static_cast<int32_t>(m_length));
    m_parser->init(nullptr, m_mainInput.get(), objects.get());
}

PdfObject* PdfMem::getObject(int n) {
    if (PdfObject* o = objects->getObject(n))
        return o;
    if (n < 0 || n > xref.count())
        VK_THROW("invalid object number");
    const XrefTable::XrefEntry* e = xref.find(n);
    if (!e)
        VK_THROW("Invalid Xref entry type");
    switch (e->type) {
    case XrefTable::kUnset:
    case XrefTable::kFree:
        return nullptr;
    case XrefTable::kCompressed:
        return loadCompressedOrScan(n);
    case XrefTable::kInUse:
        return loadObject(n);
    default:
        VK_THROW("Invalid Xref entry type");
    }
}

// ---------------------------------------------------------------------------------------
// After loading

void PdfMem::finishLoad() {
    const int count = objects->count();
    objects->resetReferrers();

    auto isCatalog = [&](int n) {
        const Tok* v = objects->getValue(n);
        return isDict(v) && v->isType("/Catalog");
    };
    int catalog = 0;
    if (rootObjNum > 0 && isCatalog(rootObjNum))
        catalog = rootObjNum;
    for (int n = 1; n < count && catalog == 0; ++n)
        if (isCatalog(n))
            catalog = n;
    if (catalog == 0 && rootObjNum > 0 && isDict(objects->getValue(rootObjNum)))
        catalog = rootObjNum;
    if (catalog == 0)
        VK_THROW("no catalog object found");
    rootObjNum = catalog;
    Tok* root = objects->getValue(catalog);
    const Tok* pagesRef = root->get("/Pages");
    pagesObjNum = pagesRef && pagesRef->is(TokType::Reference) ? pagesRef->intValue : 0;
    const Tok* outlines = root->get("/Outlines");
    outlinesObjNum = outlines && outlines->is(TokType::Reference) ? outlines->intValue : 0;

    if (pagesObjNum == 0 && !m_recoverPages)
        VK_THROW("Pages in Catalog not found");

    pages.clear();
    pageTreeNodes.clear();
    if (m_deferred && pagesObjNum != 0 && !m_recoverPages) {
        // Read on demand: a page is found by descending the tree when it is asked for; the
        // whole tree is walked only for what needs every page.
        pages.setTree(pagesObjNum, {[this] { collectPagesLater(); },
                                    [this](PageDict& page) { prepareFoundPage(page); }});
        return;
    }
    bool treeFailed = pagesObjNum == 0;
    try {
        std::vector<uint8_t> visited;
        if (pagesObjNum != 0)
            collectPages(pagesObjNum, visited);
    } catch (const Ex& e) {
        trace("Exception building the page list - %s", e.message().c_str());
        pages.clear();
        pageTreeNodes.clear();
        treeFailed = true;
        if (!m_recoverPages)
            VK_THROW("could not load pages tree");
    }
    // A page tree that yields no page (a broken /Pages, /Kids that point nowhere, a damaged
    // /Type): the last resort of opening takes the page objects themselves.
    if (pages.empty() && m_recoverPages) {
        recoverPagesByScanning();
        if (pages.empty() && treeFailed)
            VK_THROW("could not load pages tree");
    }
    // Pages keep /StructParents, /PieceInfo and /B: the structure tree of a tagged document
    // and the data of the application that made it depend on them.
}

namespace {

// Marks of collectPages' visited list.
constexpr uint8_t kVisitedPage = 1;
constexpr uint8_t kVisitedNode = 2;

} // namespace

// Appends the pages below node `start` in document order, with their inherited attributes
// and boxes, and sets each aside when it can be read again as it is. Walks the tree with an
// explicit stack; a node met a second time (a /Kids cycle or a shared subtree) is skipped.
void PdfMem::collectPages(int start, std::vector<uint8_t>& visited) {
    std::vector<int> todo{start};
    while (!todo.empty()) {
        const int n = todo.back();
        todo.pop_back();
        if (n <= 0 || n >= objects->count())
            continue;
        if (objects->isEvicted(n) &&
            std::binary_search(m_knownPagesAside.begin(), m_knownPagesAside.end(), n)) {
            // A page the rewrite wrote set aside: it inherits nothing and hangs under the
            // new root.
            if (visited.size() <= static_cast<size_t>(n))
                visited.resize(static_cast<size_t>(objects->count()), 0);
            if (visited[static_cast<size_t>(n)])
                continue;
            visited[static_cast<size_t>(n)] = kVisitedPage;
            pages.addNumber(n);
            continue;
        }
        PdfObject* o = objects->getObject(n);
        if (!o || !o->value)
            continue;
        if (visited.size() <= static_cast<size_t>(n))
            visited.resize(static_cast<size_t>(objects->count()), 0);
        if (visited[static_cast<size_t>(n)]) {
            trace("Page tree node %d met twice; skipped", n);
            continue;
        }
        visited[static_cast<size_t>(n)] = kVisitedPage;
        Tok* dict = o->value.get();
        if (!isDict(dict))
            VK_THROW("Expected /Type to be either /Pages or Page object");
        const Tok* type = dict->get("/Type");
        if (!type) {
            if (!dict->get("/Kids")) {
                // A leaf without /Type is a page that lost its type.
                o = promoteToPage(n);
                dict = o->value.get();
                type = dict->get("/Type");
            } else {
                dict->addEntry("/Type", "/Pages");
                type = dict->get("/Type");
            }
        }
        if (type->equals(TokType::Name, "/Page")) {
            if (!o->isPage())
                VK_THROW("expecting page dict");
            auto* page = static_cast<PageDict*>(o);
            pages.add(page);
            page->objects = objects.get();
            page->addInheritedPageAttributes(nullptr);
            page->readBoxes();
            // Its ancestors were visited before it: a /Parent naming one of the tree's nodes
            // is known to be one.
            const Tok* parent = page->value->get("/Parent");
            const bool parentIsNode =
                parent && parent->is(TokType::Reference) && parent->intValue > 0 &&
                static_cast<size_t>(parent->intValue) < visited.size() &&
                visited[static_cast<size_t>(parent->intValue)] == kVisitedNode;
            if (parentIsNode)
                setPageAside(*page);
        } else if (type->equals(TokType::Name, "/Pages")) {
            Tok* kids = dict->get("/Kids");
            if (!kids)
                VK_THROW("Expected /Kids present");
            if (kids->is(TokType::Reference)) {
                kids = objects->getValue(kids->intValue);
                if (!kids)
                    VK_THROW("Expected a kids object");
            }
            pageTreeNodes.push_back(n);
            visited[static_cast<size_t>(n)] = kVisitedNode;
            const int k = kids->itemCount();
            for (int i = k - 1; i >= 0; --i) {
                const Tok* kid = kids->getItem(i);
                if (!kid)
                    VK_THROW("Invalid Kids array");
                todo.push_back(kid->intValue);
            }
        } else {
            VK_THROW("Expected /Type to be either /Pages or Page object");
        }
    }
}

void PdfMem::collectPagesLater() {
    // What the walk mends or copies in is not an edit (an update carries only what was
    // changed since opening): pages keep the changed mark they had.
    std::vector<int32_t> changedBefore;
    for (int n = 1; n < objects->count(); ++n)
        if (const PdfObject* o = objects->loadedObject(n); o && o->changed)
            changedBefore.push_back(n);
    pageTreeNodes.clear();
    try {
        std::vector<uint8_t> visited;
        collectPages(pagesObjNum, visited);
    } catch (const Ex& e) {
        // Damaged below the pages read so far: the pages are taken from the objects
        // themselves, as the last resort of opening does.
        trace("Exception building the page list - %s; scanning for pages", e.message().c_str());
        pageTreeNodes.clear();
        // While opening, the whole load is still to come and mends more.
        if (!m_opened)
            VK_THROW("could not load pages tree");
        recoverPagesByScanning();
        if (pages.empty())
            VK_THROW("could not load pages tree");
    }
    for (size_t i = 0; i < pages.count(); ++i) {
        const int32_t n = pages.objNum(i);
        if (PdfObject* o = objects->loadedObject(n))
            o->changed = std::binary_search(changedBefore.begin(), changedBefore.end(), n);
    }
}

void PdfMem::prepareFoundPage(PageDict& page) {
    const bool changed = page.changed;
    page.objects = objects.get();
    page.addInheritedPageAttributes(nullptr);
    page.readBoxes();
    page.changed = changed;
}

void PdfMem::setPageAside(PageDict& page) {
    if (m_pagesAside && page.inheritedKeys.empty() && !page.changed &&
        mendedObjects.count(page.objNum) == 0)
        objects->evict(page.objNum);
}

PdfObject* PdfMem::promoteToPage(int n) {
    PdfObject* old = objects->getObject(n);
    trace("Page tree leaf %d has no /Type; taken as a page", n);
    old->value->addEntry("/Type", "/Page");
    if (old->isPage())
        return old;
    auto page = std::make_unique<PageDict>(objects.get(), n, std::move(old->value));
    for (Tok* ref : old->references)
        page->references.add(ref);
    old->references.clear();
    for (Tok* referrer : old->referrers())
        page->addReferrer(referrer);
    page->changed = true;
    PdfObject* stored = page.get();
    objects->setObject(n, std::move(page));
    return stored;
}

bool PdfMem::hasSignedSignatureField() {
    const Tok* root = objects->getValue(rootObjNum);
    if (!isDict(root))
        return false;
    // The signatures of /Perms (certification, usage rights) sign the file as well.
    if (Tok* perms = objects->resolvedEntry(root, "/Perms"); isDict(perms)) {
        for (int i = 0; i < perms->itemCount(); ++i) {
            try {
                Tok* item = perms->getItem(i);
                if (signsBytes(*this, item && item->is(TokType::Reference)
                                          ? objects->getValue(item->intValue)
                                          : item))
                    return true;
            } catch (const Ex& e) {
                trace("Skipping permission signature - %s", e.message().c_str());
            }
        }
    }
    // The value is a signature dictionary (indirect as written by signers, direct from a
    // few tools).
    bool found = false;
    walkFormFields(*this, [&](const FieldNode& node) {
        found = node.signatureType() && signsBytes(*this, objects->resolvedEntry(node.dict, "/V"));
        return !found;
    });
    return found;
}

PdfObject* PdfMem::getInfoDict(bool create) {
    if (infoObjNum != 0) {
        PdfObject* o = objects->getObject(infoObjNum);
        if (!o || !o->value)
            VK_THROW("invalid /Info object number");
        return o;
    }
    if (!create)
        return nullptr;
    PdfObject* o = objects->newObject();
    infoObjNum = o->objNum;
    return o;
}

PdfObject* PdfMem::getMetadataObject() {
    const Tok* root = objects->getValue(rootObjNum);
    if (!isDict(root))
        return nullptr;
    const Tok* meta = objects->entry(root, "/Metadata");
    if (!meta || !meta->is(TokType::Reference) || meta->intValue <= 0)
        return nullptr;
    PdfObject* o = objects->getObject(meta->intValue);
    if (!o)
        VK_THROW("invalid metadata object number");
    return o;
}

void PdfMem::adoptObjects(std::unique_ptr<PdfObjects> table, std::vector<int32_t> pagesAside) {
    m_decodedStreams.clear();
    pages.clear();
    // The new table was written whole: nothing of it is damaged.
    mendedObjects.clear();
    damagedSections.clear();
    if (table->hasEvicted() && !m_fileTable) {
        // Objects the rewrite set aside are read from the loaded file: keep its table (the
        // object streams are in it) and its index for that.
        m_fileTable = std::move(objects);
        std::swap(xref, m_fileXref);
    }
    objects = std::move(table);
    for (int n = 1; n < objects->count(); ++n)
        if (PdfObject* o = objects->loadedObject(n))
            o->objNum = n;
    xref.clear();
    m_parser->init(nullptr, m_mainInput.get(), objects.get());
    std::sort(pagesAside.begin(), pagesAside.end());
    m_knownPagesAside = std::move(pagesAside);
    try {
        finishLoad();
    } catch (...) {
        m_knownPagesAside.clear();
        throw;
    }
    m_knownPagesAside.clear();
    objects->reindexAll();
    appendMode = true;
}

} // namespace pdflib
