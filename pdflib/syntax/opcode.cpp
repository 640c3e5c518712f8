/*
 * Implements OpCodes' keyword dispatch and the operations the base class performs itself. The
 * constructor fills a 256-entry table for one-byte keywords and a sorted array of two-byte codes;
 * longer words are found in kLongWords or compared by name. onKeyword stores the parser, token and
 * object number in members that the operations read, runs the operation, then pushes or discards
 * the keyword token. opReference, opEndArray and opEndDictionary fold stack items into one token
 * and push it back, checking nesting depth against kMaxNestingDepth. opBeginInlineImage moves the
 * parser's input past the image bytes.
 */
#include "pdflib/syntax/opcode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokstack.h"

namespace pdflib {

namespace {

// Packs the two bytes big-endian, so "B*" gives 0x422A. Numeric order of codes is then byte order
// of the words, and the twoChar table below is listed in that order so that lower_bound works on
// it.
constexpr uint16_t pairCode(const char* two) {
    return static_cast<uint16_t>((static_cast<uint8_t>(two[0]) << 8) |
                                 static_cast<uint8_t>(two[1]));
}

struct LongWord {
    const char* word;
    OpCodes::Operation operation;
};

const LongWord kLongWords[] = {
    {"endbfchar", &OpCodes::opEndBfChar}, {"endbfrange", &OpCodes::opEndBfRange},
    {"scn", &OpCodes::opSetFillColorN},   {"SCN", &OpCodes::opSetStrokeColorN},
    {"BMC", &OpCodes::opBeginMarked},     {"BDC", &OpCodes::opBeginMarkedProps},
    {"EMC", &OpCodes::opEndMarked},
};

// Returns the larger of depth and t's nesting depth; a null t leaves depth unchanged.
int deepest(int depth, const Tok* t) {
    return t && t->nestDepth() > depth ? t->nestDepth() : depth;
}

// The source span from the opening marker to the closing keyword (plus `extra` of its
// bytes), when both are views into the same input.
void setSpan(Tok& node, const Tok* open, const Tok* close, int extra) {
    // Only tokens viewing their text qualify, because the span is a pointer range from open's text
    // to close's. extra adds bytes of the closing keyword: callers pass 2 for ">>" and 0 for "]".
    if (!open || !close || open->ownsText() || close->ownsText() || !open->hasText() ||
        !close->hasText() || close->textLength() < extra)
        return;
    const char* start = open->textData();
    const char* end = close->textData() + extra;
    // An end before the start means the two views are not in order in one input, and the length
    // must fit in an int.
    if (end < start || end - start > INT32_MAX)
        return;
    node.setViewText(start, static_cast<int>(end - start));
}

} // namespace

OpCodes::OpCodes() {
    const struct {
        char c;
        Operation operation;
    } oneChar[] = {
        {'R', &OpCodes::opReference},     {'"', &OpCodes::opSetSpacingMoveShowText},
        {'\'', &OpCodes::opMoveShowText}, {'Q', &OpCodes::opRestoreState},
        {'q', &OpCodes::opSaveState},     {'c', &OpCodes::opCurveTo},
        {'v', &OpCodes::opCurveToV},      {'y', &OpCodes::opCurveToY},
        {'G', &OpCodes::opSetStrokeGray}, {'g', &OpCodes::opSetFillGray},
        {'f', &OpCodes::opFill},          {'F', &OpCodes::opFillObsolete},
        {'S', &OpCodes::opStroke},        {'s', &OpCodes::opCloseStroke},
        {'B', &OpCodes::opFillStroke},    {'b', &OpCodes::opCloseFillStroke},
        {'W', &OpCodes::opClip},          {'m', &OpCodes::opMoveTo},
        {'l', &OpCodes::opLineTo},        {'h', &OpCodes::opClosePath},
        {'n', &OpCodes::opEndPath},       {'w', &OpCodes::opLineWidth},
        {'J', &OpCodes::opLineCap},       {'j', &OpCodes::opLineJoin},
        {'M', &OpCodes::opMiterLimit},    {'d', &OpCodes::opDash},
        {'k', &OpCodes::opSetFillCmyk},   {'K', &OpCodes::opSetStrokeCmyk},
    };
    // Bytes without an entry stay null from m_oneChar's value initialization, so operationFor
    // returns nullptr for them.
    for (const auto& e : oneChar)
        m_oneChar[static_cast<uint8_t>(e.c)] = e.operation;
    // L, e, i, r and x have explicitly no entry.

    const struct {
        const char* word;
        Operation operation;
    } twoChar[] = {
        {"B*", &OpCodes::opFillStroke},
        {"BI", &OpCodes::opBeginInlineImage},
        {"BT", &OpCodes::opBeginText},
        {"BX", &OpCodes::opBeginCompat},
        {"CS", &OpCodes::opSetStrokeColorSpace},
        {"DP", &OpCodes::opMarkPointProps},
        {"Do", &OpCodes::opDoXObject},
        {"EI", &OpCodes::opEndInlineImage},
        {"ET", &OpCodes::opEndText},
        {"EX", &OpCodes::opEndCompat},
        {"ID", &OpCodes::opImageData},
        {"MP", &OpCodes::opMarkPoint},
        {"RG", &OpCodes::opSetStrokeRgb},
        {"SC", &OpCodes::opSetStrokeColor},
        {"T*", &OpCodes::opNextLine},
        {"TD", &OpCodes::opMoveTextSetLeading},
        {"TJ", &OpCodes::opShowTextArray},
        {"TL", &OpCodes::opTextState},
        {"Tc", &OpCodes::opTextState},
        {"Td", &OpCodes::opMoveText},
        {"Tf", &OpCodes::opTextState},
        {"Tj", &OpCodes::opShowText},
        {"Tm", &OpCodes::opSetTextMatrix},
        {"Tr", &OpCodes::opTextState},
        {"Ts", &OpCodes::opTextState},
        {"Tw", &OpCodes::opTextState},
        {"Tz", &OpCodes::opTextState},
        {"W*", &OpCodes::opClip},
        {"b*", &OpCodes::opCloseFillStroke},
        {"cm", &OpCodes::opConcatMatrix},
        {"cs", &OpCodes::opSetFillColorSpace},
        {"f*", &OpCodes::opFill},
        {"gs", &OpCodes::opSetGState},
        {"re", &OpCodes::opRectangle},
        {"rg", &OpCodes::opSetFillRgb},
        {"sc", &OpCodes::opSetFillColor},
        {"sh", &OpCodes::opShade},
    };
    // The count must equal m_twoChar's size, which bounds the copy loop below.
    static_assert(sizeof twoChar / sizeof twoChar[0] == 37);
    for (size_t i = 0; i < m_twoChar.size(); ++i)
        m_twoChar[i] = {pairCode(twoChar[i].word), twoChar[i].operation};
}

OpCodes::~OpCodes() = default;

TokStack& OpCodes::stack() const {
    return m_parser->stack();
}

OpCodes::Operation OpCodes::operationFor(std::string_view word) const {
    if (word == ">>")
        return &OpCodes::opEndDictionary;
    if (word == "]")
        return &OpCodes::opEndArray;
    if (word.size() == 1)
        return m_oneChar[static_cast<uint8_t>(word[0])];
    if (word.size() == 2) {
        const uint16_t code = pairCode(word.data());
        // Binary search over the sorted codes. Example: "Tf" packs to 0x5466 and lands on its
        // opTextState entry.
        auto it = std::lower_bound(m_twoChar.begin(), m_twoChar.end(), code,
                                   [](const TwoCharEntry& e, uint16_t c) { return e.code < c; });
        return (it != m_twoChar.end() && it->code == code) ? it->operation : nullptr;
    }
    for (const auto& e : kLongWords)
        if (word == e.word)
            return e.operation;
    if (word == "endobj")
        return &OpCodes::opEndObj;
    return nullptr;
}

void OpCodes::pushCurrentToken() {
    if (m_current)
        stack().push(std::move(m_current));
}

int OpCodes::onKeyword(TokParser& parser, TokPtr token, int objNum) {
    // The parser, token and objNum are stored before any operation runs, because operations reach
    // the stack through m_parser and read or replace m_current.
    m_parser = &parser;
    m_current = std::move(token);
    m_objNum = objNum;
    if (!m_current)
        return 1;
    if (askPassThrough && passThrough(*m_current)) {
        pushCurrentToken();
        return 1;
    }
    const std::string_view word = m_current->text();
    // Closers are consumed here. The operation pushes the built array or dictionary, and the
    // keyword itself is discarded whatever pushKeywords says.
    if (word == ">>" || word == "]") {
        const int result = word == ">>" ? opEndDictionary() : opEndArray();
        m_current.reset();
        return result;
    }
    // Longer words are matched here. For them only pushKeywords decides whether the keyword is
    // kept; pushCurrent is not consulted.
    if (word.size() > 2) {
        for (const auto& e : kLongWords)
            if (word == e.word) {
                const int result = (this->*e.operation)();
                if (pushKeywords)
                    pushCurrentToken();
                m_current.reset();
                return result;
            }
        // The endobj keyword is pushed even when pushKeywords is false.
        if (word == "endobj") {
            const int result = opEndObj();
            pushCurrentToken();
            return result;
        }
    }
    // Words longer than two bytes that reach this point have no operation, so they fall through
    // and are pushed as plain keywords.
    const Operation operation = word.size() <= 2 ? operationFor(word) : nullptr;
    if (operation) {
        // pushCurrent is reset before each table operation, so one operation's choice does not
        // carry over to the next keyword.
        pushCurrent = true;
        const int result = (this->*operation)();
        // If the operation replaced m_current, as opReference does, the replacement is what gets
        // pushed.
        if (pushKeywords && pushCurrent)
            pushCurrentToken();
        m_current.reset();
        return result;
    }
    if (pushKeywords)
        pushCurrentToken();
    m_current.reset();
    return 1;
}

int OpCodes::opReference() {
    TokStack& s = stack();
    // Expects the object number and the generation on top of the stack, as in "12 0 R". Both are
    // dropped and replaced by a reference to 12; a non-positive number gives null instead. Missing
    // or non-number operands leave the stack unchanged and also give null.
    const Tok* number = s.at(s.count() - 2);
    const Tok* generation = s.at(s.count() - 1);
    if (number && generation && number->type == TokType::Number &&
        generation->type == TokType::Number) {
        const int target = number->intValue;
        s.drop();
        s.drop();
        m_current = target > 0 ? Tok::makeRef(target, m_objNum) : Tok::makeNull(m_objNum);
    } else {
        m_current = Tok::makeNull(m_objNum);
    }
    return 1;
}

int OpCodes::opEndArray() {
    TokStack& s = stack();
    int marker = -1;
    // The search goes down from the top to the nearest "[" marker, so nested arrays close
    // innermost first.
    for (int i = s.count() - 1; i >= 0; --i)
        if (TokStack::isMarker(s.at(i), "[")) {
            marker = i;
            break;
        }
    if (marker < 0) {
        // With no opening marker, the whole stack is cleared before throwing.
        s.clear();
        VK_THROW_KIND(StrayArrayEnd, "Invalid array. Could not find start.");
    }
    // The entries above the marker become the elements, and the marker itself is popped next.
    std::vector<TokPtr> elements = s.popRange(marker + 1);
    TokPtr open = s.pop();
    auto array = Tok::makeArray(m_objNum);
    int depth = 0;
    for (auto& e : elements) {
        depth = deepest(depth, e.get());
        array->addItem(std::move(e));
    }
    // The array's depth is one more than its deepest element, so an array holding a depth-1 array
    // gets depth 2. Going beyond kMaxNestingDepth throws.
    if (depth + 1 > kMaxNestingDepth)
        VK_THROW("nesting too deep");
    array->setNestDepth(depth + 1);
    setSpan(*array, open.get(), m_current.get(), 0);
    s.push(std::move(array));
    return 1;
}

int OpCodes::opEndDictionary() {
    TokStack& s = stack();
    auto dict = Tok::makeDict(m_objNum);
    int depth = 0;
    // An odd number of entries (a damaged dictionary: a value lost, a stray token): pairing
    // from the end shifts every key before the damage onto a value. When pairing from the
    // start (a token that cannot be a key dropped) gives more name keys, it is used instead.
    int marker = s.count() - 1;
    while (marker >= 0 && !TokStack::isMarker(s.at(marker), "<<"))
        --marker;
    // Only an odd number of entries between the "<<" marker and the top triggers the comparison of
    // the two pairings.
    if (marker >= 0 && (s.count() - 1 - marker) % 2 == 1) {
        auto isName = [&](int i) { return s.at(i)->type == TokType::Name; };
        int fromEnd = 0;
        // Example: above the marker sit /A 1 5 /B 2. Pairing from the end finds one name key (/B).
        // Pairing from the start takes /A 1, skips the stray 5, then takes /B 2, which gives 2
        // name keys, so the start pairing wins.
        for (int i = s.count() - 2; i > marker; i -= 2)
            fromEnd += isName(i) ? 1 : 0;
        int fromStart = 0;
        for (int i = marker + 1; i + 1 < s.count();)
            if (isName(i)) {
                ++fromStart;
                i += 2;
            } else {
                ++i;
            }
        if (fromStart > fromEnd) {
            std::vector<TokPtr> items = s.popRange(marker + 1);
            TokPtr open = s.pop();
            std::vector<std::pair<TokPtr, TokPtr>> entries;
            // A non-name token where a key is expected is skipped one at a time. A trailing key
            // with no value is dropped by the i + 1 bound.
            for (size_t i = 0; i + 1 < items.size();) {
                if (items[i]->type != TokType::Name) {
                    ++i;
                    continue;
                }
                entries.emplace_back(std::move(items[i]), std::move(items[i + 1]));
                i += 2;
            }
            traceText("Dictionary with an odd number of entries; paired from its start.");
            // Pairs are added last first, in the same order as the pop-from-top loop below adds
            // them.
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                depth = deepest(deepest(depth, it->first.get()), it->second.get());
                dict->addKeyValue(std::move(it->first), std::move(it->second));
            }
            if (depth + 1 > kMaxNestingDepth)
                VK_THROW("nesting too deep");
            // An extra of 2 takes in both bytes of ">>".
            setSpan(*dict, open.get(), m_current.get(), 2);
            dict->setNestDepth(depth + 1);
            s.push(std::move(dict));
            return 1;
        }
    }
    // The default path pops a value and then its key from the top until it reaches the "<<"
    // marker.
    for (;;) {
        TokPtr value = s.pop();
        // Running out of stack before finding a marker returns success; the pairs popped so far
        // are discarded and nothing is pushed.
        if (!value) {
            traceText("Invalid dictionary. Could not find start of it.");
            return 1;
        }
        if (TokStack::isMarker(value.get(), "<<")) {
            setSpan(*dict, value.get(), m_current.get(), 2);
            break;
        }
        TokPtr key = s.pop();
        if (!key) {
            traceText("Invalid dictionary2. Could not find start of it.");
            return 1;
        }
        if (TokStack::isMarker(key.get(), "<<")) {
            // An odd number of entries: the value without a key is dropped, and the
            // dictionary ends here instead of swallowing what lies below it.
            setSpan(*dict, key.get(), m_current.get(), 2);
            break;
        }
        depth = deepest(deepest(depth, key.get()), value.get());
        dict->addKeyValue(std::move(key), std::move(value));
    }
    if (depth + 1 > kMaxNestingDepth)
        VK_THROW("nesting too deep");
    dict->setNestDepth(depth + 1);
    s.push(std::move(dict));
    return 1;
}

int OpCodes::opBeginInlineImage() {
    InStream* in = m_parser->input();
    if (!in)
        VK_THROW("opBeginInlineImage EI notfound");
    // The image bytes start at the input's current position.
    const int32_t start = in->pos;
    // An earlier search of this same buffer from an equal or earlier offset found no end, so this
    // one cannot find one either, and it throws without scanning.
    if (in->data == m_noImageEndData && in->length == m_noImageEndLength &&
        start >= m_noImageEndFrom)
        VK_THROW("opBeginInlineImage EI notfound");
    int32_t searchFrom = start < 0 ? 0 : start;
    int32_t fallback = -1;
    int32_t end = -1;
    // Each "EI" found is judged by what follows its white space. Example: "...EI\nQ" ends the
    // image just past EI and leaves the "Q" for the parser.
    while (searchFrom < in->length) {
        const void* hit =
            memmem(in->data + searchFrom, static_cast<size_t>(in->length - searchFrom), "EI", 2);
        if (!hit)
            break;
        const int32_t at = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - in->data);
        const int32_t afterEI = at + 2;
        int32_t next = afterEI;
        while (next < in->length && InStream::isWhite(in->data[next]))
            ++next;
        // When only white space follows EI up to the end of the data, the image runs to the end of
        // the data.
        if (next >= in->length) {
            end = in->length;
            break;
        }
        if (next > afterEI && in->data[next] == 'Q') {
            end = afterEI;
            break;
        }
        // Without an "EI ... Q" or an "EI" at the very end, the first "EI" standing between
        // white space ends the image.
        if (fallback < 0 && next > afterEI && at > 0 && InStream::isWhite(in->data[at - 1]))
            fallback = afterEI;
        searchFrom = afterEI;
    }
    if (end < 0)
        end = fallback;
    if (end < 0) {
        // This buffer and the start offset are recorded before throwing, for the shortcut above.
        m_noImageEndData = in->data;
        m_noImageEndLength = in->length;
        m_noImageEndFrom = start;
        VK_THROW("opBeginInlineImage EI notfound");
    }
    in->pos = end;
    // The keyword token's view text is extended by the skipped bytes, so it covers the image data.
    if (m_current)
        m_current->extendViewText(end - start);
    return 1;
}

int OpCodes::opFill() {
    if (keepFillKeyword && m_current) {
        // The copy holds the text by value when the keyword owns its text, and as a view into the
        // input otherwise.
        TokPtr copy = m_current->ownsText() ? Tok::makeKeyword(m_current->text(), m_objNum)
                                            : Tok::makeView(TokType::Keyword, m_current->textData(),
                                                            m_current->textLength(), m_objNum);
        // When pushKeywords is also set, onKeyword then pushes the keyword itself, so the stack
        // gets two tokens for one f.
        stack().push(std::move(copy));
    }
    return 1;
}

int OpCodes::opFillObsolete() {
    return opFill();
}

// Drops n tokens from the top. The marked-content operators use it to discard their tag, plus the
// properties operand for DP and BDC.
int OpCodes::popTokens(int n) {
    for (int i = 0; i < n; ++i)
        stack().drop();
    return 1;
}

int OpCodes::opMarkPoint() {
    return popTokens(1);
}

int OpCodes::opMarkPointProps() {
    return popTokens(2);
}

int OpCodes::opBeginMarked() {
    return popTokens(1);
}

int OpCodes::opBeginMarkedProps() {
    return popTokens(2);
}

} // namespace pdflib
