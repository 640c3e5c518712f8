/*
 * Converts between UTF-16 program text, raw bytes and PDF string tokens kept in source form with
 * their delimiters. Writing picks the form: UTF-16BE hex behind an feff mark when any unit is 256
 * or above, else an escaped literal in the ANSI code page. Reading looks at the first byte and
 * sends the token to the literal decoder or the hex decoder. pdfStringToText adds UTF-16 decoding
 * on top of that when the data starts with the FE FF mark.
 */
#include "pdflib/syntax/pdfstring.h"

#include "base/hex.h"
#include <cstring>

#include "base/ex.h"
#include "platform/text.h"

namespace pdflib {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Takes the whole token, opening parenthesis included. A bare carriage return becomes a line feed
// and escapes resolve in one pass, so the token (a\)b) yields the bytes a ) b.
std::string literalToBytes(std::string_view source) {
    // Drop the delimiters.
    std::string_view body = source.substr(1);
    if (!body.empty() && body.back() == ')')
        body.remove_suffix(1);
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r') {
            out += '\n';
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last body byte is dropped.
        if (++i >= body.size())
            break;
        const char e = body[i];
        switch (e) {
        case '(':
        case ')':
        case '\\':
            out += e;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        default:
            // Up to three octal digits, the first already read; peeking before consuming leaves a
            // fourth digit as a plain byte. Example: \101 gives 65, and \777 gives 511, masked to
            // 255.
            if (e >= '0' && e <= '7') {
                int code = e - '0';
                for (int k = 0;
                     k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                    code = code * 8 + (body[++i] - '0');
                out += static_cast<char>(code & 0xFF);
            }
            // A backslash before a carriage return or any other character drops both.
            break;
        }
    }
    return out;
}

// Pairs hex digits between '<' and the first '>', skipping any other byte. An odd last digit
// becomes the high nibble of a final byte, so <414> gives 0x41 then 0x40.
std::string hexToBytes(std::string_view source) {
    if (source.empty() || source[0] != '<')
        VK_THROW("expecting '<' at start of string");
    const size_t end = source.find('>');
    if (end == std::string_view::npos)
        VK_THROW("could not find trailing '>' in string");
    std::string out;
    out.reserve(end / 2);
    int high = -1;
    for (size_t i = 1; i < end; ++i) {
        const int v = hexDigitValue(source[i]);
        if (v < 0)
            continue; // white space (and any other stray byte) between digits
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0)
        out += static_cast<char>(high * 16);
    return out;
}

} // namespace

// One unit of 256 or above forces the whole string into hex. Example: u"Ω" (0x03A9) gives
// <feff03a9>, while u"a(b" gives the literal (a\(b).
std::string textToPdfString(std::u16string_view text) {
    bool wide = false;
    for (char16_t u : text)
        if (u >= 256) {
            wide = true;
            break;
        }
    std::string out;
    if (wide) {
        out.reserve(6 + text.size() * 4);
        out += "<feff";
        for (char16_t u : text) {
            if (u == '\r' || u == '\n')
                continue;
            out += kHexDigits[(u >> 12) & 0xF];
            out += kHexDigits[(u >> 8) & 0xF];
            out += kHexDigits[(u >> 4) & 0xF];
            out += kHexDigits[u & 0xF];
        }
        out += '>';
        return out;
    }
    const std::string ansi = platform::utf16ToAnsi(text);
    out.reserve(ansi.size() + 2);
    out += '(';
    for (char c : ansi) {
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '(':
        case ')':
        case '\\':
            out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    out += ')';
    return out;
}

// One byte or none cannot hold both delimiters, and this check also keeps substr(1) in
// literalToBytes in range. Anything not opening with '(' goes to the hex reader.
std::string pdfStringToBytes(std::string_view source) {
    if (source.size() <= 1)
        return {};
    if (source[0] == '(')
        return literalToBytes(source);
    return hexToBytes(source);
}

std::u16string pdfStringToText(std::string_view source) {
    std::u16string out;
    // The feff mark must follow '<' directly, in either case. Units are built four digits at a
    // time with no byte string between; white space is skipped and a trailing group of fewer than
    // four digits is dropped.
    if (source.size() > 5 && source[0] == '<' && (source[1] == 'f' || source[1] == 'F') &&
        (source[2] == 'e' || source[2] == 'E') && (source[3] == 'f' || source[3] == 'F') &&
        (source[4] == 'f' || source[4] == 'F')) {
        unsigned unit = 0;
        int digits = 0;
        for (size_t i = 5; i < source.size() && source[i] != '>'; ++i) {
            const int v = hexDigitValue(source[i]);
            if (v < 0)
                continue;
            unit = unit * 16 + static_cast<unsigned>(v);
            if (++digits == 4) {
                out += static_cast<char16_t>(unit);
                unit = 0;
                digits = 0;
            }
        }
        return out;
    }
    const std::string bytes = pdfStringToBytes(source);
    // A literal, or hex whose mark comes after white space, can still carry FE FF in its bytes.
    // Pairs are then read big-endian and an odd last byte is ignored. Example: FE FF 00 41 gives
    // u"A".
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
        static_cast<uint8_t>(bytes[1]) == 0xFF) {
        out.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>((static_cast<uint8_t>(bytes[i]) << 8) |
                                         static_cast<uint8_t>(bytes[i + 1]));
        return out;
    }
    return platform::ansiToUtf16(bytes);
}

std::string bytesToHexString(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length * 2 + 2);
    out += '<';
    for (size_t i = 0; i < length; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0xF];
    }
    out += '>';
    return out;
}

} // namespace pdflib
