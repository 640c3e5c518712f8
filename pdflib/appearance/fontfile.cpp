/*
 * Reads a TrueType font, or one face of a collection, and writes a subset of it for embedding.
 * init chooses the face, checks the tables the subset needs, and records where hmtx, cmap, loca
 * and glyf lie along with the advance widths; it must succeed before glyphFor, glyphWidth or
 * writeEmbedded give meaningful results. writeEmbedded maps each used byte code to a glyph through
 * cmap and gathers those glyphs and their components into m_glyphs. It then rebuilds the tables
 * with renumbered glyphs, a new byte-code cmap and a new name table. m_codeToGlyph, filled there,
 * is what glyphWidth reads afterwards.
 */
#include "pdflib/appearance/fontfile.h"

#include <algorithm>
#include <cstring>

#include "base/trace.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Caps on the directory entries read, on the glyphs in a subset and on how deeply composite glyphs
// are followed; they bound the work done on malformed input.
constexpr int kMaxDirectoryEntries = 40;
constexpr size_t kMaxSubsetGlyphs = 1000;
constexpr int kMaxComponentDepth = 8;
// Used for head's checkSumAdjustment: this constant minus the sum of the whole output.
constexpr uint32_t kChecksumMagic = 0xB1B0AFBA;

// Composite glyph component flags.
constexpr uint16_t kArg1And2AreWords = 0x0001;
constexpr uint16_t kWeHaveAScale = 0x0008;
constexpr uint16_t kMoreComponents = 0x0020;
constexpr uint16_t kWeHaveAnXAndYScale = 0x0040;
constexpr uint16_t kWeHaveATwoByTwo = 0x0080;

// The check is written as a subtraction so that offset + length cannot overflow. Example: size
// 100, offset 90 and length 20 fail because 20 > 10.
bool fits(const std::vector<uint8_t>& b, size_t offset, size_t length) {
    return offset <= b.size() && length <= b.size() - offset;
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void append16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void append32(std::vector<uint8_t>& out, uint32_t v) {
    append16(out, v >> 16);
    append16(out, v & 0xFFFF);
}

// Length of a composite glyph's component records that start at `p` (flags first), walking
// until MORE_COMPONENTS is clear; calls f(offset of the glyph index) for each. False when a
// record runs past `end`.
template <class F>
bool walkComponents(const uint8_t* begin, const uint8_t* end, F f) {
    // Reads the glyph as it stands and never advances past end.
    const uint8_t* p = begin + 10; // after numberOfContours and the bounding box
    for (;;) {
        if (end - p < 4)
            return false;
        const uint16_t flags = be16(p);
        // f is called once the 4 bytes holding flags and glyph index are known to exist, before
        // the rest of the record is checked.
        f(static_cast<size_t>(p + 2 - begin));
        // Flags and glyph index take 4 bytes and the two arguments 2 or 4 more. A single scale
        // adds 2 bytes, separate x and y scales 4, and a 2x2 matrix 8.
        size_t size = 4 + ((flags & kArg1And2AreWords) ? 4 : 2);
        if (flags & kWeHaveAScale)
            size += 2;
        else if (flags & kWeHaveAnXAndYScale)
            size += 4;
        else if (flags & kWeHaveATwoByTwo)
            size += 8;
        if (static_cast<size_t>(end - p) < size)
            return false;
        p += size;
        if (!(flags & kMoreComponents))
            return true;
    }
}

// Composite here means numberOfContours is exactly -1 and there are more than 15 bytes: the
// 10-byte header plus at least one 6-byte component record.
bool isComposite(const uint8_t* glyph, size_t length) {
    return length > 15 && static_cast<int16_t>(be16(glyph)) == -1;
}

} // namespace

// Example: 9 tables. The largest power of two not above 9 is 8, so searchRange is 128,
// entrySelector 3 and rangeShift 144 - 128 = 16.
SearchFields searchFieldsFor(int numTables) {
    int power = 1;
    int log = 0;
    while (power * 2 <= numTables) {
        power *= 2;
        ++log;
    }
    return {static_cast<uint16_t>(16 * power), static_cast<uint16_t>(log),
            static_cast<uint16_t>(16 * numTables - 16 * power)};
}

// Sums big-endian 32-bit words with unsigned wraparound. A trailing 1 to 3 bytes are padded with
// zeros, so the sum equals that of the table padded to a 4-byte boundary.
uint32_t tableChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4)
        sum += be32(data + i);
    if (i < length) {
        uint8_t last[4] = {0, 0, 0, 0};
        std::memcpy(last, data + i, length - i);
        sum += be32(last);
    }
    return sum;
}

FontFile::FontFile(std::vector<uint8_t> bytes, std::string faceName, int faceIndex,
                   std::string baseFontName, bool bold, bool italic)
    : m_bytes(std::move(bytes)), m_faceName(std::move(faceName)), m_faceIndex(faceIndex),
      m_baseFontName(std::move(baseFontName)), m_bold(bold), m_italic(italic) {}

bool FontFile::findTable(const char tag[4], TableRef& out) const {
    return findTableAt(m_offsetTable, tag, out);
}

// Directory entries of 16 bytes (tag, checksum, offset, length) follow the 12-byte offset table,
// whose bytes 4 and 5 hold the table count. The first entry with the tag decides: if its range
// does not fit the file the result is false, even when a later entry would match.
bool FontFile::findTableAt(size_t offsetTable, const char tag[4], TableRef& out) const {
    if (!fits(m_bytes, offsetTable, 12))
        return false;
    const int count = std::min<int>(be16(&m_bytes[offsetTable + 4]), kMaxDirectoryEntries);
    for (int i = 0; i < count; ++i) {
        const size_t entry = offsetTable + 12 + 16 * static_cast<size_t>(i);
        if (!fits(m_bytes, entry, 16))
            return false;
        if (std::memcmp(&m_bytes[entry], tag, 4) != 0)
            continue;
        out.offset = be32(&m_bytes[entry + 8]);
        out.length = be32(&m_bytes[entry + 12]);
        return fits(m_bytes, out.offset, out.length);
    }
    return false;
}

// Returns name ID 4 of the first Macintosh (platform 1) or Windows (platform 3) record. Mac bytes
// are taken as they are; for Windows UTF-16BE text only the low byte of each unit is kept. The
// result is capped at 200 characters.
std::string FontFile::fullNameAt(size_t offsetTable) const {
    TableRef name;
    if (!findTableAt(offsetTable, "name", name) || name.length < 6)
        return {};
    const uint8_t* t = &m_bytes[name.offset];
    const size_t count = be16(t + 2);
    const size_t storage = be16(t + 4);
    for (size_t i = 0; i < count && 6 + 12 * (i + 1) <= name.length; ++i) {
        const uint8_t* r = t + 6 + 12 * i;
        const uint16_t platform = be16(r);
        if ((platform != 1 && platform != 3) || be16(r + 6) != 4)
            continue;
        const size_t length = be16(r + 8);
        const size_t offset = storage + be16(r + 10);
        // A record whose string lies outside the table ends the search with an empty name and does
        // not go on to later records.
        if (offset > name.length || length > name.length - offset)
            return {};
        const uint8_t* s = t + offset;
        std::string text;
        if (platform == 1) {
            text.assign(reinterpret_cast<const char*>(s), std::min<size_t>(length, 200));
        } else {
            for (size_t k = 0; k + 1 < length && text.size() < 200; k += 2)
                text += static_cast<char>(s[k + 1]);
        }
        return text;
    }
    return {};
}

// A single font has its offset table at byte 0. A collection, marked "ttcf", keeps its member
// count at byte 8 and the members' offset-table positions from byte 12.
bool FontFile::chooseFace() {
    m_offsetTable = 0;
    if (!fits(m_bytes, 0, 12) || std::memcmp(m_bytes.data(), "ttcf", 4) != 0)
        return fits(m_bytes, 0, 12);
    const uint32_t count = be32(&m_bytes[8]);
    if (count == 0 || !fits(m_bytes, 12, 4 * static_cast<size_t>(count)))
        return false;
    auto member = [&](uint32_t i) { return static_cast<size_t>(be32(&m_bytes[12 + 4 * i])); };
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = fullNameAt(member(i));
        // Prefix match on the full name: face "Arial" also matches a member named "Arial Bold",
        // and the first match in member order wins.
        if (!m_faceName.empty() && name.compare(0, m_faceName.size(), m_faceName) == 0) {
            m_offsetTable = member(i);
            return fits(m_bytes, m_offsetTable, 12);
        }
    }
    // Without a name match, m_faceIndex is used when it is in range, otherwise member 0.
    const uint32_t chosen =
        m_faceIndex >= 0 && static_cast<uint32_t>(m_faceIndex) < count ? m_faceIndex : 0;
    m_offsetTable = member(chosen);
    return fits(m_bytes, m_offsetTable, 12);
}

// Fixed offsets are read: maxp numGlyphs at 4, hhea numberOfHMetrics at 34, head unitsPerEm at 18
// and indexToLocFormat at 50. A missing or short required table makes init false.
bool FontFile::init() {
    if (!chooseFace())
        return false;
    TableRef maxp, hhea, post, os2, head, cmap;
    if (!findTable("maxp", maxp) || maxp.length < 6)
        return false;
    m_numGlyphs = be16(&m_bytes[maxp.offset + 4]);
    if (!findTable("hhea", hhea) || hhea.length < 36)
        return false;
    m_numberOfHMetrics = be16(&m_bytes[hhea.offset + 34]);
    if (!findTable("post", post) || post.length < 32)
        return false;

    // The first numberOfHMetrics advances come from 4-byte long metrics, advance first, and every
    // later glyph repeats the last one. Example: 3 metrics and 5 glyphs give a0 a1 a2 a2 a2.
    m_advances.clear();
    if (findTable("hmtx", m_hmtx) && m_numberOfHMetrics > 0 &&
        m_hmtx.length >= 4 * static_cast<size_t>(m_numberOfHMetrics)) {
        for (int i = 0; i < m_numberOfHMetrics; ++i)
            m_advances.push_back(be16(&m_bytes[m_hmtx.offset + 4 * static_cast<size_t>(i)]));
        for (int i = m_numberOfHMetrics; i < m_numGlyphs; ++i)
            m_advances.push_back(m_advances.back());
    } else {
        // Without usable hmtx the advances stay empty, so glyphAdvance gives 0 for every glyph,
        // but init still goes on.
        trace("fontFileGetWidths failed 1\n");
        m_hmtx = {};
    }

    // OS/2 must be present but is not read.
    if (!findTable("OS/2", os2))
        return false;
    if (!findTable("head", head) || head.length < 54)
        return false;
    m_unitsPerEm = be16(&m_bytes[head.offset + 18]);
    m_indexToLocFormat = static_cast<int16_t>(be16(&m_bytes[head.offset + 50]));
    // A zero unitsPerEm would divide by zero in glyphAdvance.
    if (m_unitsPerEm == 0)
        return false;

    if (!findTable("cmap", cmap) || cmap.length < 4)
        return false;
    const uint8_t* c = &m_bytes[cmap.offset];
    const size_t records = be16(c + 2);
    m_hasCmap4 = m_hasCmap0 = false;
    // Encoding records of 8 bytes (platform, encoding, 4-byte offset) follow the 4-byte cmap
    // header. A later subtable of the same format replaces an earlier one, whatever its platform.
    for (size_t i = 0; i < records && 4 + 8 * (i + 1) <= cmap.length; ++i) {
        const size_t sub = be32(c + 4 + 8 * i + 4);
        if (sub > cmap.length || cmap.length - sub < 4)
            continue;
        const uint16_t format = be16(c + sub);
        const size_t length = be16(c + sub + 2);
        if (length > cmap.length - sub)
            continue;
        if (format == 4 && length >= 16) {
            m_cmap4 = {cmap.offset + sub, length};
            m_hasCmap4 = true;
        } else if (format == 0 && length >= 262) {
            m_cmap0 = {cmap.offset + sub, length};
            m_hasCmap0 = true;
        }
    }
    if (!m_hasCmap4 && !m_hasCmap0)
        return false;

    // loca and glyf are optional here. When they are missing their length is 0, glyphRange fails,
    // and writeEmbedded then fails on the first used glyph.
    if (!findTable("loca", m_loca))
        m_loca = {};
    if (!findTable("glyf", m_glyf))
        m_glyf = {};
    return true;
}

// Format 4 is preferred whenever it is present, and format 0 is used only without it. Unmapped
// codes, and codes above 0xFFFF, give glyph 0.
uint16_t FontFile::glyphFor(uint32_t code) const {
    if (m_hasCmap4) {
        const uint8_t* t = &m_bytes[m_cmap4.offset];
        const size_t length = m_cmap4.length;
        // segCountX2 sits at offset 6. After it come the endCode array at 14, a 2-byte pad, then
        // the startCode, idDelta and idRangeOffset arrays, segX2 bytes each; 16 + 4 * segX2 <=
        // length ensures all four lie in the subtable.
        const size_t segX2 = be16(t + 6);
        if (segX2 == 0 || 16 + 4 * segX2 > length)
            return 0;
        // i is a byte offset into each array, so it steps by 2. The first segment whose endCode is
        // not below the code decides.
        for (size_t i = 0; i < segX2; i += 2) {
            const uint16_t endCode = be16(t + 14 + i);
            if (endCode < code)
                continue;
            const uint16_t startCode = be16(t + 16 + segX2 + i);
            if (code < startCode)
                return 0;
            const uint16_t idDelta = be16(t + 16 + 2 * segX2 + i);
            const size_t rangeAt = 16 + 3 * segX2 + i;
            const uint16_t idRangeOffset = be16(t + rangeAt);
            // The glyph is code + idDelta modulo 65536. Example: code 65 with idDelta 0xFFE3 gives
            // 36.
            if (idRangeOffset == 0)
                return static_cast<uint16_t>(code + idDelta);
            // Otherwise idRangeOffset counts bytes from its own slot to the glyph id for
            // startCode. A non-zero glyph id found there also gets idDelta added.
            const size_t at = rangeAt + idRangeOffset + 2 * (code - startCode);
            if (at + 2 > length)
                return 0;
            const uint16_t g = be16(t + at);
            return g == 0 ? 0 : static_cast<uint16_t>(g + idDelta);
        }
        return 0;
    }
    if (m_hasCmap0 && code < 256)
        return m_bytes[m_cmap0.offset + 6 + code];
    return 0;
}

// Scales font units to 1/1000 em and truncates: 1229 units at 2048 per em give 600. Glyphs past
// the array use glyph 0's advance.
int FontFile::glyphAdvance(uint16_t g) const {
    if (m_advances.empty() || m_unitsPerEm == 0)
        return 0;
    const int w = g < m_advances.size() ? m_advances[g] : m_advances[0];
    return w * 1000 / m_unitsPerEm;
}

int FontFile::glyphWidth(int code) const {
    // Until writeEmbedded fills m_codeToGlyph, every code reads glyph 0.
    const uint16_t g = code >= 0 && code < 256 ? m_codeToGlyph[code] : 0;
    return glyphAdvance(g);
}

// Short loca (format 0) stores offsets halved and long loca stores bytes; entries g and g + 1 are
// both needed. start == end is a valid empty glyph of length 0.
bool FontFile::glyphRange(uint16_t g, TableRef& out) const {
    if (g >= m_numGlyphs)
        return false;
    size_t start = 0, end = 0;
    if (m_indexToLocFormat == 0) {
        if (m_loca.length < 2 * (static_cast<size_t>(g) + 2))
            return false;
        start = 2 * static_cast<size_t>(be16(&m_bytes[m_loca.offset + 2 * g]));
        end = 2 * static_cast<size_t>(be16(&m_bytes[m_loca.offset + 2 * g + 2]));
    } else {
        if (m_loca.length < 4 * (static_cast<size_t>(g) + 2))
            return false;
        start = be32(&m_bytes[m_loca.offset + 4 * static_cast<size_t>(g)]);
        end = be32(&m_bytes[m_loca.offset + 4 * static_cast<size_t>(g) + 4]);
    }
    if (end < start || end > m_glyf.length)
        return false;
    out = {m_glyf.offset + start, end - start};
    return true;
}

// Adds g and, for a composite, its components recursively. Returns false when a glyph's range or a
// component record is malformed.
bool FontFile::addGlyph(uint16_t g, int depth) {
    TableRef glyph;
    if (!glyphRange(g, glyph)) {
        trace("GetFontData failed. offset [%ld], buflen [%ld]\n", static_cast<std::ptrdiff_t>(g),
              0L);
        return false;
    }
    // The linear search keeps m_glyphs free of repeats and in first-use order, which becomes the
    // subset's glyph numbering. Past 1000 glyphs, further ones are not recorded.
    if (std::find(m_glyphs.begin(), m_glyphs.end(), g) == m_glyphs.end() &&
        m_glyphs.size() < kMaxSubsetGlyphs)
        m_glyphs.push_back(g);
    // From depth 8 on, components are not followed. Indices that never enter m_glyphs are later
    // rewritten to 0 by positionOf.
    if (!isComposite(&m_bytes[glyph.offset], glyph.length) || depth >= kMaxComponentDepth)
        return true;
    std::vector<uint16_t> components;
    const uint8_t* begin = &m_bytes[glyph.offset];
    if (!walkComponents(begin, begin + glyph.length,
                        [&](size_t at) { components.push_back(be16(begin + at)); }))
        return false;
    // Components that are composite themselves bring theirs as well, so that every glyph
    // index the subset's glyf holds points at a glyph of the subset.
    for (uint16_t component : components)
        if (!addGlyph(component, depth + 1))
            return false;
    return true;
}

// Returns false on failure. out is cleared at the start, but a later failure can leave part of a
// font in it.
bool FontFile::writeEmbedded(const std::vector<UsedCode>& used, std::vector<uint8_t>& out) {
    out.clear();
    if (m_unitsPerEm == 0 || !fits(m_bytes, m_offsetTable, 12))
        return false;
    // The subset opens with glyph 0 at positions 0 and 1, so used glyphs take positions from 2 on.
    // The map from byte code to original glyph starts empty for each call.
    m_glyphs.assign({0, 0});
    std::fill(std::begin(m_codeToGlyph), std::end(m_codeToGlyph), 0);
    for (const UsedCode& u : used) {
        // A character with no glyph maps its code to glyph 0.
        const uint16_t g = glyphFor(u.source);
        if (!addGlyph(g, 0))
            return false;
        m_codeToGlyph[u.code] = g;
    }
    const size_t n = m_glyphs.size();
    // Maps an original glyph to its first position in m_glyphs. Glyph 0 and any index not in the
    // subset map to 0.
    auto positionOf = [&](uint16_t g) -> uint16_t {
        const auto it = std::find(m_glyphs.begin(), m_glyphs.end(), g);
        return it == m_glyphs.end() ? 0 : static_cast<uint16_t>(it - m_glyphs.begin());
    };

    // out starts as a copy of the source offset table, whose count and search fields are
    // overwritten at the end, followed by zeroed room for sourceTables entries. Entries beyond the
    // number written stay zero.
    const int sourceTables = std::min<int>(be16(&m_bytes[m_offsetTable + 4]), kMaxDirectoryEntries);
    out.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offsetTable),
               m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offsetTable) + 12);
    out.resize(12 + 16 * static_cast<size_t>(sourceTables), 0);

    int written = 0;
    size_t headAt = 0;
    bool glyfWritten = false;
    bool locaPending = false;
    std::vector<uint32_t> glyphOffsets;

    // The checksum is taken over the unpadded data; padding to 4 bytes follows. The returned
    // offset lets the head table be patched at the end.
    auto addTable = [&](const uint8_t tag[4], const std::vector<uint8_t>& data) {
        const size_t at = out.size();
        out.insert(out.end(), data.begin(), data.end());
        uint8_t* entry = &out[12 + 16 * static_cast<size_t>(written)];
        std::memcpy(entry, tag, 4);
        put32(entry + 4, tableChecksum(data.data(), data.size()));
        put32(entry + 8, static_cast<uint32_t>(at));
        put32(entry + 12, static_cast<uint32_t>(data.size()));
        ++written;
        out.resize((out.size() + 3) & ~static_cast<size_t>(3), 0);
        return at;
    };
    // glyphOffsets holds n + 1 entries, the last marking the end of glyf. The short format halves
    // them, which is why glyf data is padded to even lengths.
    auto locaTable = [&]() {
        std::vector<uint8_t> data;
        for (uint32_t offset : glyphOffsets) {
            if (m_indexToLocFormat == 0)
                append16(data, offset / 2);
            else
                append32(data, offset);
        }
        return data;
    };

    // Tables are written in source directory order, and only those handled below; others, such as
    // OS/2, are left out. A loca that comes before glyf waits until glyf's offsets are known.
    for (int i = 0; i < sourceTables; ++i) {
        const size_t entry = m_offsetTable + 12 + 16 * static_cast<size_t>(i);
        if (!fits(m_bytes, entry, 16))
            return false;
        uint8_t tag[4];
        std::memcpy(tag, &m_bytes[entry], 4);
        const std::string name(reinterpret_cast<const char*>(tag), 4);
        TableRef source;
        if (!findTable(reinterpret_cast<const char*>(tag), source))
            continue;
        const uint8_t* src = &m_bytes[source.offset];
        std::vector<uint8_t> data;
        if (name == "glyf") {
            glyphOffsets.clear();
            for (uint16_t g : m_glyphs) {
                glyphOffsets.push_back(static_cast<uint32_t>(data.size()));
                TableRef glyph;
                if (!glyphRange(g, glyph))
                    return false;
                const size_t start = data.size();
                data.insert(data.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(glyph.offset),
                            m_bytes.begin() +
                                static_cast<std::ptrdiff_t>(glyph.offset + glyph.length));
                // Component glyph indices are rewritten to subset positions so that they point
                // into the renumbered glyf.
                if (glyph.length != 0 && isComposite(data.data() + start, glyph.length)) {
                    uint8_t* copy = data.data() + start;
                    std::vector<size_t> indexAt;
                    walkComponents(copy, copy + glyph.length,
                                   [&](size_t at) { indexAt.push_back(at); });
                    for (size_t at : indexAt)
                        put16(copy + at, positionOf(be16(copy + at)));
                }
                if (m_indexToLocFormat == 0 && data.size() % 2)
                    data.push_back(0);
            }
            glyphOffsets.push_back(static_cast<uint32_t>(data.size()));
            addTable(tag, data);
            glyfWritten = true;
            if (locaPending) {
                static const uint8_t locaTag[4] = {'l', 'o', 'c', 'a'};
                addTable(locaTag, locaTable());
                locaPending = false;
            }
        } else if (name == "loca") {
            if (glyfWritten)
                addTable(tag, locaTable());
            else
                locaPending = true;
        } else if (name == "cmap") {
            // New cmap: version 0 and one record for platform 1, encoding 0, at offset 12 (4-byte
            // header plus 8-byte record). It holds a format 6 subtable of length 522: a 10-byte
            // header plus 256 two-byte ids, language 0, firstCode 0 and entryCount 256.
            append16(data, 0);
            append16(data, 1);
            append16(data, 1);
            append16(data, 0);
            append32(data, 12);
            append16(data, 6);
            append16(data, 522);
            append16(data, 0);
            append16(data, 0);
            append16(data, 256);
            // Each byte code maps to the subset position of its glyph, so text shown as bytes
            // selects the right glyph.
            for (int c = 0; c < 256; ++c)
                append16(data, positionOf(m_codeToGlyph[c]));
            addTable(tag, data);
        } else if (name == "name") {
            const char* subfamily = m_bold && m_italic ? "Bold Italic"
                                    : m_bold           ? "Bold"
                                    : m_italic         ? "Italic"
                                                       : "Regular";
            // The names fill IDs 1 to 6: family, subfamily, unique id, full name, version and
            // PostScript name.
            const std::string strings[6] = {
                m_baseFontName, subfamily,     "Vellumkeep : " + m_baseFontName,
                m_baseFontName, "Version 1.0", m_baseFontName};
            std::vector<uint8_t> storage;
            // Header: format 0, 12 records (6 names on 2 platforms), and string storage at 150 = 6
            // + 12 * 12.
            append16(data, 0);
            append16(data, 12);
            append16(data, 150);
            for (int platform : {1, 3}) {
                for (int id = 1; id <= 6; ++id) {
                    const std::string& s = strings[id - 1];
                    std::vector<uint8_t> encoded;
                    if (platform == 1) {
                        encoded.assign(s.begin(), s.end());
                    } else {
                        const std::u16string wide = platform::ansiToUtf16(s);
                        for (char16_t ch : wide)
                            append16(encoded, ch);
                    }
                    append16(data, platform);
                    // Windows records use encoding 1 and language 1033 with UTF-16BE strings. Mac
                    // records use 0 for both and store the bytes as they are.
                    append16(data, platform == 1 ? 0 : 1);
                    append16(data, platform == 1 ? 0 : 1033);
                    append16(data, static_cast<uint32_t>(id));
                    append16(data, static_cast<uint32_t>(encoded.size()));
                    append16(data, static_cast<uint32_t>(storage.size()));
                    storage.insert(storage.end(), encoded.begin(), encoded.end());
                }
            }
            data.insert(data.end(), storage.begin(), storage.end());
            addTable(tag, data);
        } else if (name == "post") {
            if (source.length < 32)
                return false;
            // Cut to the 32-byte header with version 3.0, which carries no glyph names, so none
            // depend on the old glyph numbering.
            data.assign(src, src + 32);
            put32(data.data(), 0x00030000);
            addTable(tag, data);
        } else if (name == "maxp") {
            data.assign(src, src + source.length);
            if (data.size() < 6)
                return false;
            // numGlyphs becomes the subset size n, counting both leading glyph 0 entries.
            put16(data.data() + 4, static_cast<uint32_t>(n));
            addTable(tag, data);
        } else if (name == "hhea") {
            data.assign(src, src + source.length);
            if (data.size() < 36)
                return false;
            // With more than one long metric, hmtx below writes one for every subset glyph, so the
            // count becomes n. With exactly one, hhea and hmtx are copied unchanged and the single
            // advance applies to every glyph.
            if (m_numberOfHMetrics > 1)
                put16(data.data() + 34, static_cast<uint32_t>(n));
            addTable(tag, data);
        } else if (name == "hmtx") {
            if (m_numberOfHMetrics > 1) {
                const size_t numH = static_cast<size_t>(m_numberOfHMetrics);
                if (source.length < 4 * numH)
                    return false;
                for (uint16_t g : m_glyphs) {
                    uint16_t advance = 0;
                    uint16_t lsb = 0;
                    if (g < numH) {
                        advance = be16(src + 4 * g);
                        lsb = be16(src + 4 * g + 2);
                    } else {
                        // A glyph past the long metrics takes the last long advance and its own
                        // entry from the trailing lsb array, or 0 when that entry lies past the
                        // table.
                        advance = be16(src + 4 * (numH - 1));
                        const size_t at = 4 * numH + 2 * (g - numH);
                        if (at + 2 <= source.length)
                            lsb = be16(src + at);
                    }
                    append16(data, advance);
                    append16(data, lsb);
                }
            } else {
                data.assign(src, src + source.length);
            }
            addTable(tag, data);
        } else if (name == "head") {
            data.assign(src, src + source.length);
            if (data.size() < 54)
                return false;
            // checkSumAdjustment at offset 8 is zeroed, so that head's checksum and the later sum
            // of the whole output are taken without it.
            put32(data.data() + 8, 0);
            headAt = addTable(tag, data);
        } else if (name == "cvt " || name == "fpgm" || name == "prep") {
            data.assign(src, src + source.length);
            addTable(tag, data);
        }
    }
    // Reached only when the source has loca but no glyf. glyphOffsets is then empty, so the loca
    // written is empty.
    if (locaPending) {
        static const uint8_t locaTag[4] = {'l', 'o', 'c', 'a'};
        addTable(locaTag, locaTable());
    }

    const SearchFields fields = searchFieldsFor(written);
    // numTables and the binary-search fields follow the tables actually written, not the source
    // count.
    put16(&out[4], static_cast<uint32_t>(written));
    put16(&out[6], fields.searchRange);
    put16(&out[8], fields.entrySelector);
    put16(&out[10], fields.rangeShift);
    // headAt stays 0 only when no head was written, since tables start after the directory and so
    // never at offset 0.
    if (headAt != 0)
        put32(&out[headAt + 8], kChecksumMagic - tableChecksum(out.data(), out.size()));
    return true;
}

} // namespace pdflib
