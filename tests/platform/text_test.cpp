/*
 * Checks the platform text conversions against tables of inputs and expected outputs. It covers
 * UTF-8 to UTF-16 and back, with malformed bytes and unpaired surrogates becoming U+FFFD, and the
 * ANSI pair as Windows-1252, with a byte-for-byte round trip over all 256 values and '?' for what
 * that code page lacks.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

using platform::ansiToUtf16;
using platform::utf16ToAnsi;
using platform::utf16ToUtf8;
using platform::utf8ToUtf16;

// The embedded-NUL case is built with explicit lengths so the zero byte is part of the input.
// Bytes that can never start a valid sequence give one U+FFFD each, as in the overlong and
// surrogate cases, while a valid but truncated prefix gives just one.
TEST(Text, Utf8ToUtf16) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"plain /f a.pdf", u"plain /f a.pdf"},
        {"d\xC3\xB6k\xC3\xBCm\xC3\xA4n", u"d\u00F6k\u00FCm\u00E4n"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Malformed input: one U+FFFD per maximal bad subpart, then carry on.
        {"\xFF", u"\uFFFD"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                           // truncated at the end
        {"\xE2\x82x", u"\uFFFDx"},
        {"\x80z", u"\uFFFDz"},
    };
    // The failure message prints the input, so a broken row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToUtf16(c.in), c.out) << "case " << testing::PrintToString(c.in);
}

// Lone surrogates must each become the three UTF-8 bytes of U+FFFD without swallowing the
// character after them.
TEST(Text, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"Success", "Success"},
        {u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"}, // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},         // lone low surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16ToUtf8(c.in), c.out) << "case " << testing::PrintToString(c.out);
}

// The last row is the five bytes Windows-1252 leaves undefined; they are expected to map to the C1
// controls of the same value both ways, which lets the 256-byte round trip succeed.
TEST(Text, AnsiIsWindows1252) {
    struct Case {
        std::u16string wide;
        std::string ansi;
    } cases[] = {
        {u"abc", "abc"},
        {u"\u00E9\u00FF\u00A0", "\xE9\xFF\xA0"},
        {u"\u20AC\u201C\u201D\u2122\u0178", "\x80\x93\x94\x99\x9F"},
        {u"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16ToAnsi(c.wide), c.ansi) << "case " << testing::PrintToString(c.ansi);
        EXPECT_EQ(ansiToUtf16(c.ansi), c.wide) << "case " << testing::PrintToString(c.ansi);
    }
    // Every byte survives the round trip.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(utf16ToAnsi(ansiToUtf16(all)), all);
}

TEST(Text, AnsiReplacesWhatTheCodePageLacks) {
    // U+0080 gives '?' even though byte 0x80 decodes to the euro sign, so the mapping is not the
    // identity there, and a surrogate pair counts as one character.
    EXPECT_EQ(utf16ToAnsi(u"\u0100\u4E2D\u0080x"), "???x");
    EXPECT_EQ(utf16ToAnsi(u"a\U0001F600b"), "a?b"); // one character, one '?'
    EXPECT_EQ(utf16ToAnsi(std::u16string(1, char16_t(0xDC00))), "?");
}
