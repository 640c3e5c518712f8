// EmbeddedFont: the font of a visible signature's text. It encodes text as single bytes
// (Latin-1, else through the code-page table), keeps the bytes used and the characters they
// stand for, measures text with the font file's advance widths, and produces the embedded
// TrueType subset and the font resource /SigFont.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdflib/appearance/fontfile.h"

namespace platform {
struct FontFileData;
}

namespace pdflib {

class PdfObject;
class PdfObjects;

class EmbeddedFont {
public:
    // Finds the font file bytes of a face ("Arial"); false when there is none.
    using FontSource = std::function<bool(const std::string& face, platform::FontFileData&)>;

    // The font file is looked up through the system's font configuration; tests may pass
    // another source, and a font file named by the user comes with its own source
    // (fontFileSource) and face name.
    EmbeddedFont();
    explicit EmbeddedFont(FontSource source, std::string face = "Arial");
    ~EmbeddedFont();
    EmbeddedFont(const EmbeddedFont&) = delete;
    EmbeddedFont& operator=(const EmbeddedFont&) = delete;

    // "AAalAA+Arial" for the default face.
    const std::string& baseFontName() const { return m_baseFontName; }
    // Code page of the last character found in the code-page table (0 before any).
    int lastCodePage() const { return m_lastCodePage; }

    // The body of a PDF literal string for one line (without the parentheses): each
    // character as one byte, line feed and carriage return as \n and \r, ( ) \ escaped.
    // Characters of no listed code page are left out. Records the bytes used.
    std::string encode(std::u16string_view text);
    // The byte a character is written as; false when it has none.
    static bool byteFor(char16_t c, uint8_t& byte, int* codePage = nullptr);

    // Width of one character in 1/1000 em: the advance of the glyph it will be drawn with
    // (0 for characters that are left out). Loads the font on first need.
    int charWidth(char16_t c);

    // The bytes used so far, in order of first use, with the character each stands for.
    const std::vector<UsedCode>& usedCodes() const { return m_used; }

    // The /ToUnicode CMap of the bytes used: each byte maps to the character it was first
    // written for, the one whose glyph the subset gives it, so that text copied or searched
    // from the box is the text written.
    std::string toUnicodeCMap() const;

    // The subset font file for the bytes used. Raises Ex "could not create font" (no font
    // file), "fontfileinit  failed12\n" (unreadable font) or "fontFileWriteEmbeded failed".
    std::vector<uint8_t> fontFileBytes();
    // Width of a byte code's glyph in the subset, 1/1000 em. Raises "need ff" before the
    // font file exists.
    int glyphWidth(int code) const;

private:
    FontFile& fontFile();

    FontSource m_source;
    std::string m_face;
    std::string m_baseFontName;
    int m_lastCodePage = 0;
    std::vector<UsedCode> m_used;
    bool m_isUsed[256] = {};
    std::unique_ptr<FontFile> m_fontFile;
};

// A source that reads the font file at `path`, whatever face is asked for.
EmbeddedFont::FontSource fontFileSource(std::string path);
// The face name of a font file named by the user: the file name without folder and
// extension, letters and digits only ("DejaVuSans" for /usr/share/.../DejaVuSans.ttf).
std::string faceNameOfFile(const std::string& path);
// Whether `path` is a TrueType font file (or a collection) whose face can be subset: readable,
// its tables whole, with TrueType outlines, and a subset of a few letters can be written.
bool fontFileUsable(const std::string& path);
// The same for the file's bytes.
bool fontBytesUsable(std::vector<uint8_t> bytes);

// Creates the font resource of `form`: the /SigFont font dictionary with its descriptor, the
// deflated subset (/FontFile2) and the /ToUnicode CMap, referenced from the form's /Resources
// /Font. A previousFontNumber other than 0 is deleted first. Returns the font object's number.
int addFontResource(PdfObjects& objects, PdfObject& form, int previousFontNumber,
                    EmbeddedFont& font);

} // namespace pdflib
