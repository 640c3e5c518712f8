/*
 * Finds the cross-reference section an incremental update chains to. findUpdateTarget looks for
 * the last "startxref" within the final 64 KiB and reads the offset after it. sectionAt then
 * classifies what stands at that offset: the "xref" keyword, or an "n g obj" header. When the tail
 * gives no usable section, the caller's fallback offset is classified instead, and found tells
 * whether either one succeeded.
 */
#include "pdflib/document/updatetarget.h"

#include <algorithm>
#include <string_view>

namespace pdflib {

namespace {

// How far from the end the last "startxref" is looked for (trailing junk included).
constexpr size_t kTailSearch = 64 * 1024;

bool isSpace(uint8_t c) {
    // A NUL byte counts as white space here.
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0;
}

size_t skipSpaces(std::span<const uint8_t> file, size_t p) {
    while (p < file.size() && isSpace(file[p]))
        ++p;
    return p;
}

// Digits at p (at most 18); false when there are none.
bool readNumber(std::span<const uint8_t> file, size_t& p, int64_t& value) {
    const size_t from = p;
    value = 0;
    // At most 18 digits keeps the value below 10^18, so it cannot overflow int64_t.
    while (p < file.size() && p - from < 18 && file[p] >= '0' && file[p] <= '9')
        value = value * 10 + (file[p++] - '0');
    return p > from;
}

enum class Kind { None, Table, Stream };

Kind sectionAt(std::span<const uint8_t> file, int64_t offset, int* objNum = nullptr) {
    // Offset 0 and offsets at or past the end of the file name no section.
    if (offset <= 0 || static_cast<uint64_t>(offset) >= file.size())
        return Kind::None;
    size_t p = skipSpaces(file, static_cast<size_t>(offset));
    // Near the end of the file the view holds fewer than 4 bytes, and the comparison then fails.
    const std::string_view rest(reinterpret_cast<const char*>(file.data()) + p,
                                std::min<size_t>(file.size() - p, 4));
    if (rest == "xref")
        return Kind::Table;
    int64_t number = 0;
    if (!readNumber(file, p, number))
        return Kind::None;
    const int64_t objectNumber = number;
    const size_t afterNumber = p;
    p = skipSpaces(file, p);
    // White space is required between the fields: "12 0 obj" is accepted, "120obj" or "12 0obj"
    // are not.
    if (p == afterNumber || !readNumber(file, p, number))
        return Kind::None;
    const size_t afterGeneration = p;
    p = skipSpaces(file, p);
    if (p == afterGeneration || file.size() - p < 3)
        return Kind::None;
    if (std::string_view(reinterpret_cast<const char*>(file.data()) + p, 3) != "obj")
        return Kind::None;
    // An object number outside 1 to 2^30-1 leaves *objNum as the caller set it.
    if (objNum && objectNumber > 0 && objectNumber < (1 << 30))
        *objNum = static_cast<int>(objectNumber);
    // Any "n g obj" header counts as a stream section; its dictionary is not looked at.
    return Kind::Stream;
}

} // namespace

UpdateTarget findUpdateTarget(std::span<const uint8_t> file, int64_t fallbackOffset) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    const size_t from = file.size() > kTailSearch ? file.size() - kTailSearch : 0;
    // rfind picks the last occurrence in the tail; 9 is the length of "startxref".
    const size_t found = text.substr(from).rfind("startxref");
    if (found != std::string_view::npos) {
        size_t p = skipSpaces(file, from + found + 9);
        int64_t offset = 0;
        int objNum = 0;
        if (readNumber(file, p, offset)) {
            const Kind kind = sectionAt(file, offset, &objNum);
            if (kind != Kind::None)
                return {offset, kind == Kind::Stream, true, objNum};
        }
    }
    int objNum = 0;
    const Kind kind = sectionAt(file, fallbackOffset, &objNum);
    // The fallback offset is returned even when nothing is found there; found is then false.
    return {fallbackOffset, kind == Kind::Stream, kind != Kind::None, objNum};
}

} // namespace pdflib
