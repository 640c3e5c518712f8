/*
 * Checks the conversions between UTF-16 text, PDF string syntax and raw bytes. textToPdfString
 * writes a literal when each character fits one byte, and otherwise a hex string with the FEFF
 * mark. pdfStringToBytes reads both forms, pdfStringToText also honours the mark, and
 * bytesToHexString formats raw bytes.
 */
#include <gtest/gtest.h>

#include "base/ex.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"

using namespace pdflib;

// Parentheses, backslashes and the five control characters are escaped in the literal form.
TEST(PdfString, TextToStringChoosesLiteralOrHex) {
    const struct {
        std::u16string text;
        const char* source;
    } cases[] = {
        {u"abc", "(abc)"},
        {u"caf\u00e9", "(caf\xe9)"},
        {u"a(b)c\\d", "(a\\(b\\)c\\\\d)"},
        {u"\b\t\n\f\r", "(\\b\\t\\n\\f\\r)"},
        {u"\u20ac", "<feff20ac>"},
        {u"A\r\n\u0416", "<feff00410416>"},
        {u"\u0081", "(\x81)"},
        {u"", "()"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textToPdfString(c.text), c.source) << "case " << c.source;
    EXPECT_EQ(Tok::makeString(u"caf\u00e9")->text(), "(caf\xe9)");
}

// Octal escapes take at most three digits, so \0053 is byte 5 followed by 3, and \777 keeps only
// the low byte 0xff. A bare CR becomes LF, and a backslash before a line end drops both. Hex
// digits are read in either case across white space, and an odd count is padded with 0, so <414>
// gives 0x41 0x40.
TEST(PdfString, StringToBytes) {
    const struct {
        std::string source;
        std::string bytes;
    } cases[] = {
        {"(a\\101b)", "aAb"},
        {"(a\\qb)", "ab"},
        {"(\\(\\)\\\\)", "()\\"},
        {"(\\b\\f\\n\\r\\t)", "\b\f\n\r\t"},
        {"(a\rb)", "a\nb"},
        {"(a\\\rb)", "ab"},
        {"(a\\\nb)", "ab"},
        {"(\\0053)", std::string("\x05"
                                 "3")},
        {"(\\7)", "\x07"},
        {"(\\777)", "\xff"},
        {"(x\\)", "x"},
        {"<414>", "A@"},
        {"<41 42\n43>", "ABC"},
        {"<6a6B>", "jk"},
        {"<>", ""},
        {"(", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pdfStringToBytes(c.source), c.bytes) << "case " << c.source;
}

// Errors carry the source file that raised them, checked here by base name.
TEST(PdfString, MalformedHexRaises) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {
        {"x414>", "expecting '<' at start of string"},
        {"<4142", "could not find trailing '>' in string"},
    };
    for (const auto& c : cases) {
        try {
            pdfStringToBytes(c.source);
            ADD_FAILURE() << "no error for " << c.source;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(sourceBaseName(e.file()), "pdfstring.cpp");
        }
    }
}

// The FEFF mark selects UTF-16 in hex and literal strings alike. Without it, each byte maps to one
// character, as the bytes for é and 0x80 show.
TEST(PdfString, StringToText) {
    const struct {
        std::string source;
        std::u16string text;
    } cases[] = {
        {"<FEFF00410416>", u"A\u0416"},
        {"<feff0041 0042>", u"AB"},
        {std::string("(\xfe\xff\x04\x16\x00\x41)", 8), u"\u0416A"},
        {"(caf\xe9 \x80)", u"caf\u00e9 \u20ac"},
        {"<48 49>", u"HI"},
        {"()", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pdfStringToText(c.source), c.text) << "case " << c.source;
    // Round trip through the encoder.
    for (std::u16string text :
         {u"Signed by J\u00fcrgen (test)", u"\u041f\u0440\u0438\u0432\u0435\u0442"})
        EXPECT_EQ(pdfStringToText(textToPdfString(text)), text);
}

// Bytes come out as lower-case digits, two per byte, and no bytes give <>.
TEST(PdfString, BytesToHex) {
    const uint8_t bytes[] = {0x00, 0xab, 0x7f};
    EXPECT_EQ(bytesToHexString(bytes, 3), "<00ab7f>");
    EXPECT_EQ(bytesToHexString(bytes, 0), "<>");
}
