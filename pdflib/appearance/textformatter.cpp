/*
 * Builds the detail text of a visible signature and turns it into PDF text operators.
 * buildDetailText either joins the lines chosen by the appearance flags or passes the user's own
 * text to expandUserText, and both take their date and time from detailDateTime. textBlock wraps a
 * TextFormatter around the embedded font. setWidth must run before formatText, which pulls words
 * from nextWord, grows a line while fits() holds and emits each finished line through writeLine.
 */
#include "pdflib/appearance/textformatter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/ex.h"
#include "pdflib/appearance/embeddedfont.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/document/metadata.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// The next word from `pos`: spaces before it skipped; a line feed before any word character
// is a word of its own; empty at the end.
std::u16string_view nextWord(std::u16string_view text, size_t& pos) {
    while (pos < text.size() && text[pos] == u' ')
        ++pos;
    if (pos >= text.size())
        return {};
    // A line feed is returned as a one-character word, so formatText can tell a forced break from
    // an ordinary word; pos moves past it.
    if (text[pos] == u'\n')
        return text.substr(pos++, 1);
    const size_t start = pos;
    while (pos < text.size() && text[pos] != u' ' && text[pos] != u'\n')
        ++pos;
    return text.substr(start, pos - start);
}

} // namespace

std::u16string detailDateTime(int64_t now) {
    std::u16string text = platform::ansiToUtf16(formatPdfDate(now));
    text.erase(0, 2);
    // Shorter text is returned as it is, since the inserts below would reach past its end.
    if (text.size() < 14)
        return text;
    // The inserts assume the text starts with fourteen digits, year through second. YYYYMMDDHHMMSS
    // becomes YYYY.MM.DD, a line feed, then HH:MM:SS, and anything after the seconds is kept.
    text.insert(4, u".");
    text.insert(7, u".");
    text.insert(10, u"\n");
    text.insert(13, u":");
    text.insert(16, u":");
    return text;
}

std::u16string expandUserText(std::u16string_view text, const SignatureAppearance& appearance,
                              std::u16string_view signerName, std::u16string_view distinguishedName,
                              int64_t now) {
    const std::u16string both = detailDateTime(now);
    // The text is split at the line feed that detailDateTime puts between date and time. Without
    // one, the whole text is the date and the time is empty.
    const size_t feed = both.find(u'\n');
    const std::u16string date = both.substr(0, feed);
    const std::u16string time =
        feed == std::u16string::npos ? std::u16string() : both.substr(feed + 1);
    const std::pair<std::u16string_view, std::u16string> fields[] = {
        {u"{name}", std::u16string(signerName)},
        {u"{dn}", std::u16string(distinguishedName)},
        {u"{reason}", appearance.reason},
        {u"{location}", appearance.location},
        {u"{date}", date},
        {u"{time}", time},
        {u"{datetime}", date + u" " + time},
    };
    std::u16string out;
    // Scans once from left to right. An escaped \n is checked first, then a brace is tried against
    // each key in table order. Replaced values go straight to out and are never scanned again, so
    // braces inside a reason or a name stay literal.
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, u"\\n") == 0) {
            out += u'\n';
            i += 2;
            continue;
        }
        bool replaced = false;
        if (text[i] == u'{') {
            for (const auto& [key, value] : fields) {
                if (text.compare(i, key.size(), key) == 0) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        // Any character that starts no key, including an unmatched brace, is copied unchanged.
        if (!replaced)
            out += text[i++];
    }
    return out;
}

std::u16string buildDetailText(SignatureAppearance& appearance, std::u16string_view signerName,
                               std::u16string_view distinguishedName, int64_t now) {
    using F = SignatureAppearance;
    if (appearance.customText)
        return expandUserText(appearance.text, appearance, signerName, distinguishedName, now);
    std::u16string text;
    if (appearance.textFlags & F::kShowCertName)
        (text += signerName) += u'\n';
    if (appearance.textFlags & F::kShowDistName)
        (text += distinguishedName) += u'\n';
    if ((appearance.textFlags & F::kShowReason) && !appearance.reason.empty())
        (text += appearance.reason) += u'\n';
    if ((appearance.textFlags & F::kShowLocation) && !appearance.location.empty())
        (text += appearance.location) += u'\n';
    // The combined flag is written back into the appearance's own flags, which is why the
    // appearance is taken by non-const reference.
    if (appearance.textFlags & F::kShowDateTime)
        appearance.textFlags |= F::kShowDate | F::kShowTime;
    const bool date = appearance.textFlags & F::kShowDate;
    const bool time = appearance.textFlags & F::kShowTime;
    if (date || time) {
        const std::u16string both = detailDateTime(now);
        // The date alone is the first ten characters (YYYY.MM.DD). The time alone starts at index
        // 11, just past the line feed at index 10.
        if (date && time)
            text += both;
        else if (date)
            text += both.substr(0, 10);
        else
            text += both.size() > 11 ? both.substr(11) : std::u16string();
        text += u'\n';
    }
    return text;
}

void TextFormatter::setWidth(int points) {
    if (points <= 0)
        VK_THROW("invalid width");
    m_width = points;
}

bool TextFormatter::fits(std::u16string_view text) {
    // Widths in 1/1000 em times the font size, against the width in thousandths of a point:
    // exact integer arithmetic, as a viewer adds up /Widths.
    int64_t sum = 0;
    for (char16_t c : text)
        sum += m_font.charWidth(c);
    // Example: two glyphs of 500 units at 8 points give 1000 * 8 = 8000, which fits a 100-point
    // width (100000). The test is strict, so text exactly as wide as the width does not fit.
    return sum * m_fontSize < static_cast<int64_t>(m_width) * 1000;
}

void TextFormatter::writeLine(std::string& out, std::u16string_view line) {
    out += " (";
    out += m_font.encode(line);
    out += ") Tj T*";
}

std::string TextFormatter::formatText(std::u16string_view text) {
    // m_width starts at 0, so setWidth must have been called first.
    if (m_width <= 0)
        VK_THROW("invalid width");
    std::string out;
    std::u16string line;
    size_t pos = 0;
    for (;;) {
        const std::u16string_view word = nextWord(text, pos);
        if (word.empty()) {
            if (!line.empty())
                writeLine(out, line);
            return out;
        }
        if (word == u"\n") {
            // A line feed with nothing pending emits a bare T*, so consecutive line feeds give
            // blank lines.
            if (line.empty()) {
                out += " T*";
            } else {
                writeLine(out, line);
                line.clear();
            }
            continue;
        }
        std::u16string candidate =
            line.empty() ? std::u16string(word) : line + u" " + std::u16string(word);
        if (fits(candidate)) {
            line = std::move(candidate);
            continue;
        }
        std::u16string rest;
        // A word wider than the whole width is joined to the pending line, and the combined text
        // is broken between characters, so the pending line is filled before the word spills over.
        // A word that fits on its own instead starts a fresh line.
        if (!fits(word)) {
            rest = line + u" " + std::u16string(word);
        } else {
            if (!line.empty())
                writeLine(out, line);
            rest = std::u16string(word);
        }
        // Break the rest between characters: each line takes as many as fit (at least one).
        for (;;) {
            if (fits(rest)) {
                line = std::move(rest);
                break;
            }
            // Adds widths until the running total reaches the width; the first i - 1 characters
            // are then strictly narrower than it. Example: widths of 600 at 10 points against a
            // 10-point width (10000) reach 12000 at the second character, so one character is
            // taken. Taking at least one keeps the loop moving when a single glyph is wider than
            // the width.
            int64_t sum = 0;
            size_t i = 1;
            for (; i <= rest.size(); ++i) {
                sum += m_font.charWidth(rest[i - 1]);
                if (sum * m_fontSize >= static_cast<int64_t>(m_width) * 1000)
                    break;
            }
            const size_t take = std::max<size_t>(1, i - 1);
            writeLine(out, std::u16string_view(rest).substr(0, take));
            rest.erase(0, take);
        }
    }
}

std::string textBlock(EmbeddedFont& font, int fontSize, int x, int topY, int wrapWidth,
                      std::u16string_view text) {
    TextFormatter formatter(font, fontSize);
    formatter.setWidth(wrapWidth);
    char head[96];
    // Td puts the text origin at (x, topY) and TL sets the leading to the font size. The leading
    // T* therefore puts the first baseline one font size below topY, and each line then ends with
    // its own T*.
    std::snprintf(head, sizeof head, "BT /SigFont %d Tf %d %d Td %d TL T* ", fontSize, x, topY,
                  fontSize);
    return head + std::string(" ") + formatter.formatText(text) + " ET\n";
}

} // namespace pdflib
