/*
 * Implements InStream's byte classes, searches and line stepping over a borrowed buffer. Each
 * search moves pos and reports whether it found a match. On a miss, pos is left at a defined
 * place: past the window for findForward, unchanged for findBackward, and 0 for skipBackLine.
 */
#include "pdflib/syntax/instream.h"

#include <cstring>

namespace pdflib {

bool InStream::isDelimiter(int c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '(':
    case ')':
    case '/':
    case '<':
    case '>':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

int InStream::peekNextNonSpace() const {
    // The scan starts at pos + 1, so the current byte is never returned. The i >= 0 test guards
    // against a negative pos.
    for (int64_t i = static_cast<int64_t>(pos) + 1; i < length; ++i)
        if (i >= 0 && !isWhite(data[i]))
            return data[i];
    return -1;
}

void InStream::skipComment() {
    while (pos < length && data[pos] != '\r' && data[pos] != '\n')
        ++pos;
}

int InStream::matchKeyword(std::string_view word) {
    skipWhite();
    // skipWhite has already moved pos, so when there is no match pos stays just after the skipped
    // white space.
    if (pos < 0 || word.size() > static_cast<size_t>(length - pos))
        return 0;
    if (std::memcmp(data + pos, word.data(), word.size()) != 0)
        return 0;
    pos += static_cast<int32_t>(word.size());
    return 1;
}

int InStream::findForward(std::string_view text, int32_t window) {
    if (pos < 0)
        pos = 0;
    int32_t end = length;
    // Example: pos 10, window 1024 and length 5000 give end 1034. When pos + window reaches
    // length, the search runs to the end of the data.
    if (window > 0 && static_cast<int64_t>(pos) + window < length)
        end = pos + window;
    if (pos > end) {
        pos = end;
        return 0;
    }
    // An empty text matches at once and leaves pos where it is.
    const void* hit =
        text.empty() ? data + pos
                     : memmem(data + pos, static_cast<size_t>(end - pos), text.data(), text.size());
    if (!hit) {
        pos = end;
        return 0;
    }
    pos = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - data) +
          static_cast<int32_t>(text.size());
    return 1;
}

bool InStream::findBackward(std::string_view text) {
    const int64_t n = static_cast<int64_t>(text.size());
    if (n == 0 || n > length)
        return false;
    // The first candidate start is pos - n, so a match must end at or before pos. Example: pos 20
    // with "%%EOF" tries starts 15, 14 and so on down to 0.
    int64_t start = static_cast<int64_t>(pos > length ? length : pos) - n;
    for (; start >= 0; --start)
        if (data[start] == static_cast<uint8_t>(text[0]) &&
            std::memcmp(data + start, text.data(), static_cast<size_t>(n)) == 0) {
            pos = static_cast<int32_t>(start + n);
            return true;
        }
    return false;
}

bool InStream::findBackwardFrom(int32_t offset, std::string_view text) {
    pos = offset < length ? offset : length;
    return findBackward(text);
}

bool InStream::findLastEOF() {
    pos = length;
    return findBackward("%%EOF");
}

bool InStream::skipToHeader() {
    pos = 0;
    if (!findForward("%PDF-", 1024))
        return false;
    // pos is just past "%PDF-", so pos - 5 is its "%". data and length are shifted so that later
    // offsets count from the header rather than from any bytes before it.
    const int32_t start = pos - 5;
    data += start;
    length -= start;
    pos = 0;
    return true;
}

int32_t InStream::skipBackLine() {
    int64_t p = pos;
    if (p >= length)
        p = static_cast<int64_t>(length) - 1;
    // Trailing white space is skipped first, so a line break just before pos is not taken as the
    // break being sought.
    while (p > 0 && isWhite(data[p]))
        --p;
    while (p > 0 && data[p] != '\n' && data[p] != '\r')
        --p;
    if (p <= 0) {
        pos = 0;
        return -1;
    }
    pos = static_cast<int32_t>(p);
    return pos;
}

} // namespace pdflib
