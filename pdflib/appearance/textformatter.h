// The text of a visible signature: the detail lines built from the appearance settings, and
// the text operators that set a block of lines word-wrapped to a width, measured with the
// embedded font's own advance widths (so the breaks match what viewers draw).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pdflib {

class EmbeddedFont;
struct SignatureAppearance;

// The detail lines, each ended by a line feed: signer name (0x01), distinguished name
// (0x02), reason (0x08, when not empty), location (0x04, when not empty), then the date
// and/or time of `now` (0x40 date, 0x80 time; 0x10 sets both in the appearance's flags).
// With the user's own text (customText) that text instead, expanded by expandUserText.
std::u16string buildDetailText(SignatureAppearance& appearance, std::u16string_view signerName,
                               std::u16string_view distinguishedName, int64_t now);

// The user's own text with its placeholders filled: {name} the signer name, {dn} the
// distinguished name, {reason}, {location}, {date} (2026.12.07), {time} (09:11:32+01'00')
// and {datetime} (both, a space between); the two characters \n become a line feed. Other
// braces stay as written.
std::u16string expandUserText(std::u16string_view text, const SignatureAppearance& appearance,
                              std::u16string_view signerName, std::u16string_view distinguishedName,
                              int64_t now);

// "2026.12.07\n09:11:32+01'00'" for the local time of `now`.
std::u16string detailDateTime(int64_t now);

class TextFormatter {
public:
    TextFormatter(EmbeddedFont& font, int fontSize) : m_font(font), m_fontSize(fontSize) {}

    // The wrap width in points; 0 or less raises Ex "invalid width".
    void setWidth(int points);
    // The operators for every line of `text`: " (bytes) Tj T*" per line, " T*" for an empty
    // one. Words longer than the width are broken between characters.
    std::string formatText(std::u16string_view text);

private:
    // Whether the text is narrower than the wrap width.
    bool fits(std::u16string_view text);
    void writeLine(std::string& out, std::u16string_view line);

    EmbeddedFont& m_font;
    int m_fontSize;
    int m_width = 0;
};

// One text block: "BT /SigFont s Tf x y Td s TL T* " then the formatted lines and " ET\n".
std::string textBlock(EmbeddedFont& font, int fontSize, int x, int topY, int wrapWidth,
                      std::u16string_view text);

} // namespace pdflib
