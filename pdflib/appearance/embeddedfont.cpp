#include "pdflib/appearance/embeddedfont.h"

#include <cstdlib>

#include "base/ex.h"
#include "pdflib/appearance/codepagetable.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "platform/fontlookup.h"

namespace pdflib {

namespace {

constexpr const char* kFaceName = "Arial";

std::string makeBaseFontName(const std::string& face, int codePage, bool bold, bool italic) {
    std::string prefix = "AA";
    prefix += face.size() > 2 ? face[face.size() - 2] : 'A';
    prefix += face.empty() ? 'A' : face.back();
    prefix += face.empty() ? 'A' : face.front();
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

EmbeddedFont::EmbeddedFont() : EmbeddedFont(platform::loadFontFile) {}

EmbeddedFont::EmbeddedFont(FontSource source)
    : m_source(std::move(source)), m_baseFontName(makeBaseFontName(kFaceName, 0, false, false)) {}

EmbeddedFont::~EmbeddedFont() = default;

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
            m_isUsed[byte] = true;
            m_used.push_back({byte, c});
        }
    }
    return out;
}

FontFile& EmbeddedFont::fontFile() {
    if (m_fontFile)
        return *m_fontFile;
    platform::FontFileData data;
    if (!m_source || !m_source(kFaceName, data))
        VK_THROW("could not create font");
    auto file =
        std::make_unique<FontFile>(std::move(data.bytes), kFaceName, data.index, m_baseFontName);
    if (!file->init())
        VK_THROW("fontfileinit  failed12\n");
    m_fontFile = std::move(file);
    return *m_fontFile;
}

int EmbeddedFont::charWidth(char16_t c) {
    uint8_t byte = 0;
    if (!byteFor(c, byte))
        return 0;
    return fontFile().charWidth(c);
}

std::vector<uint8_t> EmbeddedFont::fontFileBytes() {
    std::vector<uint8_t> out;
    if (!fontFile().writeEmbedded(m_used, out))
        VK_THROW("fontFileWriteEmbeded failed");
    return out;
}

int EmbeddedFont::glyphWidth(int code) const {
    if (!m_fontFile)
        VK_THROW("need ff");
    return m_fontFile->glyphWidth(code);
}

int addFontResource(PdfObjects& objects, PdfObject& form, int previousFontNumber,
                    EmbeddedFont& font) {
    if (previousFontNumber != 0 && objects.getObject(previousFontNumber))
        objects.deleteObject(previousFontNumber);

    const std::vector<uint8_t> file = font.fontFileBytes();
    if (file.empty())
        VK_THROW("could not get font data");

    PdfObject* fontObject = objects.newObject();
    const int fontNum = fontObject->objNum;
    PdfObject* descriptor = objects.newObject();
    const int descriptorNum = descriptor->objNum;
    const int fileNum = objects.count();

    auto stream = std::make_unique<StreamDict>(fileNum, Tok::makeDict(fileNum));
    stream->value->addEntry("/Length1", static_cast<int>(file.size()));
    stream->compressFlate(file.data(), file.size());
    stream->changed = true;
    objects.setObject(fileNum, std::move(stream));

    const std::string baseFont = "/" + font.baseFontName();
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

    objects.setValueOn(descriptorNum, "/Type", Tok::makeName("/FontDescriptor"));
    objects.setValueOn(descriptorNum, "/FontName", Tok::makeName(baseFont));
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
    if (!resources || !resources->is(TokType::Dictionary)) {
        objects.setValue(form.objNum, formDict, "/Resources", Tok::makeDict(form.objNum));
        resources = formDict->get("/Resources");
    }
    objects.setValue(form.objNum, resources, "/Font", Tok::makeDict(form.objNum));
    objects.setRefOn(form.objNum, resources->get("/Font"), "/SigFont", fontNum);
    return fontNum;
}

} // namespace pdflib
