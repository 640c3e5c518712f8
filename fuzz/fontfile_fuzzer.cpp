// A font file given with /font: any bytes through the check that accepts or refuses it, and
// what it accepts through the whole text path (measuring, the subset, the widths and the
// /ToUnicode map). Seeds: DejaVu Sans cut to a few glyphs with fontTools, its first half, the
// same as a one-face collection, and the head of a Type 1 file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/appearance/embeddedfont.h"
#include "platform/fontlookup.h"

using namespace pdflib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    if (!fontBytesUsable(bytes))
        return 0;
    EmbeddedFont font(
        [&bytes](const std::string&, platform::FontFileData& out) {
            out.bytes = bytes;
            out.index = 0;
            return true;
        },
        "Fuzz");
    try {
        const std::u16string text = u"Signed by Zoë Жук € (ok) \\ ภาษา";
        for (char16_t c : text)
            font.charWidth(c);
        font.encode(text);
        font.fontFileBytes();
        for (int code = 32; code < 256; ++code)
            font.glyphWidth(code);
        font.toUnicodeCMap();
    } catch (const Ex&) {
    }
    return 0;
}
