/*
 * Encodes text as one byte per character for a visible signature's font and builds the PDF font
 * objects for it. encode records each byte together with the first character written as it, and
 * that list drives both the ToUnicode CMap and the subset. The subset comes from a FontFile that
 * is loaded from m_source on first need. addFontResource calls fontFileBytes before it reads any
 * glyph width, because the widths of byte codes come from the code-to-glyph map that the subset
 * step fills.
 */
#include "pdflib/appearance/embeddedfont.h"

#include <algorithm>
#include <cstdlib>

#include "base/ex.h"
#include "base/format.h"
#include "pdflib/appearance/codepagetable.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "platform/fontlookup.h"

namespace pdflib {

namespace {

// Prefix letters come from the face's second-to-last, last and first characters, with 'A' standing
// in when there are too few. Example: "Arial" with code page 0 gives "AAalAA+Arial". Spaces are
// dropped, so "Times New Roman" ends in "+TimesNewRoman".
std::string makeBaseFontName(const std::string& face, int codePage, bool bold, bool italic) {
    std::string prefix = "AA";
    prefix += face.size() > 2 ? face[face.size() - 2] : 'A';
    prefix += face.empty() ? 'A' : face.back();
    prefix += face.empty() ? 'A' : face.front();
    // std::abs keeps the offset between 0 and 25 for negative code pages as well.
    prefix += static_cast<char>('A' + std::abs(codePage) % 26);
    std::string name = prefix + "+";
    for (char c : face)
        if (c != ' ')
            name += c;
    if (italic)
        name += bold ? ",BoldItalic" : ",Italic";
    else if (bold)
        name += ",Bold";
    return name;
}

} // namespace

// The default source is the platform's font lookup.
EmbeddedFont::EmbeddedFont() : EmbeddedFont(platform::loadFontFile) {}

// The base font name is always built with code page 0 and neither bold nor italic, so the prefix
// depends only on the face.
EmbeddedFont::EmbeddedFont(FontSource source, std::string face)
    : m_source(std::move(source)), m_face(std::move(face)),
      m_baseFontName(makeBaseFontName(m_face, 0, false, false)) {}

// The path is captured by value, so the source stays valid after the caller's string is gone. The
// face passed to it is ignored.
EmbeddedFont::FontSource fontFileSource(std::string path) {
    return [path = std::move(path)](const std::string&, platform::FontFileData& out) {
        return platform::readFontFile(path, out);
    };
}

// Example: "/x/My Font-2.ttf" gives "My Font-2" without its extension and then "MyFont2". A
// leading dot is not treated as an extension; names with no letters or digits become "Font".
std::string faceNameOfFile(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    std::string face;
    for (char c : name)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            face += c;
    return face.empty() ? "Font" : face.substr(0, 60);
}

bool fontFileUsable(const std::string& path) {
    platform::FontFileData data;
    return platform::readFontFile(path, data) && fontBytesUsable(std::move(data.bytes));
}

// Uses a throwaway FontFile with no face name and face index 0, so a collection falls back to its
// first member. It must pass init, report TrueType outlines and write a non-empty subset of four
// sample characters.
bool fontBytesUsable(std::vector<uint8_t> bytes) {
    FontFile file(std::move(bytes), "", 0, "AAAAAA+Check");
    if (!file.init() || !file.hasTrueTypeOutlines())
        return false;
    const std::vector<UsedCode> sample = {{' ', u' '}, {'A', u'A'}, {'g', u'g'}, {'0', u'0'}};
    std::vector<uint8_t> subset;
    return file.writeEmbedded(sample, subset) && !subset.empty();
}

EmbeddedFont::~EmbeddedFont() = default;

// Characters below 256 are their own byte and leave *codePage untouched. Only table lookups report
// a code page.
bool EmbeddedFont::byteFor(char16_t c, uint8_t& byte, int* codePage) {
    if (c < 256) {
        byte = static_cast<uint8_t>(c);
        return true;
    }
    const CodePageRecord* record = findCodePageRecord(c);
    if (!record)
        return false;
    byte = record->byte;
    if (codePage)
        *codePage = record->codePage;
    return true;
}

// Characters with no byte are skipped silently, so the result can be shorter than the text.
std::string EmbeddedFont::encode(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        uint8_t byte = 0;
        if (!byteFor(c, byte, &m_lastCodePage))
            continue;
        if (byte == 10)
            out += "\\n";
        else if (byte == 13)
            out += "\\r";
        else if (byte == '(' || byte == ')' || byte == '\\')
            out += {'\\', static_cast<char>(byte)};
        else
            out += static_cast<char>(byte);
        // The first character written as a byte keeps it: its glyph is the one embedded.
        if (!m_isUsed[byte]) {
            // A later character that maps to a byte already in use is written as that byte, but it
            // does not replace the recorded character.
            m_isUsed[byte] = true;
            m_used.push_back({byte, c});
        }
    }
    return out;
}

// The font is loaded once. m_fontFile is set only after init succeeds, so a failed load throws and
// is tried again on the next call.
FontFile& EmbeddedFont::fontFile() {
    if (m_fontFile)
        return *m_fontFile;
    platform::FontFileData data;
    if (!m_source || !m_source(m_face, data))
        VK_THROW("could not create font");
    auto file =
        std::make_unique<FontFile>(std::move(data.bytes), m_face, data.index, m_baseFontName);
    if (!file->init())
        VK_THROW("fontfileinit  failed12\n");
    m_fontFile = std::move(file);
    return *m_fontFile;
}

// Characters that encode would drop measure 0 without loading the font. Any other character loads
// it and may throw.
int EmbeddedFont::charWidth(char16_t c) {
    uint8_t byte = 0;
    if (!byteFor(c, byte))
        return 0;
    return fontFile().charWidth(c);
}

// Works on a sorted copy so m_used keeps its first-use order for the subset. Each byte maps to the
// character recorded for it.
std::string EmbeddedFont::toUnicodeCMap() const {
    std::string out = "/CIDInit /ProcSet findresource begin\n"
                      "12 dict begin\n"
                      "begincmap\n"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                      "/CMapName /Adobe-Identity-UCS def\n"
                      "/CMapType 2 def\n"
                      "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
    // In code order, at most 100 entries to a block.
    std::vector<UsedCode> used = m_used;
    std::sort(used.begin(), used.end(),
              [](const UsedCode& a, const UsedCode& b) { return a.code < b.code; });
    // Example: 250 used bytes give blocks of 100, 100 and 50 entries.
    for (size_t start = 0; start < used.size(); start += 100) {
        const size_t end = std::min(used.size(), start + 100);
        out += formatText("%zu beginbfchar\n", end - start);
        for (size_t i = start; i < end; ++i)
            out +=
                formatText("<%02X> <%04X>\n", used[i].code, static_cast<unsigned>(used[i].source));
        out += "endbfchar\n";
    }
    out += "endcmap\n"
           "CMapName currentdict /CMap defineresource pop\n"
           "end\n"
           "end\n";
    return out;
}

// Each call builds the subset again from the current m_used. It also refreshes the code-to-glyph
// map that glyphWidth reads.
std::vector<uint8_t> EmbeddedFont::fontFileBytes() {
    std::vector<uint8_t> out;
    if (!fontFile().writeEmbedded(m_used, out))
        VK_THROW("fontFileWriteEmbeded failed");
    return out;
}

// Does not load the font, so fontFileBytes or charWidth must have run first.
int EmbeddedFont::glyphWidth(int code) const {
    if (!m_fontFile)
        VK_THROW("need ff");
    return m_fontFile->glyphWidth(code);
}

// The order matters: the subset is built first, so that the widths read afterwards follow its
// code-to-glyph map.
int addFontResource(PdfObjects& objects, PdfObject& form, int previousFontNumber,
                    EmbeddedFont& font) {
    // An old font object is deleted only when it still exists.
    if (previousFontNumber != 0 && objects.getObject(previousFontNumber))
        objects.deleteObject(previousFontNumber);

    const std::vector<uint8_t> file = font.fontFileBytes();
    if (file.empty())
        VK_THROW("could not get font data");

    PdfObject* fontObject = objects.newObject();
    const int fontNum = fontObject->objNum;
    PdfObject* descriptor = objects.newObject();
    const int descriptorNum = descriptor->objNum;
    // The two stream objects take their numbers from objects.count() at the time each is set, the
    // file first and the CMap after it.
    const int fileNum = objects.count();

    auto stream = std::make_unique<StreamDict>(fileNum, Tok::makeDict(fileNum));
    stream->value->addEntry("/Length1", static_cast<int>(file.size()));
    stream->compressFlate(file.data(), file.size());
    stream->changed = true;
    objects.setObject(fileNum, std::move(stream));

    const std::string cmap = font.toUnicodeCMap();
    const int cmapNum = objects.count();
    auto cmapStream = std::make_unique<StreamDict>(cmapNum, Tok::makeDict(cmapNum));
    cmapStream->compressFlate(reinterpret_cast<const uint8_t*>(cmap.data()), cmap.size());
    cmapStream->changed = true;
    objects.setObject(cmapNum, std::move(cmapStream));

    const std::string baseFont = "/" + font.baseFontName();
    // 224 widths cover codes 32 to 255 and match /FirstChar and /LastChar: 255 - 32 + 1 = 224.
    int widths[224];
    for (int i = 0; i < 224; ++i)
        widths[i] = font.glyphWidth(32 + i);
    objects.setValueOn(fontNum, "/Name", Tok::makeName("/SigFont"));
    objects.setValueOn(fontNum, "/Type", Tok::makeName("/Font"));
    objects.setValueOn(fontNum, "/Subtype", Tok::makeName("/TrueType"));
    objects.setValueOn(fontNum, "/BaseFont", Tok::makeName(baseFont));
    objects.setValueOn(fontNum, "/FirstChar", Tok::makeInt(32));
    objects.setValueOn(fontNum, "/LastChar", Tok::makeInt(255));
    objects.setValueOn(fontNum, "/Widths", Tok::makeWidthsArray(widths));
    objects.setRefOn(fontNum, fontObject->value.get(), "/FontDescriptor", descriptorNum);
    objects.setRefOn(fontNum, fontObject->value.get(), "/ToUnicode", cmapNum);

    objects.setValueOn(descriptorNum, "/Type", Tok::makeName("/FontDescriptor"));
    objects.setValueOn(descriptorNum, "/FontName", Tok::makeName(baseFont));
    // Flag value 4 marks the font as symbolic. The metrics below are fixed values and are not read
    // from the font file.
    objects.setValueOn(descriptorNum, "/Flags", Tok::makeInt(4));
    objects.setValueOn(descriptorNum, "/ItalicAngle", Tok::makeInt(0));
    objects.setValueOn(descriptorNum, "/Ascent", Tok::makeInt(905));
    // Below the baseline, so negative.
    objects.setValueOn(descriptorNum, "/Descent", Tok::makeInt(-200));
    objects.setValueOn(descriptorNum, "/CapHeight", Tok::makeInt(728));
    objects.setValueOn(descriptorNum, "/AvgWidth", Tok::makeInt(441));
    objects.setValueOn(descriptorNum, "/FontWeight", Tok::makeInt(400));
    objects.setValueOn(descriptorNum, "/XHeight", Tok::makeInt(250));
    objects.setValueOn(descriptorNum, "/Leading", Tok::makeInt(33));
    objects.setValueOn(descriptorNum, "/StemV", Tok::makeInt(44));
    objects.setValueOn(descriptorNum, "/FontBBox", Tok::makeFontBBoxArray());
    objects.setRefOn(descriptorNum, descriptor->value.get(), "/FontFile2", fileNum);

    Tok* formDict = form.value.get();
    Tok* resources = formDict->get("/Resources");
    // When /Resources is missing or is not a dictionary, a new one is set before /Font is placed
    // in it.
    if (!resources || !resources->is(TokType::Dictionary)) {
        objects.setValue(form.objNum, formDict, "/Resources", Tok::makeDict(form.objNum));
        resources = formDict->get("/Resources");
    }
    // A new /Font dictionary is set that holds only /SigFont.
    objects.setValue(form.objNum, resources, "/Font", Tok::makeDict(form.objNum));
    objects.setRefOn(form.objNum, resources->get("/Font"), "/SigFont", fontNum);
    return fontNum;
}

} // namespace pdflib
