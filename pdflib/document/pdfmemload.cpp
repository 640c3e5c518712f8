/*
 * Reads objects from the file image into the document's object table. loadAll sweeps every
 * cross-reference entry once, counting and tracing failures instead of stopping. For a
 * reconstructed table it also indexes and loads the members of object streams that were found.
 * loadObject looks for the header "n g obj" at the stated offset and then at up to three other
 * places, and parseObjectAt parses the object there. When the body is damaged, parseObjectAt falls
 * back to firstDictionary, which mends a copy of the bytes. For streams, streamLength checks
 * /Length against "endstream". The per-object m_loading flags and the m_loadDepth counter stop
 * recursive loads, such as a /Length reference that needs another object loaded first.
 */
#include "pdflib/document/pdfmemload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfmemcommon.h"
#include "pdflib/document/pdfmemsource.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/document/xreftable.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace reader {

// Finds the first literal string that never closes and closes it at the end of its own first line,
// then returns true after that single insertion; false when every string closes. Comments and hex
// strings are skipped so their parentheses don't count. Example: a line "/T (a (b" followed by a
// newline, with no ")" later, leaves depth 2, so "))" goes in before the newline.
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
        // A single "<" starts a hex string; everything up to and including its ">" is skipped, so
        // parentheses inside it are ignored.
        if (c == '<' && i + 1 < size && bytes[i + 1] != '<') {
            while (i < size && bytes[i] != '>')
                ++i;
            ++i;
            continue;
        }
        // A "<" that reaches here is the first of "<<" (or the last byte), and both bytes are
        // stepped over together so the second "<" is not taken as the start of a hex string.
        if (c == '<' || c != '(') {
            i += c == '<' ? 2 : 1;
            continue;
        }
        const size_t start = i++;
        int depth = 1;
        // A backslash skips the byte after it, so "\(" and "\)" do not change the depth.
        for (; i < size && depth > 0; ++i) {
            if (bytes[i] == '\\')
                ++i;
            else if (bytes[i] == '(')
                ++depth;
            else if (bytes[i] == ')')
                --depth;
        }
        // The string closes somewhere, so scanning resumes after its final ")".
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
        // Depth is at least 1 here, because the walk above would have reached 0 on this same line
        // with the same escape rules.
        std::vector<uint8_t> closing(static_cast<size_t>(depth), ')');
        if (escaped)
            closing.insert(closing.begin(), ' '); // "\ " is a space; the ")" stays a delimiter
        // Inserting before the line break keeps the rest of the object outside the string, where
        // the parser can read it.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(end), closing.begin(),
                     closing.end());
        return true;
    }
    return false;
}

// Parses the bytes from..to (a copy of them) up to the first complete dictionary, as object n. It
// mends the copy between tries: closing an unterminated string, appending ">>" for dictionaries
// left open, or blanking a stray "]". Returns an empty result for a bad range or when nothing is
// found.
ParsedObject firstDictionary(TokParser& parser, InStream& in, int32_t from, int32_t to, int n) {
    ParsedObject result;
    if (from < 0 || to <= from || to > in.length)
        return result;
    std::vector<uint8_t> bytes(in.data + from, in.data + to);
    InStream* previous = parser.input();
    bool closedAtEnd = false;
    // At most 8 tries, and each mend leads to another try; a parsed value ends the loop.
    for (int attempt = 0; attempt < 8 && !result.value; ++attempt) {
        InStream part(bytes.data(), static_cast<int32_t>(bytes.size()));
        parser.setInput(&part);
        parser.currentObjNum = n;
        try {
            result.value = parser.parseUntilDictionary();
            if (!result.value && closeUnterminatedString(bytes)) {
                trace("Object %d: a string without its end closed at the end of its line", n);
                // The stack is cleared before the retry so that tokens from the failed pass are
                // not mixed with the new ones.
                parser.stack().clear();
                continue;
            }
            // Dictionaries still open at the object's end lost their ">>" (a damaged byte,
            // zeroed bytes): they end where the object ends.
            const int open = result.value ? 0 : parser.stack().openDictionaries();
            // Done at most once, so a dictionary that still fails to parse does not get more ">>"
            // on every later try.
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
            // Only a stray "]" just before the parser's position can be mended: it is overwritten
            // with a space and the parse is retried. Any other error ends the search with no
            // value.
            const bool strayBracket = e.kind() == ExKind::StrayArrayEnd && part.pos > 0 &&
                                      bytes[size_t(part.pos - 1)] == ']';
            parser.stack().clear();
            if (!strayBracket)
                break;
            bytes[size_t(part.pos - 1)] = ' ';
        }
        parser.stack().clear();
    }
    // The parser's previous input is put back by hand because `part` points into the local copy.
    parser.setInput(previous);
    if (result.value) {
        // ownText runs while `bytes`, the copy the tokens were parsed from, is still alive.
        result.value->ownText();
        auto refs = std::make_unique<TokVector>(kTokVectorInitialCapacity);
        collectReferences(result.value.get(), *refs);
        if (!refs->empty())
            result.references = std::move(refs);
    }
    return result;
}

} // namespace reader

using namespace reader;

// onDemand holds only when objects on demand are enabled and no encryption is present, either as a
// decryptor, an /Encrypt object number or a direct /Encrypt dictionary.
void PdfMem::loadAll() {
    skippedObjects = 0;
    // Every object is read once here (what cannot be read is skipped now, not later); the
    // plain ones are set aside again right away unless the document is encrypted (strings
    // are decrypted only while loading).
    const bool onDemand = m_objectsOnDemand && !decryptor && encryptObjNum == 0 && !m_encryptDict;
    // While m_surveying is set, parseObjectAt records each stored object in m_justLoaded; the
    // flag's earlier value comes back at the end of the function.
    FlagScope surveying(m_surveying, onDemand);
    m_pagesAside = onDemand;
    auto load = [this](int n) {
        // Read already and set aside (a document read on demand until now): nothing to learn.
        if (objects->wasReadBeforeSetAside(n))
            return;
        try {
            getObject(n);
        } catch (const Ex& e) {
            ++skippedObjects;
            trace("Ignoring exception doing initial load of object %d - %s", n,
                  e.message().c_str());
        }
        // Runs after every load attempt, whether it succeeded or failed.
        setAsideLoaded();
    };
    const int count = xref.count();
    // Starts at 1 because object 0 heads the free list of a PDF cross-reference table.
    for (int n = 1; n < count; ++n)
        load(n);
    if (reconstructed) {
        // Objects inside object streams found by the scan: index the ones nothing else
        // defines, then load them.
        std::vector<int> streams;
        for (int n = 1; n < objects->count(); ++n) {
            PdfObject* o = objects->loadedObject(n); // object streams are never set aside
            if (o && o->isStream() && o->value && o->value->isType("/ObjStm"))
                streams.push_back(n);
        }
        for (int s : streams) {
            try {
                // Entries already set by the cross-reference data are kept; only numbers with no
                // entry, or an unset one, point into this stream. A stream that cannot be read is
                // skipped without stopping the others.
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
            // Only compressed entries that are neither loaded nor evicted are loaded, so objects
            // from the first pass are not read twice.
            if (e && e->type == XrefTable::kCompressed && !objects->loadedObject(n) &&
                !objects->isEvicted(n))
                load(n);
        }
    }
    m_justLoaded.clear();
}

// Finds and parses object n; raises when it is already being loaded, when loads nest past
// kMaxLoadDepth, or when no header for it is found. Expects xref to have an entry for n.
PdfObject* PdfMem::loadObject(int n) {
    DepthGuard guard(m_loadDepth, kMaxLoadDepth, "object loads");
    if (n >= 0 && static_cast<size_t>(n) < m_loading.size() && m_loading[static_cast<size_t>(n)])
        VK_THROW("object refers to itself while loading");
    if (m_loading.size() <= static_cast<size_t>(n))
        m_loading.resize(static_cast<size_t>(n) + 1, 0);
    m_loading[static_cast<size_t>(n)] = 1;
    // Clears n's loading flag on every exit, including a throw, so a failed load can be retried
    // later.
    struct Clear {
        std::vector<uint8_t>& v;
        size_t i;
        ~Clear() { v[i] = 0; }
    } clear{m_loading, static_cast<size_t>(n)};

    const int64_t offset = xref.find(n)->offset;
    const bool inside = offset >= 0 && offset < m_length;
    // Each candidate start is parsed at most once; there are four strategies, so four slots
    // suffice.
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
    // When the object is found away from its stated offset, the in-use entry is moved to where it
    // was found, so later loads go straight there.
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
    // With an offset outside the image, the backward search starts at the last byte.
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
    // Example: "  12 0 obj" at offset 100, with n = 12, returns 110. The same bytes with n = 13
    // return 0, and "12 0obj" returns -1 because no white space precedes "obj".
    const uint8_t* p = m_image + start;
    const uint8_t* end = m_image + m_length;
    while (p < end && isPdfWhiteSpace(*p))
        ++p;
    int64_t num = 0;
    const uint8_t* digits = p;
    // The 10-digit cap keeps num well inside int64_t.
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
        // Slow path: the tokenizer must yield number n, a number and a keyword; a keyword other
        // than "obj" is accepted but marks the object as mended.
        if (!m_parser->expect(TokType::Number) || m_parser->stack().top()->intValue != n)
            return nullptr;
        if (!m_parser->expect(TokType::Number) || !m_parser->expect(TokType::Keyword))
            return nullptr;
        // "12 0 mbj": read all the same, but other readers may not find the object.
        mended = !m_parser->stack().top()->equals(TokType::Keyword, "obj");
        m_parser->stack().clear();
    }

    // The decryptor is pointed at n before parsing, so strings in this object are decrypted with
    // its key.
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
        // The repair range ends at this object's "endobj", or earlier at " obj" of a following
        // header, whichever comes first.
        const uint8_t* endobj = findBytes(from, m_image + m_length, "endobj");
        const uint8_t* next = findBytes(from, endobj ? endobj : m_image + m_length, " obj");
        const uint8_t* end = next ? next : endobj;
        ParsedObject repaired;
        if (end)
            repaired =
                firstDictionary(*m_parser, in, bodyStart, static_cast<int32_t>(end - m_image), n);
        // A stream's dictionary without its data would be written as a different object.
        if (repaired.value && !repaired.value->get("/Length")) {
            // The repaired dictionary replaces even a value that was only cut short.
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
        // Data starts after the 6 bytes of "stream", then an optional CR and an optional LF; the
        // clamp keeps it inside the image.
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
    // The pointer is taken before ownership moves into the object table.
    PdfObject* stored = object.get();
    objects->setObject(n, std::move(object));
    if (m_surveying)
        m_justLoaded.push_back(n);
    if (mended)
        mendedObjects.insert(n);
    // /Length is rewritten only after the object is stored in the table, because setValueOn works
    // on object n there.
    if (repairedLength >= 0)
        objects->setValueOn(n, "/Length", Tok::makeInt(static_cast<int>(repairedLength), n));
    return stored;
}

// The number of data bytes of stream object n. The stated /Length is trusted when
// "endstream" follows it; otherwise (and when /Length is missing or unusable) the data runs
// to the next "endstream", and `repaired` is set.
int64_t PdfMem::streamLength(int n, Tok* dict, int64_t dataStart, bool damaged, bool& repaired) {
    (void)damaged;
    // A /Length that is missing, not a number or a reference, or negative leaves `invalid` set.
    // That raises only when no "endstream" follows at all.
    repaired = false;
    int64_t length = -1;
    const char* invalid = nullptr;
    Tok* len = dict->get("/Length");
    if (len && len->is(TokType::Number)) {
        length = len->intValue;
    } else if (len && len->is(TokType::Reference)) {
        // A reference to n itself is not loaded, since that would raise in loadObject.
        const int target = len->priorObjNum ? len->priorObjNum : len->intValue;
        PdfObject* o = nullptr;
        try {
            o = target != n ? getObject(target) : nullptr;
        } catch (const Ex& e) {
            trace("Exception loading length object %d - %s", target, e.message().c_str());
        }
        // Loading the length object pointed the decryptor at that object, so it is pointed back at
        // n.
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
        // Example: with a stated length of 100, "endstream" after white space at dataStart+100
        // keeps 100.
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
    // Example: "endstream" at dataStart+122 preceded by "\r\n" gives 120; one LF and one CR are
    // dropped as the line end before the keyword.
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

} // namespace pdflib
