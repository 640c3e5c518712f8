// InStream: a read cursor over bytes it does not own (the file image, a decoded stream, a
// content stream). Every read is bounds-checked; offsets are 32-bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace pdflib {

class InStream {
public:
    InStream() = default;
    InStream(const uint8_t* data, int32_t length) : data(data), length(data ? length : 0) {}
    explicit InStream(std::string_view bytes)
        : data(reinterpret_cast<const uint8_t*>(bytes.data())),
          length(static_cast<int32_t>(bytes.size())) {}
    virtual ~InStream() = default;

    static bool isWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // White space and ( ) / < > [ ] end a keyword or a name.
    static bool isDelimiter(int c);

    bool atEnd() const { return pos >= length; }
    // The byte at pos + k, or -1 outside the data.
    int peek(int k = 0) const {
        const int64_t at = static_cast<int64_t>(pos) + k;
        return (at >= 0 && at < length) ? data[at] : -1;
    }
    // The first non-white byte after the current one (from pos + 1), or -1.
    int peekNextNonSpace() const;
    void skipWhite() {
        while (pos < length && isWhite(data[pos]))
            ++pos;
    }
    // Advance to the next carriage return or line feed.
    void skipComment();
    // Skip white space; when `word` follows, move past it and return 1, else 0.
    int matchKeyword(std::string_view word);
    // Search `text` in the next `window` bytes (0: to the end). Found: pos just past the
    // match, 1. Not found: pos past the window, 0.
    int findForward(std::string_view text, int32_t window = 0);
    // Search backward for a match ending at pos or earlier. Found: pos just past it.
    bool findBackward(std::string_view text);
    bool findBackwardFrom(int32_t offset, std::string_view text);
    // pos = length, then findBackward("%%EOF").
    bool findLastEOF();
    // Find "%PDF-" in the first 1024 bytes and re-base the stream so that offset 0 is its "%".
    bool skipToHeader();
    // Back over white space, then back through that line to the line break before it.
    // Returns the new offset, or -1 on reaching offset 0 (pos is then 0).
    int32_t skipBackLine();

    const uint8_t* data = nullptr;
    int32_t pos = 0;
    int32_t length = 0;
};

} // namespace pdflib
