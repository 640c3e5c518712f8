/*
 * Turns a password typed as UTF-8 into the byte strings the security handler should try. Revisions
 * 5 and 6 run it through SASLprep (the stringprep library) and keep at most 127 bytes; older
 * revisions map each code point to one PDFDocEncoding byte. preparePassword lists the prepared
 * form first and the raw text after it when the two differ or preparation fails, and it reports
 * why preparation failed.
 */
#include "pdflib/security/pdfpassword.h"

#include <stringprep.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pdflib {

namespace {

// The longest password revisions 5 and 6 use, in bytes.
constexpr size_t kMaxAes256Password = 127;

// The characters PDFDocEncoding places where Latin-1 has control characters (and the euro
// sign at 0xA0).
struct DocEncodingExtra {
    char32_t codePoint;
    uint8_t byte;
};
// Only code points above 0xFF are looked up here, by linear search; anything at or below 0xFF is
// already its own byte.
constexpr DocEncodingExtra kDocEncodingExtras[] = {
    {0x02D8, 0x18}, {0x02C7, 0x19}, {0x02C6, 0x1A}, {0x02D9, 0x1B}, {0x02DD, 0x1C}, {0x02DB, 0x1D},
    {0x02DA, 0x1E}, {0x02DC, 0x1F}, {0x2022, 0x80}, {0x2020, 0x81}, {0x2021, 0x82}, {0x2026, 0x83},
    {0x2014, 0x84}, {0x2013, 0x85}, {0x0192, 0x86}, {0x2044, 0x87}, {0x2039, 0x88}, {0x203A, 0x89},
    {0x2212, 0x8A}, {0x2030, 0x8B}, {0x201E, 0x8C}, {0x201C, 0x8D}, {0x201D, 0x8E}, {0x2018, 0x8F},
    {0x2019, 0x90}, {0x201A, 0x91}, {0x2122, 0x92}, {0xFB01, 0x93}, {0xFB02, 0x94}, {0x0141, 0x95},
    {0x0152, 0x96}, {0x0160, 0x97}, {0x0178, 0x98}, {0x017D, 0x99}, {0x0131, 0x9A}, {0x0142, 0x9B},
    {0x0153, 0x9C}, {0x0161, 0x9D}, {0x017E, 0x9E}, {0x20AC, 0xA0},
};

// The next code point of UTF-8 text; false at malformed or overlong sequences, surrogates
// and values past U+10FFFF.
bool nextCodePoint(std::string_view text, size_t& at, char32_t& out) {
    // The caller keeps at below text.size(), so reading the lead byte is in range.
    const auto lead = static_cast<uint8_t>(text[at]);
    size_t extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        ++at;
        return true;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return false;
    }
    // The continuation bytes must all lie before the end: with a two-byte lead as the last byte,
    // size - at is 1, which is not more than extra (1), so the sequence is refused.
    if (text.size() - at <= extra)
        return false;
    for (size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<uint8_t>(text[at + k]);
        if ((c & 0xC0) != 0x80)
            return false;
        value = value << 6 | (c & 0x3F);
    }
    // Rejects overlong forms by the smallest value each length may encode: C0 80 decodes to 0,
    // below 0x80, and fails.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    out = value;
    at += extra + 1;
    return true;
}

bool isUtf8(std::string_view text) {
    char32_t c = 0;
    for (size_t at = 0; at < text.size();)
        if (!nextCodePoint(text, at, c))
            return false;
    return true;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

bool passwordToPdfDocEncoding(std::string_view utf8, std::string& bytes) {
    bytes.clear();
    char32_t c = 0;
    for (size_t at = 0; at < utf8.size();) {
        if (!nextCodePoint(utf8, at, c))
            return false;
        // Here the code point becomes the byte of the same value, so Latin-1 text keeps its
        // ordinary byte values.
        if (c <= 0xFF) {
            bytes.push_back(static_cast<char>(c));
            continue;
        }
        const auto* extra =
            std::find_if(std::begin(kDocEncodingExtras), std::end(kDocEncodingExtras),
                         [c](const DocEncodingExtra& e) { return e.codePoint == c; });
        if (extra == std::end(kDocEncodingExtras))
            return false;
        bytes.push_back(static_cast<char>(extra->byte));
    }
    return true;
}

bool passwordSaslPrep(std::string_view utf8, std::string& prepared, std::string& problem) {
    prepared.clear();
    if (!isUtf8(utf8)) {
        problem = "the password is not UTF-8 text";
        return false;
    }
    const std::string input(utf8); // the library wants a terminated string
    char* raw = nullptr;
    // Unassigned code points are allowed, as for a query: the password is checked, not stored.
    const int rc = stringprep_profile(input.c_str(), &raw, "SASLprep", Stringprep_profile_flags(0));
    std::unique_ptr<char, FreeDeleter> out(raw);
    if (rc != STRINGPREP_OK || out == nullptr) {
        problem =
            std::string("SASLprep refuses the password: ") + stringprep_strerror(Stringprep_rc(rc));
        return false;
    }
    // The limit counts bytes, not characters.
    const size_t length = std::min(std::strlen(out.get()), kMaxAes256Password);
    prepared.assign(out.get(), length);
    // Zeroes the library's output before the deleter frees it when the function returns.
    std::memset(out.get(), 0, std::strlen(out.get()));
    return true;
}

PreparedPassword preparePassword(int revision, std::string_view utf8) {
    PreparedPassword result;
    std::string prepared;
    bool ok = false;
    std::string raw(utf8);
    if (revision >= 5) {
        ok = passwordSaslPrep(utf8, prepared, result.problem);
        // The raw text is cut to the same 127-byte limit so that the comparison below matches the
        // prepared form for plain ASCII passwords: "abc" gives "abc" both ways and is tried once.
        if (raw.size() > kMaxAes256Password)
            raw.resize(kMaxAes256Password);
    } else {
        ok = passwordToPdfDocEncoding(utf8, prepared);
        if (!ok)
            result.problem = "the password has characters that documents encrypted with "
                             "revision " +
                             std::to_string(revision) +
                             " cannot hold (Latin-1 and PDFDocEncoding characters only)";
    }
    if (ok)
        result.candidates.push_back(prepared);
    // For revision 4, "é" (C3 A9 in UTF-8) prepares to the single byte E9 and differs from the raw
    // text, so both candidates are tried, prepared first. When preparation fails, only the raw
    // text is left.
    if (!ok || raw != prepared)
        result.candidates.push_back(raw);
    wipeSecret(prepared);
    wipeSecret(raw);
    return result;
}

} // namespace pdflib
