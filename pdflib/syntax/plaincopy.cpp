/*
 * Copies one plain PDF value from bytes to text in two passes over the reused m_items and m_open.
 * tokenize turns the bytes into a flat item list in document order: each array or dictionary
 * becomes a head item, its children and a Close item. m_open serves as the stack of open
 * containers and their child counts. Two numbers followed by R fold into one Ref holding the
 * renumbered target. emit replays the list, copying token text from the same bytes and adding
 * spacing and line breaks; copy calls emit only after tokenize succeeds, so out is untouched on
 * failure.
 */
#include "pdflib/syntax/plaincopy.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstring>

namespace pdflib {

namespace {

// Byte classes, as the tokenizer sees them: white space is skipped between tokens, and white
// space or ( ) / < > [ ] ends a name or a keyword.
constexpr uint8_t kWhite = 1;
constexpr uint8_t kDelimiter = 2;
constexpr uint8_t kDigit = 4;
constexpr uint8_t kHex = 8;

// White space also gets kDelimiter, so one test stops a name or keyword at white space or
// punctuation; decimal digits also count as hex.
constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> t{};
    for (const char c : {' ', '\t', '\r', '\n'})
        t[static_cast<uint8_t>(c)] = kWhite | kDelimiter;
    for (const char c : {'(', ')', '/', '<', '>', '[', ']'})
        t[static_cast<uint8_t>(c)] = kDelimiter;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<size_t>(c)] = kDigit | kHex;
    for (int c = 'a'; c <= 'f'; ++c)
        t[static_cast<size_t>(c)] = kHex;
    for (int c = 'A'; c <= 'F'; ++c)
        t[static_cast<size_t>(c)] = kHex;
    return t;
}

constexpr std::array<uint8_t, 256> kClasses = makeClasses();

bool is(uint8_t c, uint8_t cls) {
    return (kClasses[c] & cls) != 0;
}

// Sign, then digits up to the first non-digit, clamped to the 32-bit range (as the parser
// reads the object number of a reference).
int64_t integerPart(const uint8_t* text, size_t length) {
    // Clamping at INT_MAX + 1 inside the loop stops long digit runs from overflowing and lets a
    // negative result reach INT_MIN. A fraction is ignored: 12.5 gives 12, and 99999999999 gives
    // 2147483647.
    size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < length && is(text[i], kDigit); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT_MAX) + 1)
            value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    return value > INT_MAX ? INT_MAX : value;
}

// Only the word's own bytes are compared; what follows starts the next token, so nullx reads as
// null and then the keyword x, which fails.
bool startsWith(const uint8_t* p, size_t left, const char* word, size_t length) {
    return left >= length && std::memcmp(p, word, length) == 0;
}

} // namespace

bool PlainCopy::tokenize(std::string_view bytes, End end, Renumbering renumbering) {
    m_items.clear();
    m_open.clear();
    if (bytes.size() > UINT32_MAX)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t pos = 0;
    int topValues = 0;
    // One more value at the current level.
    auto counted = [&]() {
        // At top level a third value fails at once. Only the two numbers just before an R fold
        // into one value, so three values can never end as a single value.
        if (m_open.empty())
            return ++topValues <= 2; // two numbers may still become one reference
        ++m_open.back().count;
        return true;
    };
    auto push = [&](Kind kind, size_t start, size_t length, int32_t value = 0) {
        m_items.push_back(
            {kind, static_cast<uint32_t>(start), static_cast<uint32_t>(length), value});
        return counted();
    };
    // The container is counted in its parent before its head is appended, and m_open keeps the
    // head's index for closeContainer.
    auto openContainer = [&](Kind kind) {
        if (m_open.size() >= static_cast<size_t>(kMaxPlainDepth) || !counted())
            return false;
        m_open.push_back({static_cast<uint32_t>(m_items.size()), 0});
        m_items.push_back({kind, 0, 0, 0});
        return true;
    };
    // Fails when nothing is open or the innermost container is the other kind, so [ >> is
    // rejected.
    auto closeContainer = [&](Kind kind) {
        if (m_open.empty())
            return false;
        const Open open = m_open.back();
        Item& head = m_items[open.item];
        if (head.kind != kind)
            return false;
        // A dictionary needs an even child count and a name at every even position. The walk steps
        // over a nested container by jumping past its Close, whose index the nested head holds in
        // start. Every child is closed by now, so that index is set.
        if (kind == Kind::Dict) {
            if (open.count % 2 != 0)
                return false;
            // Every key is a name (children closed already hold their Close index in start).
            size_t i = open.item + 1;
            for (int32_t child = 0; child < open.count; ++child) {
                const Item& item = m_items[i];
                if (child % 2 == 0 && item.kind != Kind::Name)
                    return false;
                i = (item.kind == Kind::Array || item.kind == Kind::Dict) ? item.start + 1 : i + 1;
            }
        }
        // From here value is the child count and start is the Close index.
        head.value = open.count;
        head.start = static_cast<uint32_t>(m_items.size());
        m_items.push_back({Kind::Close, 0, 0, 0});
        m_open.pop_back();
        return true;
    };

    for (;;) {
        while (pos < n) {
            if (is(p[pos], kWhite)) {
                ++pos;
            } else if (p[pos] == '%') {
                while (pos < n && p[pos] != '\r' && p[pos] != '\n')
                    ++pos;
            } else {
                break;
            }
        }
        // Running out of bytes succeeds only for End::Input, with nothing open and exactly one
        // top-level value.
        if (pos >= n)
            return end == End::Input && m_open.empty() && topValues == 1;
        const uint8_t c = p[pos];
        const size_t start = pos;
        bool ok = true;
        switch (c) {
        // The string ends at the parenthesis that balances the opening one; a backslash skips the
        // next byte, so an escaped parenthesis is not counted. The token is kept whole, delimiters
        // and escapes included.
        case '(': {
            int depth = 1;
            ++pos;
            bool closed = false;
            while (pos < n) {
                const uint8_t s = p[pos++];
                if (s == '\\') {
                    ++pos;
                } else if (s == '(') {
                    ++depth;
                } else if (s == ')' && --depth == 0) {
                    closed = true;
                    break;
                }
            }
            ok = closed && push(Kind::String, start, pos - start);
            break;
        }
        // After '<' and any white space, a hex digit or '>' means a hex string, read to the first
        // '>' without checking its content, so < > is an empty string. << with no gap opens a
        // dictionary; anything else fails.
        case '<': {
            size_t next = pos + 1;
            while (next < n && is(p[next], kWhite))
                ++next;
            if (next < n && (is(p[next], kHex) || p[next] == '>')) {
                ++pos;
                bool closed = false;
                while (pos < n)
                    if (p[pos++] == '>') {
                        closed = true;
                        break;
                    }
                ok = closed && push(Kind::String, start, pos - start);
            } else if (pos + 1 < n && p[pos + 1] == '<') {
                pos += 2;
                ok = openContainer(Kind::Dict);
            } else {
                ok = false;
            }
            break;
        }
        case '>':
            ok = pos + 1 < n && p[pos + 1] == '>' && closeContainer(Kind::Dict);
            pos += 2;
            break;
        case '[':
            ++pos;
            ok = openContainer(Kind::Array);
            break;
        case ']':
            ++pos;
            ok = closeContainer(Kind::Array);
            break;
        case '/':
            ++pos;
            while (pos < n && !is(p[pos], kDelimiter))
                ++pos;
            ok = push(Kind::Name, start, pos - start);
            break;
        case '+':
        case '-':
        case '.':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        // An optional sign, then digits and at most one point, with at least one digit: -.5
        // passes, while . and 1.2.3 fail. The first other byte starts the next token.
        case '9': {
            if (c == '+' || c == '-')
                ++pos;
            int dots = 0;
            int digits = 0;
            for (; pos < n && (is(p[pos], kDigit) || p[pos] == '.'); ++pos)
                (p[pos] == '.' ? dots : digits) += 1;
            ok = dots <= 1 && digits > 0 && push(Kind::Number, start, pos - start);
            break;
        }
        case 't':
            ok = startsWith(p + pos, n - pos, "true", 4) && push(Kind::True, start, 4);
            pos += 4;
            break;
        case 'f':
            ok = startsWith(p + pos, n - pos, "false", 5) && push(Kind::False, start, 5);
            pos += 5;
            break;
        case 'n':
            ok = startsWith(p + pos, n - pos, "null", 4) && push(Kind::Null, start, 4);
            pos += 4;
            break;
        default: {
            while (pos < n && !is(p[pos], kDelimiter))
                ++pos;
            const std::string_view word(bytes.data() + start, pos - start);
            if (word == "R") {
                // The two values before it are numbers: a reference.
                const size_t count = m_items.size();
                // The numbers must be the last two items, so [1] 2 R fails because the Close item
                // sits between them.
                if (count < 2 || m_items[count - 1].kind != Kind::Number ||
                    m_items[count - 2].kind != Kind::Number)
                    return false;
                const Item& number = m_items[count - 2];
                // Only the object number is looked up, and the generation is dropped with its
                // item. A target of 0 or less, or past the map, leaves mapped at 0, which emit
                // writes as null.
                const int64_t target = integerPart(p + number.start, number.length);
                int32_t mapped = 0;
                if (target > 0 && static_cast<uint64_t>(target) < renumbering.size)
                    mapped = renumbering.map[target];
                // The level's count drops by two before the Ref is pushed, so 1 0 R at top level
                // leaves topValues at 1.
                m_items.resize(count - 2);
                if (m_open.empty())
                    topValues -= 2;
                else
                    m_open.back().count -= 2;
                ok = push(Kind::Ref, 0, 0, mapped);
            } else if (word == "endobj") {
                // endobj ends the scan at once and needs the same conditions as the end of input,
                // but for End::Endobj.
                return end == End::Endobj && m_open.empty() && topValues == 1;
            } else {
                ok = false;
            }
            break;
        }
        }
        if (!ok)
            return false;
    }
}

// Numbers, names, keywords and references get a trailing space, strings none. Frames mirror the
// open containers so each child can choose its line break. Example: << /A 1 /B 2 >> becomes <<\n/A
// 1 \n/B 2 \n>>\n, while <</A 1>> becomes <</A 1 >>\n.
void PlainCopy::emit(std::string_view bytes, std::string& out) const {
    struct Frame {
        Kind kind;
        int32_t count;
        int32_t index;
    };
    std::vector<Frame> frames;
    // Frames never outnumber the levels tokenize opened, so m_open's capacity avoids regrowth.
    frames.reserve(m_open.capacity());
    auto afterChild = [&](Kind child) {
        if (frames.empty())
            return;
        Frame& f = frames.back();
        ++f.index;
        // Arrays break the line after every eighth child. Dictionaries with more than one entry
        // break after each value (an even index), unless the value was a dictionary, whose >>
        // already ended the line.
        if (f.kind == Kind::Array) {
            if (f.index % 8 == 0)
                out += '\n';
        } else if (f.index % 2 == 0 && f.count / 2 > 1 && child != Kind::Dict) {
            out += '\n';
        }
    };
    for (const Item& item : m_items) {
        switch (item.kind) {
        case Kind::Number:
        case Kind::Name:
            out.append(bytes.data() + item.start, item.length);
            out += ' ';
            break;
        case Kind::String:
            out.append(bytes.data() + item.start, item.length);
            break;
        case Kind::True:
            out += "true ";
            break;
        case Kind::False:
            out += "false ";
            break;
        case Kind::Null:
            out += "null ";
            break;
        case Kind::Ref:
            if (item.value > 0) {
                char digits[16];
                const auto r = std::to_chars(digits, digits + sizeof digits, item.value);
                out.append(digits, r.ptr);
                out += " 0 R ";
            } else {
                out += "null ";
            }
            break;
        // More than seven children start on a new line. continue skips afterChild here, and the
        // matching Close counts the container as one child of its parent.
        case Kind::Array:
            out += '[';
            if (item.value > 7)
                out += '\n';
            frames.push_back({Kind::Array, item.value, 0});
            continue;
        case Kind::Dict:
            out += "<<";
            if (item.value / 2 > 1)
                out += '\n';
            frames.push_back({Kind::Dict, item.value, 0});
            continue;
        // An array of eight or more children ends its line after ], and a dictionary always does.
        case Kind::Close: {
            const Frame f = frames.back();
            frames.pop_back();
            if (f.kind == Kind::Array) {
                out += ']';
                if (f.count >= 8)
                    out += '\n';
            } else {
                out += ">>\n";
            }
            afterChild(f.kind);
            continue;
        }
        }
        afterChild(item.kind);
    }
}

bool PlainCopy::copy(std::string_view bytes, End end, Renumbering renumbering, std::string& out) {
    if (!tokenize(bytes, end, renumbering))
        return false;
    emit(bytes, out);
    return true;
}

void renumberReferences(const TokVector& references, PlainCopy::Renumbering renumbering) {
    for (Tok* ref : references) {
        if (!ref || ref->type != TokType::Reference)
            continue;
        const int target = ref->intValue;
        const int32_t mapped = target > 0 && static_cast<size_t>(target) < renumbering.size
                                   ? renumbering.map[static_cast<size_t>(target)]
                                   : 0;
        if (mapped) {
            ref->priorObjNum = target;
            ref->intValue = mapped;
        } else {
            ref->type = TokType::Null;
            ref->intValue = 0;
        }
    }
}

} // namespace pdflib
