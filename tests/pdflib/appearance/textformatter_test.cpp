// The detail text, its encoding as single bytes and the word wrap, measured with the
// installed "Arial" face (Liberation Sans on Debian, which has Arial's metrics).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/ex.h"
#include "pdflib/appearance/codepagetable.h"
#include "pdflib/appearance/embeddedfont.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/appearance/textformatter.h"
#include "platform/fontlookup.h"

using namespace pdflib;

namespace {

bool haveArial() {
    platform::FontFileData data;
    return platform::loadFontFile("Arial", data);
}

// Runs with TZ set to one hour east of UTC (no daylight saving), restoring it after.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

// 7 December 2026, 09:11:32 at +01:00.
constexpr int64_t kSignedAt = 1796631092;

} // namespace

TEST(CodePageTable, PublishedValuesAndLookup) {
    struct Case {
        char16_t unicode;
        uint8_t byte;
        int codePage;
    } cases[] = {
        {u'\u20AC', 0x80, 1252}, // euro: 1252 preferred over the other pages that have it
        {u'\u0416', 0xC6, 1251}, // Cyrillic Zhe
        {u'\u0152', 0x8C, 1252}, // OE ligature
        {u'\u0E01', 0xA1, 874},  // Thai ko kai
        {u'\u05D0', 0xE0, 1255}, // Hebrew alef
        {u'\u0159', 0xF8, 1250}, // r with caron
        {u'\u03A9', 0xD9, 1253}, // Greek capital omega
    };
    for (const auto& c : cases) {
        const CodePageRecord* r = findCodePageRecord(c.unicode);
        ASSERT_NE(r, nullptr) << std::hex << int(c.unicode);
        EXPECT_EQ(r->byte, c.byte) << std::hex << int(c.unicode);
        EXPECT_EQ(r->codePage, c.codePage) << std::hex << int(c.unicode);
    }
    EXPECT_EQ(findCodePageRecord(u'\u4E2D'), nullptr);
    EXPECT_EQ(kCodePageTableSize, 1170u);
    for (size_t i = 1; i < kCodePageTableSize; ++i)
        ASSERT_LE(kCodePageTable[i - 1].unicode, kCodePageTable[i].unicode) << i;
}

TEST(EmbeddedFont, EncodingEscapesAndUsedCodes) {
    EmbeddedFont font([](const std::string&, platform::FontFileData&) { return false; });
    EXPECT_EQ(font.baseFontName(), "AAalAA+Arial");
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"Plain", "Plain"},
        {u"(a\\b)", "\\(a\\\\b\\)"},
        {u"cr\rlf\n", "cr\\rlf\\n"},
        {u"\u20AC5", "\x80"
                     "5"},
        {u"\u0416", "\xC6"},
        {u"x\u4E2Dy", "xy"}, // no code page has it: left out
        {u"\u00C6", "\xC6"}, // the same byte as Zhe: the text is still written
    };
    for (const auto& c : cases)
        EXPECT_EQ(font.encode(c.text), c.bytes);
    EXPECT_EQ(font.lastCodePage(), 1251);
    // Each byte once, in order of first use, with the character it was first written for.
    const auto& used = font.usedCodes();
    auto sourceOf = [&](uint8_t code) -> char16_t {
        for (const UsedCode& u : used)
            if (u.code == code)
                return u.source;
        return 0;
    };
    EXPECT_EQ(sourceOf('P'), u'P');
    EXPECT_EQ(sourceOf(0x80), u'\u20AC');
    EXPECT_EQ(sourceOf(0xC6), u'\u0416');
    EXPECT_EQ(used.front().code, 'P');
    size_t count = 0;
    for (const UsedCode& u : used)
        count += u.code == 0xC6;
    EXPECT_EQ(count, 1u);
}

TEST(EmbeddedFont, NoFontFileIsAClearError) {
    EmbeddedFont font([](const std::string&, platform::FontFileData&) { return false; });
    font.encode(u"abc");
    try {
        font.charWidth(u'a');
        FAIL() << "no exception";
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "could not create font");
    }
    EXPECT_THROW(font.glyphWidth(65), Ex);

    EmbeddedFont junk([](const std::string&, platform::FontFileData& data) {
        data.bytes.assign(300, 0x5A);
        return true;
    });
    try {
        junk.fontFileBytes();
        FAIL() << "no exception";
    } catch (const Ex& ex) {
        EXPECT_EQ(ex.message(), "fontfileinit  failed12\n");
    }
}

TEST(DetailText, LinesFromFlagsAndDateForms) {
    ZoneGuard zone("CET-1");
    using F = SignatureAppearance;
    struct Case {
        uint16_t flags;
        const char16_t* reason;
        const char16_t* expected;
    } cases[] = {
        {F::kShowCertName | F::kShowReason | F::kShowDateTime, u"Approved",
         u"Signer\nApproved\n2026.12.07\n09:11:32+01'00'\n"},
        {F::kShowTime, u"", u"09:11:32+01'00'\n"},
        {F::kShowDate, u"", u"2026.12.07\n"},
        {F::kShowDate | F::kShowTime, u"", u"2026.12.07\n09:11:32+01'00'\n"},
        {F::kShowReason, u"", u""},
        {F::kShowDistName | F::kShowLocation | F::kShowReason, u"Why",
         u"CN=Signer, O=Lab\nWhy\nHere\n"},
    };
    for (const auto& c : cases) {
        SignatureAppearance appearance;
        appearance.textFlags = c.flags;
        appearance.reason = c.reason;
        appearance.location = u"Here";
        EXPECT_EQ(buildDetailText(appearance, u"Signer", u"CN=Signer, O=Lab", kSignedAt),
                  c.expected)
            << std::hex << c.flags;
        if (c.flags & F::kShowDateTime) {
            EXPECT_EQ(appearance.textFlags & (F::kShowDate | F::kShowTime),
                      F::kShowDate | F::kShowTime);
        }
    }
}

// The user's own text replaces the flag lines; placeholders filled, \n a line break, other
// braces and backslashes kept as written.
TEST(DetailText, OwnTextWithPlaceholders) {
    ZoneGuard zone("CET-1");
    struct Case {
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"Digitally signed by {name}\\nDate: {datetime}",
         u"Digitally signed by Signer\nDate: 2026.12.07 09:11:32+01'00'"},
        {u"{dn}|{reason}|{location}|{date}|{time}",
         u"CN=Signer, O=Lab|Why|Here|2026.12.07|09:11:32+01'00'"},
        {u"{name}{name}", u"SignerSigner"},
        {u"{unknown} {name {NAME} \\t \\", u"{unknown} {name {NAME} \\t \\"},
        {u"\\n\\n", u"\n\n"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        SignatureAppearance appearance;
        appearance.customText = true;
        appearance.text = c.text;
        appearance.textFlags = SignatureAppearance::kShowCertName | SignatureAppearance::kShowDate;
        appearance.reason = u"Why";
        appearance.location = u"Here";
        EXPECT_EQ(buildDetailText(appearance, u"Signer", u"CN=Signer, O=Lab", kSignedAt),
                  c.expected);
    }
}

TEST(TextFormatter, WordWrap) {
    if (!haveArial())
        GTEST_SKIP() << "no Arial-compatible font installed";
    struct Case {
        const char* what;
        std::u16string text;
        int width;
        std::string expected;
    } cases[] = {
        // "one two" is 35 points at size 10, "one two three" 60.55.
        {"words fill a line", u"one two three", 50, " (one two) Tj T* (three) Tj T*"},
        {"line feeds end lines", u"one\ntwo\n", 500, " (one) Tj T* (two) Tj T*"},
        {"two line feeds give an empty line", u"a\n\nb", 500, " (a) Tj T* T* (b) Tj T*"},
        {"spaces collapse", u"  a   b ", 500, " (a b) Tj T*"},
        // M is 8.33 points: a word wider than the box breaks into pieces that fit; the first
        // keeps the space that would have joined it to the line.
        {"word wider than the box", u"MMMMMMMMMM", 20,
         " ( MM) Tj T* (MM) Tj T* (MM) Tj T* (MM) Tj T* (MM) Tj T*"},
        {"a wide word after text", u"ab MMMMMM", 20,
         " (ab ) Tj T* (MM) Tj T* (MM) Tj T* (MM) Tj T*"},
        {"at least one character per line", u"MM", 1, " ( ) Tj T* (M) Tj T* (M) Tj T*"},
        {"parentheses and backslashes", u"(a\\b)", 500, " (\\(a\\\\b\\)) Tj T*"},
        {"empty text", u"", 50, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmbeddedFont font;
        TextFormatter formatter(font, 10);
        formatter.setWidth(c.width);
        EXPECT_EQ(formatter.formatText(c.text), c.expected);
    }
}

TEST(TextFormatter, BlockAndWidthErrors) {
    if (!haveArial())
        GTEST_SKIP() << "no Arial-compatible font installed";
    EmbeddedFont font;
    EXPECT_EQ(textBlock(font, 8, 3, 90, 100, u"Hi\n"),
              "BT /SigFont 8 Tf 3 90 Td 8 TL T*   (Hi) Tj T* ET\n");
    TextFormatter formatter(font, 8);
    for (int width : {0, -5}) {
        try {
            formatter.setWidth(width);
            FAIL() << "no exception for " << width;
        } catch (const Ex& ex) {
            EXPECT_EQ(ex.message(), "invalid width");
        }
    }
}
