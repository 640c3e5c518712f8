/*
 * Turns the bytes of an InStream into Tok nodes on a TokStack and assembles one indirect object's
 * value from them. nextToken picks a reader from the first byte after white space and comments:
 * scalars are pushed directly, while every keyword, including "[", "]", "<<" and ">>", goes to an
 * OpCodes handler that builds compound values from the stack. parseObject stamps currentObjNum,
 * clears the stack and runs parseObjectBody up to a closing keyword. It then keeps only the bottom
 * token as the value and lists the references inside it.
 */
#include "pdflib/syntax/tokparser.h"

#include <climits>
#include <vector>

#include "base/ex.h"
#include "pdflib/syntax/opcode.h"

namespace pdflib {

namespace {

bool isHexDigit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Sign, then digits up to the first non-digit; clamped to the 32-bit range.
int32_t integerPart(const uint8_t* text, int32_t length) {
    int32_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < length && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps the int64 from overflowing on long digit runs and lets a
        // negative value reach INT_MIN exactly: "-2147483648" gives INT_MIN, while "99999999999"
        // stops at 2147483648 and is lowered to INT_MAX below. A fraction is ignored, so "3.7"
        // gives 3 and "-.5" gives 0.
        if (value > static_cast<int64_t>(INT_MAX) + 1)
            value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int32_t>(value);
}

const char* chars(const uint8_t* p) {
    return reinterpret_cast<const char*>(p);
}

} // namespace

void collectReferences(Tok* value, TokVector& out) {
    if (!value)
        return;
    // An explicit work list replaces recursion, so nesting depth adds no call frames; keys are
    // never visited, and the nodes added to out remain owned by the tree.
    std::vector<Tok*> pending{value};
    while (!pending.empty()) {
        Tok* node = pending.back();
        pending.pop_back();
        if (node->type == TokType::Reference) {
            out.add(node);
        } else if (node->type == TokType::Array) {
            // Pushed in reverse so that they come off in order.
            for (int i = node->itemCount() - 1; i >= 0; --i)
                if (Tok* item = node->getItem(i))
                    pending.push_back(item);
        } else if (node->type == TokType::Dictionary) {
            // Index 0 is the last entry in source order.
            for (int i = 0; i < node->itemCount(); ++i)
                if (Tok* item = node->getItem(i))
                    pending.push_back(item);
        }
    }
}

TokParser::TokParser() = default;

TokParser::~TokParser() = default;

void TokParser::init(OpCodes* keywordHandler, InStream* input, PdfObjects* objects) {
    m_keywordHandler = keywordHandler;
    m_input = input;
    m_objects = objects;
}

void TokParser::handleKeyword(TokPtr token) {
    OpCodes* handler = m_keywordHandler;
    if (!handler) {
        // Created on first use and kept for the parser's lifetime, so a parser initialised with a
        // null handler still builds compound values.
        if (!m_defaultHandler)
            m_defaultHandler = std::make_unique<OpCodes>();
        handler = m_defaultHandler.get();
    }
    handler->onKeyword(*this, std::move(token), currentObjNum);
}

int TokParser::nextToken() {
    if (!m_input)
        return 0;
    InStream& in = *m_input;
    // The loop repeats only after a comment; every other branch reads one token and returns 1,
    // even when nothing gets pushed (an unterminated string, a stray delimiter, or a null result
    // from the decryptor).
    for (;;) {
        if (in.atEnd())
            return 0;
        in.skipWhite();
        if (in.atEnd())
            return 0;
        const int c = in.data[in.pos];
        switch (c) {
        case '%':
            in.skipComment();
            continue;
        case '(':
            readString();
            return 1;
        case '<': {
            const int next = in.peekNextNonSpace();
            // A hex digit or '>' as the next non-space byte means a hex string such as "<4A>" or
            // "<>"; anything else goes to readKeyword, which takes "<<" when doubled.
            if (isHexDigit(next) || next == '>')
                readString();
            else
                readKeyword();
            return 1;
        }
        case '+':
        case '-':
        case '.':
            readNumber();
            return 1;
        case '/':
            readName();
            return 1;
        case 't':
        case 'f': {
            const bool isTrue = c == 't';
            const int32_t start = in.pos;
            // On a match the position has moved past the word, which gives the token length; other
            // words starting with t or f, such as the operator "f", are read as keywords.
            if (in.matchKeyword(isTrue ? "true" : "false")) {
                auto t = Tok::makeView(TokType::Boolean, chars(in.data + start), in.pos - start,
                                       currentObjNum);
                t->intValue = isTrue ? 1 : 0;
                m_stack.push(std::move(t));
            } else {
                readKeyword();
            }
            return 1;
        }
        case 'n': {
            const int32_t start = in.pos;
            if (in.matchKeyword("null"))
                m_stack.push(
                    Tok::makeView(TokType::Null, chars(in.data + start), 4, currentObjNum));
            else
                readKeyword();
            return 1;
        }
        default:
            if (isDigit(c))
                readNumber();
            else
                readKeyword();
            return 1;
        }
    }
}

void TokParser::readString() {
    InStream& in = *m_input;
    const int32_t start = in.pos;
    bool closed = false;
    // A backslash skips the byte after it, so an escaped parenthesis leaves the depth alone, while
    // bare parentheses nest: "(a(b)c)" closes only at the last ')'.
    if (in.data[in.pos] == '(') {
        int depth = 1;
        ++in.pos;
        while (in.pos < in.length) {
            const uint8_t c = in.data[in.pos++];
            if (c == '\\') {
                ++in.pos;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                closed = true;
                break;
            }
        }
    } else {
        ++in.pos;
        while (in.pos < in.length)
            if (in.data[in.pos++] == '>') {
                closed = true;
                break;
            }
    }
    if (!closed) {
        in.pos = in.length; // an unterminated string takes the rest of the input
        return;
    }
    const char* text = chars(in.data + start);
    const int length = in.pos - start;
    // The decryptor gets the source form with its delimiters; a null result pushes nothing.
    if (stringDecryptor) {
        m_stack.push(stringDecryptor->decryptString(text, length, currentObjNum));
        return;
    }
    m_stack.push(Tok::makeView(TokType::String, text, length, currentObjNum));
}

void TokParser::readNumber() {
    InStream& in = *m_input;
    const int32_t start = in.pos;
    if (in.data[in.pos] == '+' || in.data[in.pos] == '-')
        ++in.pos;
    int dots = 0;
    while (in.pos < in.length && (isDigit(in.data[in.pos]) || in.data[in.pos] == '.')) {
        if (in.data[in.pos] == '.')
            ++dots;
        ++in.pos;
    }
    // A lone sign such as "-" still becomes a Number with intValue 0, while "1.2.3" raises Ex.
    if (dots > 1)
        VK_THROW("invalid number - too many decimal points");
    auto t = Tok::makeView(TokType::Number, chars(in.data + start), in.pos - start, currentObjNum);
    t->isReal = dots == 1;
    t->intValue = integerPart(in.data + start, in.pos - start);
    m_stack.push(std::move(t));
}

void TokParser::readName() {
    InStream& in = *m_input;
    // The text keeps its leading '/', so "/Type" has length 5 and a lone "/" has length 1.
    const int32_t start = in.pos++;
    while (in.pos < in.length && !InStream::isDelimiter(in.data[in.pos]))
        ++in.pos;
    m_stack.push(
        Tok::makeView(TokType::Name, chars(in.data + start), in.pos - start, currentObjNum));
}

void TokParser::readKeyword() {
    InStream& in = *m_input;
    const int32_t start = in.pos;
    const int c = in.data[in.pos];
    const int next = in.peek(1);
    if (c == '[' || c == ']') {
        in.pos += 1;
    } else if ((c == '<' && next == '<') || (c == '>' && next == '>')) {
        in.pos += 2;
    } else {
        while (in.pos < in.length && !InStream::isDelimiter(in.data[in.pos]))
            ++in.pos;
        if (in.pos == start) {
            ++in.pos; // a stray delimiter: skip it
            return;
        }
    }
    handleKeyword(
        Tok::makeView(TokType::Keyword, chars(in.data + start), in.pos - start, currentObjNum));
}

int TokParser::expect(TokType type, const char* message) {
    const int read = nextToken();
    const Tok* top = m_stack.top();
    if (read && top && top->type == type)
        return 1;
    if (message)
        VK_THROW(message);
    return 0;
}

TokPtr TokParser::parseUntilDictionary() {
    m_stack.clear();
    while (nextToken()) {
        const Tok* top = m_stack.top();
        // A Dictionary on top with no "<<" left open is a complete top-level dictionary; anything
        // still below it is destroyed by the clear.
        if (top && top->type == TokType::Dictionary && m_stack.openDictionaries() == 0) {
            TokPtr dict = m_stack.pop();
            m_stack.clear();
            return dict;
        }
    }
    return nullptr;
}

bool TokParser::parseObjectBody() {
    streamKeyword.reset();
    while (nextToken()) {
        const Tok* top = m_stack.top();
        if (!top || top->type != TokType::Keyword)
            continue;
        if (top->equals(TokType::Keyword, "endobj") || top->equals(TokType::Keyword, "startxref") ||
            top->equals(TokType::Keyword, "obj")) {
            m_stack.drop();
            return true;
        }
        if (top->equals(TokType::Keyword, "stream")) {
            streamKeyword = m_stack.pop();
            return true;
        }
    }
    return false;
}

ParsedObject TokParser::parseObject(int objNum) {
    ParsedObject result;
    currentObjNum = objNum;
    m_stack.clear();
    bool closed = false;
    try {
        closed = parseObjectBody();
    } catch (...) {
        m_stack.clear();
        throw;
    }
    // Example: "<< /A 1" with the input ending leaves "<<", /A and 1 with one open marker, so
    // cutShort is set and the value becomes the "<<" keyword; "5 endobj" leaves only 5 and is not
    // cut short.
    result.cutShort = m_stack.openDictionaries() > 0 || (!closed && m_stack.count() > 1);
    result.streamKeyword = std::move(streamKeyword);
    // On empty input pop yields nullptr, so value is null.
    while (m_stack.count() > 1)
        m_stack.drop();
    result.value = m_stack.pop();
    m_stack.clear();
    if (result.value) {
        // The list is kept only when a reference was found, so references stays null otherwise.
        auto refs = std::make_unique<TokVector>(kTokVectorInitialCapacity);
        collectReferences(result.value.get(), *refs);
        if (!refs->empty())
            result.references = std::move(refs);
    }
    return result;
}

} // namespace pdflib
