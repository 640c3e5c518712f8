#include "pdflib/document/pdfwriter.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"
#include "platform/clock.h"

namespace pdflib {

namespace {

// How deep a name tree may nest before we stop following its /Kids.
constexpr int kMaxNameTreeDepth = 64;

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// `value` in decimal, at least `width` digits with leading zeros (as "%0*lld" writes it; the
// sign of a negative value comes before the zeros). Called once or twice per object written.
char* putDecimal(char* at, int64_t value, int width = 0) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    const char* first = digits;
    if (value < 0) {
        *at++ = '-';
        ++first;
        --width;
    }
    for (auto n = r.ptr - first; n < width; ++n)
        *at++ = '0';
    std::memcpy(at, first, static_cast<size_t>(r.ptr - first));
    return at + (r.ptr - first);
}

// Ten decimal digits with leading zeros (more when the value needs them).
void appendOffset10(std::string& out, int64_t value) {
    char digits[32];
    out.append(digits, static_cast<size_t>(putDecimal(digits, value, 10) - digits));
}

// "n g obj\n"
std::string_view objectHead(char (&buffer)[48], int n, int generation) {
    char* at = putDecimal(buffer, n);
    *at++ = ' ';
    at = putDecimal(at, generation);
    std::memcpy(at, " obj\n", 5);
    return {buffer, static_cast<size_t>(at + 5 - buffer)};
}

// Some name in `bytes` reads /OpenType ignoring case (names compare by their text as written,
// so an escaped spelling is no match).
bool mentionsOpenType(std::span<const uint8_t> bytes) {
    static constexpr char kRest[] = "opentype";
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
        if (!p)
            return false;
        ++p;
        if (end - p < 8)
            return false;
        // Folding in the 0x20 bit turns exactly the two cases of each letter of kRest into
        // its small one.
        bool same = true;
        for (int i = 0; i < 8 && same; ++i)
            same = (p[i] | 0x20) == kRest[i];
        if (same)
            return true;
    }
    return false;
}

} // namespace

PdfWriter::PdfWriter(PdfMem& document) : m_document(document) {}

PdfWriter::~PdfWriter() = default;

int64_t PdfWriter::getObjectOffset(int n) const {
    if (n <= 0 || static_cast<size_t>(n) >= offsets.count())
        return 0;
    return offsets[static_cast<size_t>(n)];
}

bool PdfWriter::emit(const void* data, size_t length) {
    if (!m_sink->writeBytes(data, static_cast<int64_t>(length)))
        m_sinkFailed = true;
    return !m_sinkFailed;
}

// Value of v, following one indirect reference through the document's table.
static Tok* resolve(PdfObjects& table, Tok* v) {
    if (v && v->type == TokType::Reference)
        return table.getValue(v->intValue);
    return v;
}

bool PdfWriter::mayHoldOpenTypeFontFile() {
    PdfMem& doc = m_document;
    PdfObjects& table = *doc.objects;
    // Objects set aside of a table that a rewrite made are read from another table's file.
    if (doc.readsThroughRenumbering())
        return true;
    std::vector<int> objectStreams;
    for (int n = 1; n < table.count(); ++n) {
        const PdfObject* object = table.loadedObject(n);
        const Tok* value = object ? object->value.get() : nullptr;
        if (!value)
            continue;
        const Tok* subtype = value->get("/Subtype");
        if (subtype && subtype->type == TokType::Name && equalsNoCase(subtype->text(), "/OpenType"))
            return true;
        if (object->isStream() && value->isType("/ObjStm"))
            objectStreams.push_back(n);
    }
    if (!table.hasEvicted())
        return false;
    // Objects set aside are read again from the file or from its object streams.
    if (mentionsOpenType(doc.image()))
        return true;
    for (const int n : objectStreams) {
        bool found = true;
        try {
            found = mentionsOpenType(doc.getDecodedStream(n).bytes());
        } catch (const Ex&) {
        }
        doc.releaseDecodedStream(n);
        if (found)
            return true;
    }
    return false;
}

void PdfWriter::raiseVersionForOpenTypeFonts() {
    // An update writes no header: the version it would raise is not written.
    if (m_document.pdfVersion >= 1.6 || m_document.appendMode)
        return;
    // Reading every page back costs as much as reading the document: first make sure some
    // object may be an OpenType font file at all.
    if (!mayHoldOpenTypeFontFile())
        return;
    PdfObjects& table = *m_document.objects;
    for (size_t i = 0; i < m_document.pages.count(); ++i) {
        // A page set aside is looked at and set aside again.
        const int pageNum = m_document.pages.objNum(i);
        const SetAsideAgain again{table, pageNum, table.isEvicted(pageNum)};
        PageDict* page = m_document.pages.get(i);
        if (!page || !page->value)
            VK_THROW("invalid page dict");
        Tok* resources = resolve(table, page->value->get("/Resources"));
        if (!resources || resources->type != TokType::Dictionary)
            continue;
        Tok* fonts = resolve(table, resources->get("/Font"));
        if (!fonts || fonts->type != TokType::Dictionary)
            continue;
        for (int i = 0; i < fonts->itemCount(); ++i) {
            Tok* entry = fonts->getItem(i);
            // A font given directly in the /Font dictionary is as good as a referenced one.
            Tok* font = resolve(table, entry);
            // Anything else (a damaged entry) names no font whose version matters here.
            if (!font || font->type != TokType::Dictionary)
                continue;
            Tok* descriptorRef = font->get("/FontDescriptor");
            if (!descriptorRef || descriptorRef->type != TokType::Reference)
                continue;
            Tok* descriptor = table.getValue(descriptorRef->intValue);
            if (!descriptor)
                continue;
            Tok* fileRef = descriptor->get("/FontFile3");
            if (!fileRef || fileRef->type != TokType::Reference)
                continue;
            Tok* file = table.getValue(fileRef->intValue);
            Tok* subtype = file ? file->get("/Subtype") : nullptr;
            if (subtype && subtype->type == TokType::Name &&
                equalsNoCase(subtype->text(), "/OpenType")) {
                m_document.pdfVersion = 1.6;
                return;
            }
        }
    }
}

bool PdfWriter::write(WriteBytes& sink, bool appendOnly) {
    m_sink = &sink;
    m_appendOnly = appendOnly;
    m_sinkFailed = false;
    m_compact = false;
    m_signatureSlots = {};
    // A rewrite writes every object: a document read on demand is read whole first.
    if (!m_document.appendMode)
        m_document.completeLoad();
    raiseVersionForOpenTypeFonts();

    if (m_document.appendMode) {
        // The unchanged sections of an encrypted file stay encrypted; an update in clear
        // after them would mix plain and encrypted objects under one /Encrypt.
        if ((m_document.encryptObjNum != 0 || m_document.decryptor) && !m_encryptor &&
            !m_allowPlainUpdate)
            VK_THROW("cannot append an update to an encrypted document");
        // An update's trailer names /Info only when it is a dictionary: a damaged file's may
        // name a missing object.
        const Tok* info = m_document.infoObjNum != 0
                              ? m_document.objects->getValue(m_document.infoObjNum)
                              : nullptr;
        writeObjects(*m_document.objects, m_document.rootObjNum,
                     info && info->type == TokType::Dictionary ? m_document.infoObjNum : 0);
        return !m_sinkFailed;
    }
    rewrite();
    return !m_sinkFailed;
}

// ---- rewrite mode ------------------------------------------------------------------------

int PdfWriter::assignNumber(int old, PdfObject& object) {
    (void)object;
    const int n = m_nextNumber++;
    m_renumberMap[static_cast<size_t>(old)] = n;
    std::unique_ptr<PdfObject> moved = m_document.objects->releaseObject(old);
    moved->changed = true;
    moved->clearReferrers();
    m_newTable->setObject(n, std::move(moved));
    return n;
}

int PdfWriter::number(int old) {
    PdfObjects& oldTable = *m_document.objects;
    auto inRange = [&](int n) { return n > 0 && static_cast<size_t>(n) < m_renumberMap.size(); };
    auto mapped = [&](int n) { return inRange(n) ? m_renumberMap[static_cast<size_t>(n)] : 0; };
    if (const int n = mapped(old))
        return n;
    if (!inRange(old))
        return 0;

    // Depth first over the references, in list order, without recursion: a long chain
    // (outline items, annotation lists) must not exhaust the stack. An object the document
    // set aside is numbered from the targets it keeps and stays set aside in the new table.
    struct Frame {
        PdfObject* object; // null for an object set aside
        std::vector<int32_t> targets;
        size_t next;
    };
    std::vector<Frame> stack;
    // Numbers the existing object `target` and queues its references; 0 when it does not
    // exist.
    auto enter = [&](int target) -> int {
        if (oldTable.isEvicted(target)) {
            std::vector<int32_t> targets = oldTable.evictedTargets(target);
            oldTable.dropEvicted(target);
            const int n = m_nextNumber++;
            m_renumberMap[static_cast<size_t>(target)] = n;
            m_newTable->markEvicted(n);
            if (m_newToOld.size() <= static_cast<size_t>(n))
                m_newToOld.resize(static_cast<size_t>(n) + 1, 0);
            m_newToOld[static_cast<size_t>(n)] = target;
            stack.push_back({nullptr, std::move(targets), 0});
            return n;
        }
        PdfObject* object = oldTable.getObject(target);
        if (!object)
            return 0;
        const int n = assignNumber(target, *object);
        stack.push_back({object, {}, 0});
        return n;
    };
    const int result = enter(old);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (!top.object) {
            if (top.next >= top.targets.size()) {
                stack.pop_back();
                continue;
            }
            const int target = top.targets[top.next++];
            if (inRange(target) && !mapped(target))
                enter(target);
            continue;
        }
        if (top.next >= top.object->references.count()) {
            stack.pop_back();
            continue;
        }
        Tok* ref = top.object->references[top.next++];
        if (!ref || ref->type != TokType::Reference || ref->priorObjNum != 0)
            continue;
        const int target = ref->intValue;
        if (const int n = mapped(target)) {
            ref->priorObjNum = target;
            ref->intValue = n;
            continue;
        }
        const int n = inRange(target) ? enter(target) : 0;
        if (!n) {
            // A reference to an object that does not exist means null; write it so.
            ref->type = TokType::Null;
            ref->intValue = 0;
            continue;
        }
        ref->priorObjNum = target;
        ref->intValue = n;
    }
    return result;
}

void PdfWriter::rewrite() {
    PdfMem& doc = m_document;
    // A table that was itself made by a rewrite is read back whole before it is numbered
    // again.
    if (doc.readsThroughRenumbering())
        doc.loadSetAside();
    PdfObjects& oldTable = *doc.objects;

    if (doc.compactOnWrite) {
        resolveNamedDestinations();
        if (!oldTable.getValue(doc.rootObjNum))
            VK_THROW("no catalog");
        reduceNames();
        oldTable.removeKeyOn(doc.rootObjNum, "/Dests");
    }

    m_compact = usesObjectStreams();
    m_newTable = std::make_unique<PdfObjects>();
    m_renumberMap.assign(static_cast<size_t>(oldTable.count()) + 1, 0);
    m_newToOld.clear();
    m_nextNumber = 1;

    // One flat page tree: a new /Pages root listing every page.
    const int pageCount = static_cast<int>(doc.pages.count());
    TokPtr rootDict = Tok::makeDict(doc.pagesObjNum);
    rootDict->addEntry("/Type", "/Pages");
    Tok* count = rootDict->addEntry("/Count", pageCount);
    Tok* kids = rootDict->addEntry("/Kids", Tok::makeArray(doc.pagesObjNum));
    std::unique_ptr<PdfObject> oldPagesRoot;
    if (doc.pagesObjNum > 0 && static_cast<size_t>(doc.pagesObjNum) < m_renumberMap.size())
        oldPagesRoot = oldTable.releaseObject(doc.pagesObjNum);
    int pagesSlot = doc.pagesObjNum;
    if (pagesSlot <= 0 || static_cast<size_t>(pagesSlot) >= m_renumberMap.size()) {
        // No usable old root number: give the new root a fresh slot of the old table.
        pagesSlot = oldTable.count();
        m_renumberMap.resize(static_cast<size_t>(pagesSlot) + 1, 0);
    }
    oldTable.setObject(pagesSlot, std::make_unique<PdfObject>(pagesSlot, std::move(rootDict)));
    const int newRoot = number(pagesSlot);

    // A page set aside names a node of the old tree as its /Parent: the old nodes stand for
    // the new root.
    for (const int node : doc.pageTreeNodes)
        if (node > 0 && static_cast<size_t>(node) < m_renumberMap.size() &&
            m_renumberMap[static_cast<size_t>(node)] == 0)
            m_renumberMap[static_cast<size_t>(node)] = newRoot;
    for (size_t i = 0; i < doc.pages.count(); ++i) {
        if (oldTable.isEvicted(doc.pages.objNum(i)))
            continue;
        PageDict* page = doc.pages.get(i);
        Tok* dict = page ? page->value.get() : nullptr;
        if (!dict || dict->type != TokType::Dictionary)
            VK_THROW("invalid page dict");
        // Every page hangs directly under the new root; this reference is final and is
        // not renumbered again.
        Tok* parent = dict->get("/Parent");
        if (parent && parent->type == TokType::Reference) {
            parent->priorObjNum = parent->intValue > 0 ? parent->intValue : newRoot;
            parent->intValue = newRoot;
        } else {
            // Missing or not a reference (damaged file): the page gets a proper /Parent.
            if (parent)
                oldTable.removeKeyOn(page->objNum, "/Parent");
            Tok* ref = dict->addRefEntry("/Parent", newRoot);
            ref->priorObjNum = newRoot;
        }
    }
    std::vector<int32_t> pagesAside;
    {
        std::vector<uint8_t> listed; // by new number
        for (size_t i = 0; i < doc.pages.count(); ++i) {
            const int oldNum = doc.pages.objNum(i);
            const bool aside = oldTable.isEvicted(oldNum);
            const int n = number(oldNum);
            if (aside && n > 0 && m_newTable->isEvicted(n))
                pagesAside.push_back(n);
            if (n <= 0)
                continue;
            if (listed.size() <= static_cast<size_t>(n))
                listed.resize(static_cast<size_t>(n) + 1 + static_cast<size_t>(n) / 2, 0);
            if (listed[static_cast<size_t>(n)])
                continue; // a page listed twice in the old tree appears once
            listed[static_cast<size_t>(n)] = 1;
            Tok* ref = kids->addItem(Tok::makeRef(n, doc.pagesObjNum));
            ref->priorObjNum = n;
        }
    }
    count->setInt(kids->itemCount());
    // The old tree's nodes are not written (the new root stands for them): they go before
    // the output grows.
    for (const int node : doc.pageTreeNodes)
        oldTable.evict(node);

    doc.pagesObjNum = newRoot;
    doc.rootObjNum = number(doc.rootObjNum);
    if (doc.rootObjNum <= 0)
        VK_THROW("no catalog");
    // The trailer's /Info must name a dictionary; a damaged file's may name anything.
    if (doc.infoObjNum != 0) {
        const Tok* info = oldTable.getValue(doc.infoObjNum);
        const bool mapped = doc.infoObjNum > 0 &&
                            static_cast<size_t>(doc.infoObjNum) < m_renumberMap.size() &&
                            m_renumberMap[static_cast<size_t>(doc.infoObjNum)] != 0;
        const int newNum = mapped ? m_renumberMap[static_cast<size_t>(doc.infoObjNum)] : 0;
        bool isDictionary = false;
        if (newNum != 0 && m_newTable->isEvicted(newNum)) {
            // Set aside: look at the file's copy (the numbering is not complete yet).
            const auto copy = doc.readFileObject(doc.infoObjNum);
            isDictionary = copy && copy->value && copy->value->type == TokType::Dictionary;
        } else {
            const Tok* moved = newNum != 0 ? m_newTable->getValue(newNum) : info;
            isDictionary = moved && moved->type == TokType::Dictionary;
        }
        if (isDictionary)
            doc.infoObjNum = number(doc.infoObjNum);
        else
            doc.infoObjNum = 0;
    }
    if (doc.encryptObjNum != 0)
        doc.encryptObjNum = number(doc.encryptObjNum);
    if (doc.sigObjNum != 0)
        doc.sigObjNum = number(doc.sigObjNum);

    // The objects set aside are read through the number maps when they are written (their
    // targets are not needed again: a table made by a rewrite is read back whole before it
    // is numbered again). The maps go to the document: this rewrite is done with them.
    if (m_newTable->hasEvicted())
        doc.setRenumbering(*m_newTable, std::move(m_renumberMap), std::move(m_newToOld));
    writeObjects(*m_newTable, doc.rootObjNum, doc.infoObjNum);

    oldPagesRoot.reset();
    doc.adoptObjects(std::move(m_newTable), std::move(pagesAside));
}

// ---- objects, cross-reference section, trailer ---------------------------------------------

void PdfWriter::writeHeader() {
    PdfMem& doc = m_document;
    if (doc.decryptor) {
        const double least = doc.decryptor->keyLength() < 6 ? 1.3 : 1.4;
        if (doc.pdfVersion < least)
            doc.pdfVersion = least;
    }
    char header[200];
    const int n = std::snprintf(header, sizeof header,
                                "%%PDF-%.1f\n%%\342\343\344\345\346\n%% created by Vellumkeep "
                                "from Corvanel Software  - ver [] build [%d]\n",
                                doc.pdfVersion, 713);
    emit(header, static_cast<size_t>(n));
}

void PdfWriter::fixStreamLength(PdfObjects& table, PdfObject& object) {
    if (!object.isStream())
        return;
    // The data may have changed size (decryption, repair): /Length must follow it.
    auto& stream = static_cast<StreamDict&>(object);
    Tok* length = stream.dict() ? resolve(table, stream.dict()->get("/Length")) : nullptr;
    const auto size = static_cast<int64_t>(stream.data.size());
    if (!length || length->type != TokType::Number || length->isReal || length->intValue != size)
        stream.setLength(static_cast<int>(size));
}

void PdfWriter::writeObjects(PdfObjects& table, int root, int info) {
    if (m_compact) {
        writeObjectsCompact(table, root, info);
        return;
    }
    if (!m_appendOnly)
        writeHeader();
    TokWriter writer(*m_sink);
    // An update keeps the generation numbers of the file's objects, in their headers and in
    // every reference to them.
    if (m_appendOnly)
        writer.setGenerations([this](int n) { return generationOf(n); });
    const auto end = static_cast<size_t>(table.count());
    std::string copied;
    std::span<const uint8_t> data;
    for (size_t i = 1; i < end && !m_sinkFailed; ++i) {
        // An object set aside is unchanged: an update skips it, a rewrite copies it from the
        // file's bytes when it can, else reads it for the write and sets it aside again.
        const int n = static_cast<int>(i);
        const bool setAside = table.isEvicted(n);
        if (setAside && m_appendOnly)
            continue;
        copied.clear();
        if (setAside && m_document.copySetAsideStream(table, n, copied, data)) {
            writeCopiedStream(n, copied, data);
            continue;
        }
        if (setAside && m_document.copySetAsideValue(table, n, copied)) {
            writeCopiedObject(n, copied);
            continue;
        }
        PdfObject* object = table.getObject(n);
        if (!object || (m_appendOnly && !object->changed))
            continue;
        const SetAsideAgain again{table, n, setAside};
        fixStreamLength(table, *object);
        writeIndirectObject(n, *object, writer);
    }
    if (m_appendOnly && xrefStream)
        writeXrefStream(root, info);
    else
        writeXrefAndTrailer(root, info);
}

void PdfWriter::writeIndirectObject(int n, PdfObject& object, TokWriter& writer) {
    offsets.set(static_cast<size_t>(n), m_sink->size());
    char head[48];
    emit(objectHead(head, n, generationOf(n)));
    object.objNum = n;
    const bool signature = n == m_document.sigObjNum;
    if (signature)
        writer.recordEntryOffsets({"/ByteRange", "/Contents"});
    // An update writes a page of the file as the file holds it: what the page inherits from
    // its ancestors stays there.
    const TokPtr own =
        m_appendOnly && object.isPage() ? static_cast<PageDict&>(object).ownEntries() : nullptr;
    if (m_appendOnly && m_encryptor)
        writeEncryptedObject(n, object, writer, own.get());
    else if (own)
        writer.write(own.get());
    else
        object.write(writer);
    if (signature) {
        m_signatureSlots = {writer.entryOffset("/ByteRange"), writer.entryOffset("/Contents")};
        writer.recordEntryOffsets({});
    }
    if (object.value)
        object.value->setObjNum(n);
    if (m_sink->lastByte() == '\n')
        emit("endobj\n");
    else
        emit("\nendobj\n");
}

void PdfWriter::writeCopiedObject(int n, std::string_view value) {
    offsets.set(static_cast<size_t>(n), m_sink->size());
    char head[48];
    emit(objectHead(head, n, generationOf(n)));
    emit(value);
    emit(!value.empty() && value.back() == '\n' ? "endobj\n" : "\nendobj\n");
}

void PdfWriter::writeCopiedStream(int n, std::string_view dict, std::span<const uint8_t> data) {
    offsets.set(static_cast<size_t>(n), m_sink->size());
    char head[32];
    const int len = std::snprintf(head, sizeof head, "%d %d obj\n", n, generationOf(n));
    emit(head, static_cast<size_t>(len));
    emit(dict);
    emit("stream\n");
    emit(data.data(), data.size());
    emit("\nendstream\nendobj\n");
}

PdfWriter::SetAsideAgain::~SetAsideAgain() {
    if (!on)
        return;
    const PdfObject* object = table.loadedObject(n);
    if (object && object->isStream())
        table.evictStream(n);
    else
        table.evict(n);
}

void PdfWriter::writeXrefAndTrailer(int root, int info) {
    PdfMem& doc = m_document;
    xrefOffset = m_sink->size();
    doc.startxrefOffset = xrefOffset;
    emit("xref\n");

    const size_t total = offsets.count();
    const auto startHighest = static_cast<size_t>(highestObjNum > 0 ? highestObjNum : 0);
    auto recorded = [&](size_t n) { return n < total && offsets[n] != 0; };

    std::string chunk;
    chunk.reserve(64 * 1024);
    size_t end = 0;
    while (end < total) {
        size_t first = end + 1;
        while (first < total && !recorded(first))
            ++first;
        if (first >= total)
            break;
        size_t last; // one past the subsection
        if (m_appendOnly && end < startHighest) {
            last = first;
            while (recorded(last))
                ++last;
        } else {
            last = total;
        }
        const size_t start = first == 1 ? 0 : first;
        char line[48];
        const int len = std::snprintf(line, sizeof line, "%zu %zu\n", start, last - start);
        chunk.append(line, static_cast<size_t>(len));
        for (size_t n = start; n < last; ++n) {
            if (n == 0) {
                chunk += "0000000000 65535 f \n";
            } else if (recorded(n)) {
                appendOffset10(chunk, offsets[n]);
                char generation[40] = {' '};
                char* at = putDecimal(generation + 1, generationOf(static_cast<int>(n)), 5);
                std::memcpy(at, " n \n", 4);
                chunk.append(generation, static_cast<size_t>(at + 4 - generation));
            } else {
                chunk += "0000000000 00000 f \n";
            }
            if (static_cast<int64_t>(n) > highestObjNum)
                highestObjNum = static_cast<int32_t>(n);
            if (chunk.size() >= 60 * 1024) {
                emit(chunk);
                chunk.clear();
            }
        }
        end = last;
    }
    emit(chunk);

    char line[96];
    int len = std::snprintf(line, sizeof line, "trailer\n<<\n/Size %ld\n/Root %d %d R\n",
                            static_cast<long>(highestObjNum) + 1, root, generationOf(root));
    emit(line, static_cast<size_t>(len));
    if (info != 0) {
        len = std::snprintf(line, sizeof line, "/Info %d %d R\n", info, generationOf(info));
        emit(line, static_cast<size_t>(len));
    }
    if (prevOffset != 0) {
        len = std::snprintf(line, sizeof line, "/Prev %lld\n", static_cast<long long>(prevOffset));
        emit(line, static_cast<size_t>(len));
    }
    emit(encryptEntry());
    if (const std::string id = idEntryValue(); !id.empty())
        emit("/ID " + id + "\n");

    len = std::snprintf(line, sizeof line, ">>\nstartxref\n%lld\n%%%%EOF\n",
                        static_cast<long long>(xrefOffset));
    emit(line, static_cast<size_t>(len));
}

// ---- compaction: named destinations and /Names ---------------------------------------------

namespace {

// The object number a name tree maps `key` to (same kind of string or name, same bytes as
// written); 0 when absent.
int lookupNameTree(PdfObjects& table, const Tok& key, Tok* node, int depth) {
    if (!node || node->type != TokType::Dictionary || depth > kMaxNameTreeDepth)
        return 0;
    if (Tok* names = resolve(table, node->get("/Names")); names && names->type == TokType::Array) {
        for (int i = 0; i + 1 < names->itemCount(); i += 2) {
            Tok* k = names->getItem(i);
            if (!k || k->type != key.type || k->text() != key.text())
                continue;
            Tok* value = names->getItem(i + 1);
            if (!value || value->type != TokType::Reference)
                VK_THROW("invalid type in name tree");
            return value->intValue;
        }
    }
    if (Tok* kids = resolve(table, node->get("/Kids")); kids && kids->type == TokType::Array) {
        for (int i = 0; i < kids->itemCount(); ++i) {
            Tok* kid = kids->getItem(i);
            if (!kid || kid->type != TokType::Reference)
                VK_THROW("invalid type in name tree");
            if (const int found =
                    lookupNameTree(table, key, table.getValue(kid->intValue), depth + 1))
                return found;
        }
    }
    return 0;
}

} // namespace

void PdfWriter::resolveNamedDestinations() {
    PdfMem& doc = m_document;
    PdfObjects& table = *doc.objects;
    Tok* catalog = table.getValue(doc.rootObjNum);
    if (!catalog)
        return;
    Tok* destsDict = nullptr;
    if (Tok* d = catalog->get("/Dests"); d && d->type == TokType::Reference)
        destsDict = table.getValue(d->intValue);
    Tok* destsTree = nullptr;
    if (Tok* names = resolve(table, catalog->get("/Names"));
        names && names->type == TokType::Dictionary) {
        if (Tok* d = names->get("/Dests"); d && d->type == TokType::Reference)
            destsTree = table.getValue(d->intValue);
    }
    if (!destsDict && !destsTree)
        return;

    for (int n = 1; n < table.count(); ++n) {
        PdfObject* object = table.getObject(n);
        Tok* value = object ? object->value.get() : nullptr;
        if (!value || value->type != TokType::Dictionary)
            continue;
        Tok* dest = value->get("/Dest");
        if (!dest)
            continue;
        int target = 0;
        if (dest->type == TokType::String) {
            if (!destsTree)
                continue;
            target = lookupNameTree(table, *dest, destsTree, 0);
        } else if (dest->type == TokType::Name) {
            if (!destsDict)
                continue;
            Tok* entry = destsDict->get(dest->text());
            if (!entry || entry->type != TokType::Reference)
                VK_THROW("expecting ob ref for name");
            target = entry->intValue;
        } else {
            continue;
        }
        if (target == 0)
            VK_THROW("invalid name found in /Dest, with no corresponding entry in Name tree");
        Tok* found = table.getValue(target);
        if (!found)
            VK_THROW("invalid object num");
        // A destination is either a dictionary with /D or the destination array itself.
        Tok* explicitDest = found->type == TokType::Array ? found : found->get("/D");
        if (!explicitDest)
            VK_THROW("no /D");
        table.setValueOn(n, "/Dest", explicitDest->clone());
    }
}

void PdfWriter::reduceNames() {
    PdfMem& doc = m_document;
    PdfObjects& table = *doc.objects;
    Tok* catalog = table.getValue(doc.rootObjNum);
    Tok* namesRef = catalog ? catalog->get("/Names") : nullptr;
    if (namesRef && namesRef->type == TokType::Reference) {
        const int namesNum = namesRef->intValue;
        Tok* names = table.getValue(namesNum);
        Tok* files =
            names && names->type == TokType::Dictionary ? names->get("/EmbeddedFiles") : nullptr;
        Tok* filesDict =
            files && files->type == TokType::Reference ? table.getValue(files->intValue) : nullptr;
        if (filesDict && filesDict->get("/Names")) {
            PdfObject* namesObject = table.getObject(namesNum);
            if (!namesObject)
                return;
            for (int i = names->keyCount() - 1; i >= 0; --i) {
                Tok* key = names->getKey(i);
                if (!key || key->text() == "/EmbeddedFiles")
                    continue;
                Tok* value = names->getItem(i);
                if (value && value->type == TokType::Reference)
                    namesObject->removeReference(value);
                else
                    table.removeKeyAt(namesNum, names, i);
            }
            return;
        }
    }
    table.removeKeyOn(doc.rootObjNum, "/Names");
}

} // namespace pdflib
