#include "pdflib/document/pdfmem.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/rwcriticalsection.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/filters/filterlimits.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

namespace {

// Nested loads (a /Length or object stream that needs another object first) deeper than
// this are refused, so a chain of such objects cannot exhaust the stack.
constexpr int kMaxLoadDepth = 32;
// /XRefStm and recovery nesting while reading cross-reference sections.
constexpr int kMaxXrefDepth = 32;

const uint8_t* findBytes(const uint8_t* from, const uint8_t* to, std::string_view needle) {
    if (to - from < static_cast<std::ptrdiff_t>(needle.size()) || needle.empty())
        return nullptr;
    const void* hit = memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size());
    return static_cast<const uint8_t*>(hit);
}

int64_t numberValue(const Tok* t) {
    return t && t->is(TokType::Number) ? t->intValue : 0;
}

bool isDict(const Tok* t) {
    return t && t->is(TokType::Dictionary);
}

// Restores the parser's input and string decryptor on scope exit.
class ParserInputGuard {
public:
    explicit ParserInputGuard(TokParser& parser) : m_parser(parser), m_input(parser.input()) {}
    ~ParserInputGuard() { m_parser.setInput(m_input); }
    ParserInputGuard(const ParserInputGuard&) = delete;
    ParserInputGuard& operator=(const ParserInputGuard&) = delete;

private:
    TokParser& m_parser;
    InStream* m_input;
};

class DepthGuard {
public:
    DepthGuard(int& depth, int limit, const char* what) : m_depth(depth) {
        if (m_depth >= limit)
            VK_THROWF("%s nested too deeply", what);
        ++m_depth;
    }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& m_depth;
};

// Closes the first literal string of `bytes` that runs to their end (its ")" lost to
// damage) at the end of the line it starts on, with as many ")" as it has open parentheses
// there. False when every literal string is closed.
bool closeUnterminatedString(std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size();
    size_t i = 0;
    while (i < size) {
        const uint8_t c = bytes[i];
        if (c == '%') {
            while (i < size && bytes[i] != '\r' && bytes[i] != '\n')
                ++i;
            continue;
        }
        if (c == '<' && i + 1 < size && bytes[i + 1] != '<') {
            while (i < size && bytes[i] != '>')
                ++i;
            ++i;
            continue;
        }
        if (c == '<' || c != '(') {
            i += c == '<' ? 2 : 1;
            continue;
        }
        const size_t start = i++;
        int depth = 1;
        for (; i < size && depth > 0; ++i) {
            if (bytes[i] == '\\')
                ++i;
            else if (bytes[i] == '(')
                ++depth;
            else if (bytes[i] == ')')
                --depth;
        }
        if (depth == 0)
            continue;
        // Unterminated: count the parentheses still open at the end of its first line.
        depth = 1;
        size_t end = start + 1;
        bool escaped = false;
        for (; end < size && bytes[end] != '\r' && bytes[end] != '\n'; ++end) {
            if (escaped) {
                escaped = false;
                continue;
            }
            if (bytes[end] == '\\')
                escaped = true;
            else if (bytes[end] == '(')
                ++depth;
            else if (bytes[end] == ')')
                --depth;
        }
        std::vector<uint8_t> closing(static_cast<size_t>(depth), ')');
        if (escaped)
            closing.insert(closing.begin(), ' '); // "\ " is a space; the ")" stays a delimiter
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(end), closing.begin(),
                     closing.end());
        return true;
    }
    return false;
}

// For an object parseObject made nothing of: the first complete dictionary of the bytes
// [from, to) of `in`, its text owned. Damaged data after a complete dictionary (a stray ">>"
// takes the values read so far off the parser's stack) then costs only what follows the
// dictionary, a stray "]" inside it (the rest of a damaged array) is passed over, a literal
// string that lost its ")" ends with its line instead of taking every later entry, and
// dictionaries that lost their ">>" end with the bytes.
ParsedObject firstDictionary(TokParser& parser, InStream& in, int32_t from, int32_t to, int n) {
    ParsedObject result;
    if (from < 0 || to <= from || to > in.length)
        return result;
    std::vector<uint8_t> bytes(in.data + from, in.data + to);
    InStream* previous = parser.input();
    bool closedAtEnd = false;
    for (int attempt = 0; attempt < 8 && !result.value; ++attempt) {
        InStream part(bytes.data(), static_cast<int32_t>(bytes.size()));
        parser.setInput(&part);
        parser.currentObjNum = n;
        try {
            result.value = parser.parseUntilDictionary();
            if (!result.value && closeUnterminatedString(bytes)) {
                trace("Object %d: a string without its end closed at the end of its line", n);
                parser.stack().clear();
                continue;
            }
            // Dictionaries still open at the object's end lost their ">>" (a damaged byte,
            // zeroed bytes): they end where the object ends.
            const int open = result.value ? 0 : parser.stack().openDictionaries();
            if (open > 0 && !closedAtEnd) {
                closedAtEnd = true;
                trace("Object %d: %d open dictionary level(s) closed at the object's end", n, open);
                for (int i = 0; i < open; ++i)
                    bytes.insert(bytes.end(), {' ', '>', '>'});
                parser.stack().clear();
                continue;
            }
        } catch (const Ex& e) {
            result.value.reset();
            const bool strayBracket = e.message() == "Invalid array. Could not find start." &&
                                      part.pos > 0 && bytes[size_t(part.pos - 1)] == ']';
            parser.stack().clear();
            if (!strayBracket)
                break;
            bytes[size_t(part.pos - 1)] = ' ';
        }
        parser.stack().clear();
    }
    parser.setInput(previous);
    if (result.value) {
        result.value->ownText();
        auto refs = std::make_unique<TokVector>(kTokVectorInitialCapacity);
        collectReferences(result.value.get(), *refs);
        if (!refs->empty())
            result.references = std::move(refs);
    }
    return result;
}

} // namespace

namespace {

bool g_objectsOnDemand = true;

// Decoded object streams kept for members read one at a time: up to 16 streams and 8 MB of
// decoded bytes (the newest is always kept). A rewrite reads members in the order it numbers
// them, which mostly follows the streams but may move between a few of them.
constexpr size_t kObjStmCacheSize = 16;
constexpr size_t kObjStmCacheBytes = 8u << 20;

// Sets a flag for a scope and restores it.
class FlagScope {
public:
    FlagScope(bool& flag, bool value) : m_flag(flag), m_saved(flag) { m_flag = value; }
    ~FlagScope() { m_flag = m_saved; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
    bool m_saved;
};

} // namespace

// The loaded file's table reads its set-aside objects back from the image.
class PdfMem::FileSource : public ObjectSource {
public:
    explicit FileSource(PdfMem& document) : m_document(document) {}
    void reload(PdfObjects& table, int n) override {
        if (&table != m_document.objects.get())
            return;
        FlagScope single(m_document.m_singleMember, true);
        m_document.getObject(n);
    }

private:
    PdfMem& m_document;
};

// A rewritten table reads its set-aside objects from the file under their old numbers and
// gives their references the new ones (a reference to an object that does not exist is
// null, as the writer writes it).
class PdfMem::RenumberedSource : public ObjectSource {
public:
    RenumberedSource(PdfMem& document, std::vector<int32_t> oldToNew, std::vector<int32_t> newToOld)
        : m_document(document), m_oldToNew(std::move(oldToNew)), m_newToOld(std::move(newToOld)) {}
    void reload(PdfObjects& table, int n) override {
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

private:
    PdfMem& m_document;
    std::vector<int32_t> m_oldToNew;
    std::vector<int32_t> m_newToOld;
};

void PdfMem::setObjectsOnDemand(bool on) {
    g_objectsOnDemand = on;
}

// ---------------------------------------------------------------------------------------
// Opening

PdfMem::PdfMem(const uint8_t* image, int64_t length, int* status, std::string password)
    : m_image(image), m_length(image ? std::max<int64_t>(length, 0) : 0),
      m_password(std::move(password)) {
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

void PdfMem::readVersion() {
    pdfVersion = 1.3;
    const uint8_t* end = m_image + std::min<int64_t>(m_length, 1024);
    const uint8_t* p = findBytes(m_image, end, "%PDF-");
    if (!p)
        return;
    p += 5;
    char text[32] = {};
    size_t i = 0;
    while (p < m_image + m_length && i + 1 < sizeof text && ((*p >= '0' && *p <= '9') || *p == '.'))
        text[i++] = static_cast<char>(*p++);
    if (i > 0)
        pdfVersion = std::strtod(text, nullptr);
}

// ---------------------------------------------------------------------------------------
// Cross-reference loading

void PdfMem::loadAllXrefTables() {
    InStream& in = *m_mainInput;
    in.pos = 0;
    m_parser->setInput(&in);

    // Linearized files: the first-page section near the top.
    bool updated = false;
    int64_t firstPage = 0;
    try {
        firstPage = linearizedFirstPageOffset(updated);
    } catch (const Ex& e) {
        trace("Exception reading the linearization dictionary - %s", e.message().c_str());
        firstPage = 0;
    }
    m_parser->stack().clear();

    if (!(firstPage > 0 && !updated)) {
        startxrefOffset = 0;
        try {
            findStartxref();
        } catch (const Ex& e) {
            trace("Exception loading offset from startxref - %s", e.message().c_str());
            startxrefOffset = 0;
        }
        if (startxrefOffset > 0) {
            try {
                if (startxrefOffset >= m_length)
                    VK_THROW("startxref xrefOffset past end of file");
                loadXref(startxrefOffset);
            } catch (const Ex& e) {
                trace("Exception loading xref table - %s", e.message().c_str());
                startxrefOffset = 0;
            }
        }
        if (startxrefOffset == 0) {
            try {
                startxrefOffset = scanBackForXref(m_length);
                if (startxrefOffset > 0)
                    loadXref(startxrefOffset);
            } catch (const Ex& e) {
                trace("Exception loading scanback xref table - %s", e.message().c_str());
                if (firstPage <= 0)
                    throw;
            }
        }
    }

    m_parser->stack().clear();
    if (firstPage > 0) {
        try {
            loadXref(firstPage);
        } catch (const Ex& e) {
            trace("Ignoring exception loading linearized xref - %s", e.message().c_str());
        }
    }
}

int64_t PdfMem::linearizedFirstPageOffset(bool& updated) {
    updated = false;
    const uint8_t* end = m_image + std::min<int64_t>(m_length, 1024);
    const uint8_t* lin = findBytes(m_image, end, "/Linearized");
    if (!lin)
        return 0;
    // Back to just after the "obj" that precedes the dictionary.
    const uint8_t* obj = nullptr;
    for (const uint8_t* p = lin - 3; p >= m_image; --p) {
        if (p[0] == 'o' && p[1] == 'b' && p[2] == 'j') {
            obj = p;
            break;
        }
    }
    if (!obj)
        return 0;
    InStream& in = *m_mainInput;
    in.pos = static_cast<int32_t>(obj + 3 - m_image);
    TokPtr dict = m_parser->parseUntilDictionary();
    if (!dict)
        return 0;
    const int64_t fileLength = numberValue(dict->get("/L"));
    const int64_t firstPageEnd = numberValue(dict->get("/E"));
    const int64_t from = in.pos;
    const int64_t window = firstPageEnd - from;
    if (window <= 0)
        return 0;
    int64_t offset = 0;
    if (in.findForward("startxref", static_cast<int32_t>(std::min<int64_t>(window, m_length)))) {
        m_parser->stack().clear();
        if (m_parser->nextToken()) {
            const Tok* t = m_parser->stack().top();
            offset = numberValue(t);
        }
    } else {
        in.pos = static_cast<int32_t>(from);
        if (in.findForward("xref", static_cast<int32_t>(std::min<int64_t>(window, m_length))))
            offset = in.pos - 4;
    }
    if (offset > 0)
        updated = fileLength < m_length;
    return offset;
}

void PdfMem::findStartxref() {
    InStream& in = *m_mainInput;
    if (!in.findLastEOF())
        VK_THROW("Could not find %%EOF");
    const int64_t eofEnd = in.pos;
    in.skipBackLine();
    in.skipBackLine();
    m_parser->stack().clear();
    if (!m_parser->nextToken())
        VK_THROW("Could not parse startxref");
    const Tok* t = m_parser->stack().top();
    if (t && t->equals(TokType::Keyword, "startxref")) {
        m_parser->stack().clear();
        if (!m_parser->nextToken())
            VK_THROW("Could not parse offset");
        t = m_parser->stack().top();
    }
    if (!t || !t->is(TokType::Number))
        VK_THROW("Failed to read 'cross-reference table start address'");
    const int64_t offset = t->intValue;
    m_parser->stack().clear();
    if (offset >= eofEnd)
        VK_THROW("Invalid xref offset past EOF");
    startxrefOffset = offset;
}

int64_t PdfMem::scanBackForXref(int64_t offset) {
    InStream& in = *m_mainInput;
    const int64_t from = std::min<int64_t>(offset, m_length);
    if (in.findBackwardFrom(static_cast<int32_t>(from), "%%EOF")) {
        if (!in.findBackward("trailer"))
            VK_THROW("Could not find xref trailer");
    } else if (!in.findBackwardFrom(static_cast<int32_t>(from), "trailer")) {
        VK_THROW("Could not find xref trailer 2");
    }
    in.pos -= 7; // before "trailer"
    if (!in.findBackward("xref"))
        VK_THROW("Could not find xref");
    return in.pos - 4;
}

void PdfMem::loadXref(int64_t offset, int depth) {
    DepthGuard guard(depth, kMaxXrefDepth, "cross-reference sections");
    int64_t next = offset;
    bool first = true;
    while (next >= 1) {
        if (!m_loadedSectionOffsets.insert(next).second) {
            trace("Cross-reference section at %lld was read already", static_cast<long long>(next));
            return;
        }
        SectionResult r;
        if (first) {
            r = readXrefSection(next, depth);
            first = false;
        } else {
            try {
                r = readXrefSection(next, depth);
            } catch (const Ex& e) {
                trace("Exception loading prevOffset xref table - %s", e.message().c_str());
                try {
                    const int64_t found = scanBackForXref(startxrefOffset);
                    if (startxrefOffset >= 1)
                        loadXref(found, depth + 1);
                } catch (const Ex& e2) {
                    trace("Exception loading prevoffset scanback xref table - %s",
                          e2.message().c_str());
                    throw;
                }
                return;
            }
        }
        next = r.prev;
    }
}

PdfMem::SectionResult PdfMem::readXrefSection(int64_t offset, int depth) {
    InStream& in = *m_mainInput;
    m_parser->setInput(&in);
    m_parser->stack().clear();
    if (offset >= m_length)
        VK_THROW("xref offset past end of file");
    in.pos = static_cast<int32_t>(offset);
    in.matchKeyword("endobj");
    if (in.matchKeyword("xref")) {
        SectionResult r = readClassicSection(offset);
        if (r.xrefStm > 0) {
            try {
                loadHybridStream(r.xrefStm, r.freed, depth + 1);
            } catch (const Ex& e) {
                if (r.prev != 0)
                    throw;
                trace("Ignoring exception loading /XRefStm section - %s", e.message().c_str());
            }
        }
        return r;
    }
    return readXrefStream(offset, xref);
}

// The /XRefStm stream of a hybrid section. Its entries fill what is unset, and also replace
// the free entries of the same section's table: such tables list the objects kept in object
// streams as free, for readers that know only tables.
void PdfMem::loadHybridStream(int64_t offset, const std::vector<int>& freed, int depth) {
    DepthGuard guard(depth, kMaxXrefDepth, "cross-reference sections");
    if (!m_loadedSectionOffsets.insert(offset).second)
        return;
    if (offset >= m_length)
        VK_THROW("xref offset past end of file");
    InStream& in = *m_mainInput;
    m_parser->setInput(&in);
    m_parser->stack().clear();
    in.pos = static_cast<int32_t>(offset);
    in.matchKeyword("endobj");
    XrefTable streamEntries;
    streamEntries.setLimit(xref.limit());
    const SectionResult r = readXrefStream(offset, streamEntries);
    for (int n = 0; n < streamEntries.count(); ++n) {
        const XrefTable::XrefEntry* e = streamEntries.find(n);
        if (e->type == XrefTable::kUnset)
            continue;
        const XrefTable::XrefEntry* current = xref.find(n);
        if (!current || current->type == XrefTable::kUnset)
            xref.set(n, e->type, e->offset, e->index);
        else if (current->type == XrefTable::kFree && e->type != XrefTable::kFree &&
                 std::binary_search(freed.begin(), freed.end(), n))
            xref.put(n, e->type, e->offset, e->index);
    }
    if (r.prev > 0)
        loadXref(r.prev, depth + 1);
}

namespace {
// One classic entry in its exact 20-byte form "oooooooooo ggggg t" + two end-of-line bytes.
bool fastEntry(const uint8_t* p, const uint8_t* end, int64_t& offset, bool& free, bool& gen65535) {
    if (end - p < 20)
        return false;
    int64_t off = 0;
    for (int i = 0; i < 10; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        off = off * 10 + (p[i] - '0');
    }
    if (p[10] != ' ')
        return false;
    for (int i = 11; i < 16; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    if (p[16] != ' ' || (p[17] != 'n' && p[17] != 'f'))
        return false;
    if (!isPdfWhiteSpace(p[18]) || !isPdfWhiteSpace(p[19]))
        return false;
    offset = off;
    free = p[17] == 'f';
    gen65535 = std::memcmp(p + 11, "65535", 5) == 0;
    return true;
}
} // namespace

PdfMem::SectionResult PdfMem::readClassicSection(int64_t offset) {
    InStream& in = *m_mainInput;
    XrefSection section{offset, XrefSection::Kind::Table, 0};
    const uint8_t* end = m_image + m_length;
    std::vector<int> freed;
    while (!in.matchKeyword("trailer")) {
        m_parser->stack().clear();
        m_parser->expect(TokType::Number, "Failed to read cross-reference table start ob num");
        const int64_t first = m_parser->stack().top()->intValue;
        m_parser->expect(TokType::Number, "Failed to read cross-reference table number of objects");
        const int64_t count = m_parser->stack().top()->intValue;
        m_parser->stack().clear();
        int64_t shift = 0;
        for (int64_t i = 0; i < count; ++i) {
            int64_t entryOffset = 0;
            bool free = false, gen65535 = false;
            // Skip the line end before the entry, then try the exact fixed-width form.
            while (in.pos < m_length && isPdfWhiteSpace(m_image[in.pos]))
                ++in.pos;
            if (fastEntry(m_image + in.pos, end, entryOffset, free, gen65535)) {
                in.pos += 18;
            } else if (m_length - in.pos >= 7 && std::memcmp(m_image + in.pos, "trailer", 7) == 0) {
                // Fewer entries than the subsection header says: keep what was read.
                trace("Cross-reference subsection %lld ends after %lld of %lld entries",
                      static_cast<long long>(first), static_cast<long long>(i),
                      static_cast<long long>(count));
                break;
            } else {
                m_parser->stack().clear();
                m_parser->expect(TokType::Number,
                                 "Failed to read a cross-reference table object number");
                entryOffset = m_parser->stack().top()->intValue;
                m_parser->expect(TokType::Number,
                                 "Failed to read a cross-reference revision number");
                gen65535 = m_parser->stack().top()->text() == "65535";
                const Tok* type = m_parser->nextToken() ? m_parser->stack().top() : nullptr;
                if (!type)
                    VK_THROW("Failed to read a cross-reference entry type");
                free = type->equals(TokType::Keyword, "f");
                m_parser->stack().clear();
            }
            if (i == 0 && first == 1 && free && gen65535)
                shift = -1; // misnumbered: the first entry is object 0
            const int64_t num = first + i + shift;
            ++section.entries;
            if (num < 0 || num > std::numeric_limits<int32_t>::max())
                continue;
            if (free) {
                if (xref.set(static_cast<int>(num), XrefTable::kFree, 0))
                    freed.push_back(static_cast<int>(num));
            } else if (entryOffset <= std::numeric_limits<int32_t>::max())
                xref.set(static_cast<int>(num), XrefTable::kInUse,
                         static_cast<int32_t>(entryOffset));
        }
    }
    sections.push_back(section);
    TokPtr trailer = m_parser->parseUntilDictionary();
    if (!trailer)
        VK_THROW("Could not parse xref trailer dict");
    takeTrailerValues(trailer.get());
    SectionResult r;
    r.prev = numberValue(trailer->get("/Prev"));
    r.xrefStm = numberValue(trailer->get("/XRefStm"));
    std::sort(freed.begin(), freed.end());
    r.freed = std::move(freed);
    m_parser->stack().clear();
    return r;
}

PdfMem::SectionResult PdfMem::readXrefStream(int64_t offset, XrefTable& target) {
    InStream& in = *m_mainInput;
    m_parser->stack().clear();
    m_parser->expect(TokType::Number, "Invalid xref stream obj");
    const int objNum = m_parser->stack().top()->intValue;
    m_parser->expect(TokType::Number, "Invalid xref stream obj");
    m_parser->expect(TokType::Keyword, "Invalid xref stream obj");
    m_parser->stack().clear();
    TokPtr dict = m_parser->parseUntilDictionary();
    if (!dict)
        VK_THROW("Could not parse xref stream dict");
    takeTrailerValues(dict.get());
    m_parser->streamKeyword.reset();
    m_parser->parseObjectBody();
    TokPtr keyword = std::move(m_parser->streamKeyword);
    if (!keyword)
        VK_THROW("Could not find xref stream op");
    int64_t start =
        keyword->textData() - reinterpret_cast<const char*>(m_image) + keyword->textLength();
    m_parser->stack().clear();
    while (start < m_length && isPdfWhiteSpace(m_image[start]))
        ++start;
    int64_t length = numberValue(dict->get("/Length"));
    if (!dict->get("/Length") || !dict->get("/Length")->is(TokType::Number) || length < 0) {
        // No direct length: the data runs to "endstream".
        const uint8_t* e = findBytes(m_image + start, m_image + m_length, "endstream");
        length = e ? e - (m_image + start) : 0;
    }
    length = std::min<int64_t>(length, m_length - start);

    Tok* w = dict->get("/W");
    if (!w || !w->is(TokType::Array))
        VK_THROW("Xref Stream array expected");
    int64_t widths[3];
    static const char* const kWidthMessages[3] = {
        "Xref Stream num 0 expected", "Xref Stream num 1 expected", "Xref Stream num 2 expected"};
    for (int i = 0; i < 3; ++i) {
        const Tok* item = w->getItem(i);
        if (!item || !item->is(TokType::Number) || item->intValue < 0)
            VK_THROW(kWidthMessages[i]);
        widths[i] = item->intValue;
    }
    const Tok* size = dict->get("/Size");
    if (!size || !size->is(TokType::Number))
        VK_THROW("Xref Stream size num expected");
    std::vector<std::pair<int64_t, int64_t>> index;
    if (const Tok* idx = dict->get("/Index")) {
        if (!idx->is(TokType::Array))
            VK_THROW("Xref Stream index array expected");
        for (int i = 0; i + 1 < idx->itemCount() || i < idx->itemCount(); i += 2) {
            const Tok* firstTok = idx->getItem(i);
            const Tok* countTok = idx->getItem(i + 1);
            if (!firstTok || !firstTok->is(TokType::Number))
                VK_THROW("Xref Stream first ob num expected");
            if (!countTok || !countTok->is(TokType::Number))
                VK_THROW("Xref Stream num of ob expected");
            index.emplace_back(firstTok->intValue, countTok->intValue);
        }
    } else {
        index.emplace_back(0, size->intValue);
    }
    SectionResult r;
    r.prev = numberValue(dict->get("/Prev"));

    StreamDict stream(objNum, std::move(dict));
    stream.data = MemBuffer::view(m_image + start, static_cast<size_t>(length));
    MemBuffer decoded;
    if (!stream.decodeFilters(decoded, this))
        VK_THROW("Could not decode xref stream");
    int unknownTypes = 0;
    const int rows = readXrefStreamRows(target, decoded.bytes(), widths, index, &unknownTypes);
    if (unknownTypes > 0) {
        damagedSections.insert(offset);
        trace("Cross-reference stream at %lld: %d rows of no known type",
              static_cast<long long>(offset), unknownTypes);
    }
    sections.push_back(XrefSection{offset, XrefSection::Kind::Stream, rows});
    (void)in;
    return r;
}

void PdfMem::takeTrailerValues(const Tok* dict) {
    if (!dict)
        return;
    auto refNum = [](const Tok* t) { return t && t->is(TokType::Reference) ? t->intValue : 0; };
    if (rootObjNum == 0)
        rootObjNum = refNum(dict->get("/Root"));
    if (infoObjNum == 0)
        infoObjNum = refNum(dict->get("/Info"));
    if (encryptObjNum == 0 && !m_encryptDict) {
        const Tok* enc = dict->get("/Encrypt");
        if (enc && enc->is(TokType::Reference))
            encryptObjNum = enc->intValue;
        else if (isDict(enc))
            m_encryptDict = enc->clone();
    }
    if (!hasFileId) {
        const Tok* id = dict->get("/ID");
        if (id && id->is(TokType::Array) && id->itemCount() >= 1) {
            auto bytesOf = [](const Tok* s) {
                std::vector<uint8_t> out;
                if (s && s->is(TokType::String)) {
                    const std::string b = pdfStringToBytes(s->text());
                    out.assign(b.begin(), b.end());
                }
                return out;
            };
            try {
                fileId1 = bytesOf(id->getItem(0));
                fileId2 = bytesOf(id->getItem(1));
                hasFileId = true;
            } catch (const Ex& e) {
                trace("Ignoring unreadable /ID - %s", e.message().c_str());
            }
        }
    }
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

// ---------------------------------------------------------------------------------------
// Objects

const ObjHeaderIndex& PdfMem::headerIndex() {
    if (!m_headerIndex)
        m_headerIndex = std::make_unique<ObjHeaderIndex>(
            std::span<const uint8_t>(m_image, static_cast<size_t>(m_length)));
    return *m_headerIndex;
}

void PdfMem::loadAll() {
    skippedObjects = 0;
    // Every object is read once here (what cannot be read is skipped now, not later); the
    // plain ones are set aside again right away unless the document is encrypted (strings
    // are decrypted only while loading).
    const bool onDemand = g_objectsOnDemand && !decryptor && encryptObjNum == 0 && !m_encryptDict;
    FlagScope surveying(m_surveying, onDemand);
    auto load = [this](int n) {
        try {
            getObject(n);
        } catch (const Ex& e) {
            ++skippedObjects;
            trace("Ignoring exception doing initial load of object %d - %s", n,
                  e.message().c_str());
        }
        setAsideLoaded();
    };
    const int count = xref.count();
    for (int n = 1; n < count; ++n)
        load(n);
    if (reconstructed) {
        // Objects inside object streams found by the scan: index the ones nothing else
        // defines, then load them.
        std::vector<int> streams;
        for (int n = 1; n < objects->count(); ++n) {
            PdfObject* o = objects->loadedObject(n); // streams are never set aside
            if (o && o->isStream() && o->value && o->value->isType("/ObjStm"))
                streams.push_back(n);
        }
        for (int s : streams) {
            try {
                for (const auto& [num, idx] : objectStreamMembers(s)) {
                    const XrefTable::XrefEntry* e = xref.find(num);
                    if (!e || e->type == XrefTable::kUnset)
                        xref.put(num, XrefTable::kCompressed, s, idx);
                }
            } catch (const Ex& e) {
                trace("Ignoring unreadable object stream %d - %s", s, e.message().c_str());
            }
        }
        const int all = xref.count();
        for (int n = 1; n < all; ++n) {
            const XrefTable::XrefEntry* e = xref.find(n);
            if (e && e->type == XrefTable::kCompressed && !objects->loadedObject(n) &&
                !objects->isEvicted(n))
                load(n);
        }
    }
    m_justLoaded.clear();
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

PdfObject* PdfMem::loadObject(int n) {
    DepthGuard guard(m_loadDepth, kMaxLoadDepth, "object loads");
    if (n >= 0 && static_cast<size_t>(n) < m_loading.size() && m_loading[static_cast<size_t>(n)])
        VK_THROW("object refers to itself while loading");
    if (m_loading.size() <= static_cast<size_t>(n))
        m_loading.resize(static_cast<size_t>(n) + 1, 0);
    m_loading[static_cast<size_t>(n)] = 1;
    struct Clear {
        std::vector<uint8_t>& v;
        size_t i;
        ~Clear() { v[i] = 0; }
    } clear{m_loading, static_cast<size_t>(n)};

    const int64_t offset = xref.find(n)->offset;
    const bool inside = offset >= 0 && offset < m_length;
    int64_t tried[4];
    int triedCount = 0;
    auto attempt = [&](int64_t start, bool damaged, const char* failure) -> PdfObject* {
        if (std::find(tried, tried + triedCount, start) != tried + triedCount)
            return nullptr;
        tried[triedCount++] = start;
        try {
            return parseObjectAt(n, start, damaged);
        } catch (const Ex& e) {
            if (failure)
                trace(failure, e.message().c_str());
            return nullptr;
        }
    };
    auto corrected = [&](PdfObject* o, int64_t start) {
        if (o) {
            XrefTable::XrefEntry* e = xref.find(n);
            if (e && e->type == XrefTable::kInUse)
                e->offset = static_cast<int32_t>(start);
        }
        return o;
    };

    if (inside)
        if (PdfObject* o = attempt(offset, false, nullptr))
            return o;
    if (inside)
        if (const auto* h = headerIndex().firstKeywordFrom(offset))
            if (PdfObject* o = attempt(h->start, false, "Exception scanForwardForObj() - %s"))
                return corrected(o, h->start);
    const int64_t backFrom = inside ? offset : m_length - 1;
    if (const auto* h = headerIndex().lastKeywordEndingBy(backFrom))
        if (PdfObject* o = attempt(h->start, true, "Exception scanBackForObj() - %s"))
            return corrected(o, h->start);
    if (const auto* h = headerIndex().lastHeaderFor(n))
        if (PdfObject* o = attempt(h->start, true, "Exception scanForExactObj() - %s"))
            return corrected(o, h->start);
    VK_THROW("Could not find object");
}

// The common header form "n g obj": the offset just past "obj" when it is there for object
// n, 0 when it is there for another number, -1 when the bytes need the tokenizer.
int PdfMem::matchObjectHeader(int64_t start, int n) const {
    const uint8_t* p = m_image + start;
    const uint8_t* end = m_image + m_length;
    while (p < end && isPdfWhiteSpace(*p))
        ++p;
    int64_t num = 0;
    const uint8_t* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 10)
        num = num * 10 + (*p++ - '0');
    if (p == digits || p == end || !isPdfWhiteSpace(*p))
        return -1;
    while (p < end && isPdfWhiteSpace(*p))
        ++p;
    const uint8_t* gen = p;
    while (p < end && *p >= '0' && *p <= '9' && p - gen < 10)
        ++p;
    if (p == gen || p == end || !isPdfWhiteSpace(*p))
        return -1;
    while (p < end && isPdfWhiteSpace(*p))
        ++p;
    if (end - p < 3 || std::memcmp(p, "obj", 3) != 0)
        return -1;
    if (num != n)
        return 0;
    return static_cast<int>(p + 3 - m_image);
}

// Parses object n whose header starts at `start`; nullptr when the header is not object n.
PdfObject* PdfMem::parseObjectAt(int n, int64_t start, bool damaged) {
    InStream& in = *m_mainInput;
    ParserInputGuard inputGuard(*m_parser);
    m_parser->setInput(&in);
    in.pos = static_cast<int32_t>(start);
    m_parser->stack().clear();
    const int header = matchObjectHeader(start, n);
    if (header == 0)
        return nullptr;
    bool mended = false;
    if (header > 0) {
        in.pos = header;
    } else {
        if (!m_parser->expect(TokType::Number) || m_parser->stack().top()->intValue != n)
            return nullptr;
        if (!m_parser->expect(TokType::Number) || !m_parser->expect(TokType::Keyword))
            return nullptr;
        // "12 0 mbj": read all the same, but other readers may not find the object.
        mended = !m_parser->stack().top()->equals(TokType::Keyword, "obj");
        m_parser->stack().clear();
    }

    setCryptObject(n);
    const int32_t bodyStart = in.pos;
    ParsedObject parsed;
    std::string failure;
    try {
        parsed = m_parser->parseObject(n);
    } catch (const Ex& e) {
        failure = e.message();
    }
    if (!parsed.value || parsed.cutShort) {
        // Up to this object's "endobj" (or the next object header), never into another.
        // A value that was cut short (an unterminated string took the rest of the file, say)
        // stays when this finds no dictionary either.
        const uint8_t* from = m_image + bodyStart;
        const uint8_t* endobj = findBytes(from, m_image + m_length, "endobj");
        const uint8_t* next = findBytes(from, endobj ? endobj : m_image + m_length, " obj");
        const uint8_t* end = next ? next : endobj;
        ParsedObject repaired;
        if (end)
            repaired =
                firstDictionary(*m_parser, in, bodyStart, static_cast<int32_t>(end - m_image), n);
        // A stream's dictionary without its data would be written as a different object.
        if (repaired.value && !repaired.value->get("/Length")) {
            parsed = std::move(repaired);
            mended = true;
            trace("Object %d: damaged after its dictionary; the dictionary is kept", n);
        } else if (!parsed.value) {
            if (!failure.empty())
                VK_THROW(failure);
            return nullptr;
        }
    }
    parsed.value->ownText();

    std::unique_ptr<PdfObject> object;
    int64_t repairedLength = -1;
    if (parsed.streamKeyword) {
        const char* kw = parsed.streamKeyword->textData();
        int64_t dataStart = kw - reinterpret_cast<const char*>(m_image) + 6;
        parsed.streamKeyword.reset();
        if (dataStart < m_length && m_image[dataStart] == '\r')
            ++dataStart;
        if (dataStart < m_length && m_image[dataStart] == '\n')
            ++dataStart;
        dataStart = std::min(dataStart, m_length);
        bool repaired = false;
        const int64_t length = streamLength(n, parsed.value.get(), dataStart, damaged, repaired);
        if (repaired)
            repairedLength = length;
        auto stream = std::make_unique<StreamDict>(n, std::move(parsed.value));
        stream->data = MemBuffer::view(m_image + dataStart, static_cast<size_t>(length));
        decryptStreamData(*stream);
        object = std::move(stream);
    } else if (isDict(parsed.value.get()) && parsed.value->isType("/Page")) {
        object = std::make_unique<PageDict>(objects.get(), n, std::move(parsed.value));
    } else {
        object = std::make_unique<PdfObject>(n, std::move(parsed.value));
    }
    if (parsed.references)
        for (Tok* ref : *parsed.references)
            object->references.add(ref);
    PdfObject* stored = object.get();
    objects->setObject(n, std::move(object));
    if (m_surveying)
        m_justLoaded.push_back(n);
    if (mended)
        mendedObjects.insert(n);
    if (repairedLength >= 0)
        objects->setValueOn(n, "/Length", Tok::makeInt(static_cast<int>(repairedLength), n));
    return stored;
}

// The number of data bytes of stream object n. The stated /Length is trusted when
// "endstream" follows it; otherwise (and when /Length is missing or unusable) the data runs
// to the next "endstream", and `repaired` is set.
int64_t PdfMem::streamLength(int n, Tok* dict, int64_t dataStart, bool damaged, bool& repaired) {
    (void)damaged;
    repaired = false;
    int64_t length = -1;
    const char* invalid = nullptr;
    Tok* len = dict->get("/Length");
    if (len && len->is(TokType::Number)) {
        length = len->intValue;
    } else if (len && len->is(TokType::Reference)) {
        const int target = len->priorObjNum ? len->priorObjNum : len->intValue;
        PdfObject* o = nullptr;
        try {
            o = target != n ? getObject(target) : nullptr;
        } catch (const Ex& e) {
            trace("Exception loading length object %d - %s", target, e.message().c_str());
        }
        setCryptObject(n);
        if (o && o->value && o->value->is(TokType::Number))
            length = o->value->intValue;
        else
            invalid = "Invalid length object";
    } else {
        invalid = "Invalid stream object - invalid or missing 'Length' attribute.";
    }
    if (length < 0 && !invalid)
        invalid = "Invalid stream object - invalid or missing 'Length' attribute.";
    const int64_t available = m_length - dataStart;
    if (length > available)
        length = available;

    // Does "endstream" follow the stated length?
    if (length >= 0) {
        int64_t p = dataStart + length;
        while (p < m_length && isPdfWhiteSpace(m_image[p]))
            ++p;
        if (p + 9 <= m_length && std::memcmp(m_image + p, "endstream", 9) == 0)
            return length;
    }
    const uint8_t* e = findBytes(m_image + dataStart, m_image + m_length, "endstream");
    if (!e) {
        if (invalid)
            VK_THROW(invalid);
        return length; // cut at the end of the image
    }
    int64_t end = e - m_image;
    if (end > dataStart && m_image[end - 1] == '\n')
        --end;
    if (end > dataStart && m_image[end - 1] == '\r')
        --end;
    repaired = true;
    trace("Stream %d: length %lld repaired to %lld", n, static_cast<long long>(length),
          static_cast<long long>(end - dataStart));
    return end - dataStart;
}

// One entry of an object stream's header: an object number and its offset relative to
// /First.
struct ObjStmMember {
    int64_t num;
    int64_t offset;
};

// A decoded object stream with its header, kept for the next member read from it.
struct PdfMem::ObjStmData {
    int streamNum = 0;
    MemBuffer decoded;
    int64_t first = 0;
    // Only the bytes before damage in the compressed data could be decoded.
    bool cut = false;
    std::vector<ObjStmMember> members;
    std::vector<int64_t> starts; // member offsets, sorted
};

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
    bool treeFailed = pagesObjNum == 0;
    try {
        std::vector<uint8_t> visited;
        if (pagesObjNum != 0)
            collectPages(pagesObjNum, visited);
        for (PageDict* page : pages) {
            page->objects = objects.get();
            page->addInheritedPageAttributes(nullptr);
            page->readBoxes();
        }
    } catch (const Ex& e) {
        trace("Exception building the page list - %s", e.message().c_str());
        pages.clear();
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

// Appends the pages below node `start` in document order. Walks the tree with an explicit
// stack; a node met a second time (a /Kids cycle or a shared subtree) is skipped.
void PdfMem::collectPages(int start, std::vector<uint8_t>& visited) {
    std::vector<int> todo{start};
    while (!todo.empty()) {
        const int n = todo.back();
        todo.pop_back();
        if (n <= 0 || n >= objects->count())
            continue;
        PdfObject* o = objects->getObject(n);
        if (!o || !o->value)
            continue;
        if (visited.size() <= static_cast<size_t>(n))
            visited.resize(static_cast<size_t>(objects->count()), 0);
        if (visited[static_cast<size_t>(n)]) {
            trace("Page tree node %d met twice; skipped", n);
            continue;
        }
        visited[static_cast<size_t>(n)] = 1;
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
            pages.add(static_cast<PageDict*>(o));
        } else if (type->equals(TokType::Name, "/Pages")) {
            Tok* kids = dict->get("/Kids");
            if (!kids)
                VK_THROW("Expected /Kids present");
            if (kids->is(TokType::Reference)) {
                kids = objects->getValue(kids->intValue);
                if (!kids)
                    VK_THROW("Expected a kids object");
            }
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
    auto resolve = [&](Tok* t) -> Tok* {
        if (t && t->is(TokType::Reference))
            return objects->getValue(t->intValue);
        return t;
    };
    auto isSigned = [&](const Tok* sig) {
        Tok* range = isDict(sig) ? resolve(sig->get("/ByteRange")) : nullptr;
        if (!range || !range->is(TokType::Array))
            return false;
        for (int k = 0; k < range->itemCount(); ++k) {
            const Tok* item = range->getItem(k);
            if (item && item->is(TokType::Number) && item->getReal() > 0)
                return true;
        }
        return false;
    };
    const Tok* root = objects->getValue(rootObjNum);
    if (!isDict(root))
        return false;
    // The signatures of /Perms (certification, usage rights) sign the file as well.
    if (Tok* perms = resolve(root->get("/Perms")); isDict(perms)) {
        for (int i = 0; i < perms->itemCount(); ++i) {
            try {
                if (isSigned(resolve(perms->getItem(i))))
                    return true;
            } catch (const Ex& e) {
                trace("Skipping permission signature - %s", e.message().c_str());
            }
        }
    }
    Tok* form = resolve(root->get("/AcroForm"));
    if (!isDict(form))
        return false;
    Tok* fields = resolve(form->get("/Fields"));
    if (!fields || !fields->is(TokType::Array))
        return false;
    // Fields nest under /Kids and inherit /FT from their parents. The walk is bounded: a
    // node is visited once and the tree is not followed deeper than a form can sensibly be.
    constexpr int kMaxFieldDepth = 64;
    struct Pending {
        Tok* field;
        bool sigType; // /FT /Sig inherited from a parent
        int depth;
    };
    std::vector<Pending> todo;
    for (int i = fields->itemCount() - 1; i >= 0; --i)
        todo.push_back({fields->getItem(i), false, 0});
    std::set<const Tok*> seen;
    while (!todo.empty()) {
        const Pending next = todo.back();
        todo.pop_back();
        try {
            Tok* field = resolve(next.field);
            if (!isDict(field) || !seen.insert(field).second)
                continue;
            bool sigType = next.sigType;
            if (const Tok* ft = field->get("/FT"))
                sigType = ft->equals(TokType::Name, "/Sig");
            if (sigType) {
                // The value is a signature dictionary (indirect as written by signers,
                // direct from a few tools).
                if (isSigned(resolve(field->get("/V"))))
                    return true;
            }
            Tok* kids = resolve(field->get("/Kids"));
            if (kids && kids->is(TokType::Array) && next.depth < kMaxFieldDepth)
                for (int i = kids->itemCount() - 1; i >= 0; --i)
                    todo.push_back({kids->getItem(i), sigType, next.depth + 1});
        } catch (const Ex& e) {
            trace("Skipping signature field - %s", e.message().c_str());
        }
    }
    return false;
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
    const Tok* meta = root->get("/Metadata");
    if (!meta || !meta->is(TokType::Reference) || meta->intValue <= 0)
        return nullptr;
    PdfObject* o = objects->getObject(meta->intValue);
    if (!o)
        VK_THROW("invalid metadata object number");
    return o;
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

void PdfMem::adoptObjects(std::unique_ptr<PdfObjects> table) {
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
    finishLoad();
    objects->reindexAll();
    appendMode = true;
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
