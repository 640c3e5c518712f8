/*
 * Reads the PDF header version and builds the cross-reference index by walking the section chain
 * from its newest section. loadAllXrefTables picks a start: the first-page section of a linearized
 * file, the startxref offset near the last %%EOF, or a backward scan for "xref". From there
 * loadXref follows /Prev links, and readXrefSection sends each offset to a classic table
 * (readClassicSection, plus any hybrid /XRefStm through loadHybridStream) or to a cross-reference
 * stream (readXrefStream). All readers share the main input's position and the parser's token
 * stack, so each step sets the position and clears the stack before parsing.
 * m_loadedSectionOffsets records each section read, so a repeated offset stops the walk.
 */
#include "pdflib/document/pdfmemxref.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

using namespace reader;

// Defaults to 1.3, then searches only the first 1024 bytes for "%PDF-" and copies the run of
// digits and dots after it, at most 31 characters so the buffer stays NUL-terminated; "%PDF-1.7\n"
// gives 1.7, and a marker with no digits after it leaves the default.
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

// Reads the main chain first and the linearized first-page section second. The main chain is
// skipped when a linearization dictionary gives a first-page offset and the file has not grown
// past its /L length; then reading starts at the first-page section, and loadXref follows its
// /Prev link.
void PdfMem::loadAllXrefTables() {
    InStream& in = *m_mainInput;
    in.pos = 0;
    m_parser->setInput(&in);

    // Linearized files: the first-page section near the top.
    bool updated = false;
    int64_t firstPage = 0;
    // A malformed linearization dictionary only turns off the linearized path; reading goes on
    // from startxref.
    try {
        firstPage = linearizedFirstPageOffset(updated);
    } catch (const Ex& e) {
        trace("Exception reading the linearization dictionary - %s", e.message().c_str());
        firstPage = 0;
    }
    m_parser->stack().clear();

    // updated is true when bytes were appended after linearization (/L below the file length), so
    // the first-page section is no longer the newest and the main chain must be read.
    if (!(firstPage > 0 && !updated)) {
        startxrefOffset = 0;
        try {
            findStartxref();
        } catch (const Ex& e) {
            trace("Exception loading offset from startxref - %s", e.message().c_str());
            startxrefOffset = 0;
        }
        // An offset at or past the file end, or a section that fails to read, resets
        // startxrefOffset to 0 so that the backward scan below is tried.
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
        // Fallback: scan back from the file end for the last trailer and its xref. If this fails
        // too, the error reaches the caller only when there is no linearized section to read
        // instead.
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

    // Errors in the linearized section are only traced here, whether or not the main chain was
    // read.
    m_parser->stack().clear();
    if (firstPage > 0) {
        try {
            loadXref(firstPage);
        } catch (const Ex& e) {
            trace("Ignoring exception loading linearized xref - %s", e.message().c_str());
        }
    }
}

// Finds /Linearized in the first 1024 bytes, steps back to the nearest "obj" before it, and parses
// the dictionary there. It then searches forward from the dictionary's end, at most up to /E, for
// "startxref" and its number, or else for "xref" and its own offset. With the dictionary ending at
// 120 and /E = 5000, the window is 4880 bytes. Returns 0 when any step fails.
int64_t PdfMem::linearizedFirstPageOffset(bool& updated) {
    updated = false;
    const uint8_t* end = m_image + std::min<int64_t>(m_length, 1024);
    const uint8_t* lin = findBytes(m_image, end, "/Linearized");
    if (!lin)
        return 0;
    // Back to just after the "obj" that precedes the dictionary.
    const uint8_t* obj = nullptr;
    // Starting at lin - 3 keeps all three compared bytes before the key.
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
    // When /E lies at or before the dictionary's end there is nothing to search, so the file is
    // treated as not linearized.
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

// Finds the last %%EOF, steps back two lines and reads a token. If that token is the "startxref"
// keyword, the next token is read; otherwise the token itself must be the offset number. The
// offset must lie before the point where the %%EOF search ended.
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

// Searches backward from offset, clamped to the file length, for %%EOF and then the "trailer"
// before it, or for "trailer" directly when no %%EOF is found. It then looks for the "xref" before
// that trailer and returns its start; each search leaves in.pos just past its match, hence the -7
// and -4.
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

// Follows prev links until one is below 1. A failure in the first section goes to the caller. A
// failure further along triggers a backward scan from startxrefOffset and a nested load from
// there, with nesting bounded by DepthGuard.
void PdfMem::loadXref(int64_t offset, int depth) {
    DepthGuard guard(depth, kMaxXrefDepth, "cross-reference sections");
    int64_t next = offset;
    bool first = true;
    while (next >= 1) {
        // Each offset is read once, which ends cyclic /Prev chains.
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

// An offset may land on the "endobj" of the object before the section, so that keyword is skipped
// if present. An "xref" keyword means a classic table, whose /XRefStm stream is merged in;
// anything else is parsed as a cross-reference stream object, and its rows go into the main index.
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
                // A broken /XRefStm is tolerated only in a section with no /Prev; otherwise the
                // error goes to the caller.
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
    // Offsets already read are skipped, as in loadXref.
    if (!m_loadedSectionOffsets.insert(offset).second)
        return;
    if (offset >= m_length)
        VK_THROW("xref offset past end of file");
    InStream& in = *m_mainInput;
    m_parser->setInput(&in);
    m_parser->stack().clear();
    in.pos = static_cast<int32_t>(offset);
    in.matchKeyword("endobj");
    // The rows go into a separate table with the same limit, so they can be merged one entry at a
    // time.
    XrefTable streamEntries;
    streamEntries.setLimit(xref.limit());
    const SectionResult r = readXrefStream(offset, streamEntries);
    for (int n = 0; n < streamEntries.count(); ++n) {
        const XrefTable::XrefEntry* e = streamEntries.find(n);
        if (e->type == XrefTable::kUnset)
            continue;
        const XrefTable::XrefEntry* current = xref.find(n);
        // Unset entries are filled. A free entry is replaced only if this same section's table
        // freed it (freed is sorted, so binary_search works); free entries set by other sections
        // stay free.
        if (!current || current->type == XrefTable::kUnset)
            xref.set(n, e->type, e->offset, e->index);
        else if (current->type == XrefTable::kFree && e->type != XrefTable::kFree &&
                 std::binary_search(freed.begin(), freed.end(), n))
            xref.put(n, e->type, e->offset, e->index);
    }
    // The stream's own /Prev is followed as well.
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

// Reads subsections (first number, count, entries) until the "trailer" keyword, then parses the
// trailer dictionary. Each entry counts toward section.entries even when its number is out of
// range and it is not stored. Free entries that xref.set accepts are collected, and they are
// returned sorted together with /Prev and /XRefStm.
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
                // The two end-of-line bytes are left for the whitespace skip at the start of the
                // next entry.
                in.pos += 18;
            } else if (m_length - in.pos >= 7 && std::memcmp(m_image + in.pos, "trailer", 7) == 0) {
                // Fewer entries than the subsection header says: keep what was read.
                trace("Cross-reference subsection %lld ends after %lld of %lld entries",
                      static_cast<long long>(first), static_cast<long long>(i),
                      static_cast<long long>(count));
                break;
            } else {
                // Slow path for loosely formatted entries: offset, generation and type are read as
                // tokens, and any type other than the keyword f counts as in use.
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
            // A subsection that starts at 1 but whose first entry is free with generation 65535 is
            // taken to begin at object 0, so entry i becomes object i instead of i + 1.
            if (i == 0 && first == 1 && free && gen65535)
                shift = -1; // misnumbered: the first entry is object 0
            const int64_t num = first + i + shift;
            ++section.entries;
            // Numbers outside 0..INT32_MAX are skipped, and in-use entries with offsets above
            // INT32_MAX are not stored.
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
    // Sorted for the binary_search in loadHybridStream.
    std::sort(freed.begin(), freed.end());
    r.freed = std::move(freed);
    m_parser->stack().clear();
    return r;
}

// Parses the "n g obj" header and the stream dictionary, which also serves as a trailer, then
// locates and decodes the data. The rows are unpacked into target using the three /W field widths
// and the /Index ranges. Rows of no known type mark the section as damaged in damagedSections but
// do not make the read fail.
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
    // The keyword token's text points into the image, so the data starts at that pointer's
    // distance from m_image plus the keyword's length, and then past any whitespace.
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
    // However it was found, the length is clamped so the data ends at or before the file end.
    length = std::min<int64_t>(length, m_length - start);

    Tok* w = dict->get("/W");
    if (!w || !w->is(TokType::Array))
        VK_THROW("Xref Stream array expected");
    int64_t widths[3];
    static const char* const kWidthMessages[3] = {
        "Xref Stream num 0 expected", "Xref Stream num 1 expected", "Xref Stream num 2 expected"};
    // Each width must be a non-negative number; for /W [1 2 1], each row is 4 bytes.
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
        // Without /Index the section covers objects 0 through /Size - 1.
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

// Copies /Root, /Info, /Encrypt and /ID from a trailer or cross-reference stream dictionary, each
// only while it is still unset, so the first section read supplies them and later sections only
// fill gaps. /Encrypt is kept as an object number when it is a reference, or cloned when it is a
// direct dictionary.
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
    // A missing or non-string item gives an empty byte vector. A conversion error leaves hasFileId
    // false, so a later trailer can still supply the /ID.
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

} // namespace pdflib
