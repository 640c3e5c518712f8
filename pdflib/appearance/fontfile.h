// FontFile: reads a TrueType font (or one face of a collection) from its file bytes and
// writes the subset embedded with a visible signature: the glyphs of the used single-byte
// codes (with the components of composite glyphs), a new character map from those bytes,
// a new name table and rebuilt metrics. Every read is bounds-checked; a malformed font makes
// init() or writeEmbedded() fail, never read outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pdflib {

// One byte code the text uses and the character it was written for.
struct UsedCode {
    uint8_t code;
    char16_t source;
};

class FontFile {
public:
    // `bytes`: a whole font file or collection. In a collection the first face whose full
    // name begins with `faceName` is used, else face `faceIndex` when it exists, else the
    // first. `baseFontName` names the subset (family, full and PostScript name).
    FontFile(std::vector<uint8_t> bytes, std::string faceName, int faceIndex,
             std::string baseFontName, bool bold = false, bool italic = false);

    // Reads maxp, hhea, post, the advance widths, OS/2, head and cmap. False when one of them
    // is missing or malformed (the widths excepted).
    bool init();

    // The glyph the source character map gives `code` (format 4 first, else format 0 below
    // 256); 0 when none.
    uint16_t glyphFor(uint32_t code) const;
    // Advance width of glyph g in 1/1000 em (glyph 0's for an unknown glyph).
    int glyphAdvance(uint16_t g) const;
    // Width in 1/1000 em of the glyph the character map gives `c`.
    int charWidth(char16_t c) const { return glyphAdvance(glyphFor(c)); }

    // The subset font file for `used` (in order of first use): each code maps to the glyph of
    // its source character. False when a glyph cannot be read.
    bool writeEmbedded(const std::vector<UsedCode>& used, std::vector<uint8_t>& out);
    // Width in 1/1000 em of the glyph `code` maps to in the subset written last (glyph 0's
    // for codes not used).
    int glyphWidth(int code) const;

    // Whether the face has TrueType outlines (glyf and loca), which the subset is made of.
    bool hasTrueTypeOutlines() const { return m_loca.length > 0 && m_glyf.length > 0; }

    int unitsPerEm() const { return m_unitsPerEm; }
    int numGlyphs() const { return m_numGlyphs; }

private:
    struct TableRef {
        size_t offset = 0;
        size_t length = 0;
    };
    bool findTable(const char tag[4], TableRef& out) const;
    bool findTableAt(size_t offsetTable, const char tag[4], TableRef& out) const;
    bool chooseFace();
    std::string fullNameAt(size_t offsetTable) const;
    bool glyphRange(uint16_t g, TableRef& out) const;
    bool addGlyph(uint16_t g, int depth);

    std::vector<uint8_t> m_bytes;
    std::string m_faceName;
    int m_faceIndex;
    std::string m_baseFontName;
    bool m_bold;
    bool m_italic;

    size_t m_offsetTable = 0; // the chosen face's offset table
    int m_unitsPerEm = 0;
    int m_indexToLocFormat = 0;
    int m_numGlyphs = 0;
    int m_numberOfHMetrics = 0;
    std::vector<uint16_t> m_advances;
    TableRef m_cmap4;
    TableRef m_cmap0;
    bool m_hasCmap4 = false;
    bool m_hasCmap0 = false;
    TableRef m_loca;
    TableRef m_glyf;
    TableRef m_hmtx;

    // Filled by writeEmbedded.
    std::vector<uint16_t> m_glyphs; // source glyph of each subset position
    uint16_t m_codeToGlyph[256] = {};
};

// The offset table's search fields for a font of numTables tables.
struct SearchFields {
    uint16_t searchRange;
    uint16_t entrySelector;
    uint16_t rangeShift;
};
SearchFields searchFieldsFor(int numTables);

// Sum of the big-endian 32-bit words of the bytes, the last word zero-padded.
uint32_t tableChecksum(const uint8_t* data, size_t length);

} // namespace pdflib
