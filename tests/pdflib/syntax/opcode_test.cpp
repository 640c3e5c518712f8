/*
 * Checks OpCodes, the table from content-stream keywords to overridable member functions, and how
 * TokParser uses it. A Recorder subclass logs which operations fire and flips the pushCurrent,
 * pushKeywords and askPassThrough flags, so the tests can see what reaches the parser's stack.
 * Inline images are checked with no OpCodes at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/opcode.h"
#include "pdflib/syntax/tokparser.h"
#include "support/tokdescribe.h"

using namespace pdflib;

// operationFor returns a pointer to member, and several keywords share one: f and f*, B and B*, W
// and W*, and every text-state keyword with opTextState. Keywords absent from the table, such as
// obj, stream and the opening brackets, give nullptr.
TEST(OpCodes, DispatchTable) {
    using Op = OpCodes::Operation;
    const struct {
        const char* keyword;
        Op operation;
    } cases[] = {
        {"R", &OpCodes::opReference},
        {"BT", &OpCodes::opBeginText},
        {"ET", &OpCodes::opEndText},
        {"Tj", &OpCodes::opShowText},
        {"\"", &OpCodes::opSetSpacingMoveShowText},
        {"TJ", &OpCodes::opShowTextArray},
        {"'", &OpCodes::opMoveShowText},
        {">>", &OpCodes::opEndDictionary},
        {"]", &OpCodes::opEndArray},
        {"Td", &OpCodes::opMoveText},
        {"cm", &OpCodes::opConcatMatrix},
        {"Tm", &OpCodes::opSetTextMatrix},
        {"TD", &OpCodes::opMoveTextSetLeading},
        {"Q", &OpCodes::opRestoreState},
        {"q", &OpCodes::opSaveState},
        {"c", &OpCodes::opCurveTo},
        {"v", &OpCodes::opCurveToV},
        {"y", &OpCodes::opCurveToY},
        {"SC", &OpCodes::opSetStrokeColor},
        {"sc", &OpCodes::opSetFillColor},
        {"sh", &OpCodes::opShade},
        {"rg", &OpCodes::opSetFillRgb},
        {"RG", &OpCodes::opSetStrokeRgb},
        {"BI", &OpCodes::opBeginInlineImage},
        {"ID", &OpCodes::opImageData},
        {"EI", &OpCodes::opEndInlineImage},
        {"g", &OpCodes::opSetFillGray},
        {"G", &OpCodes::opSetStrokeGray},
        {"re", &OpCodes::opRectangle},
        {"f", &OpCodes::opFill},
        {"f*", &OpCodes::opFill},
        {"F", &OpCodes::opFillObsolete},
        {"S", &OpCodes::opStroke},
        {"s", &OpCodes::opCloseStroke},
        {"B", &OpCodes::opFillStroke},
        {"B*", &OpCodes::opFillStroke},
        {"b", &OpCodes::opCloseFillStroke},
        {"b*", &OpCodes::opCloseFillStroke},
        {"W", &OpCodes::opClip},
        {"W*", &OpCodes::opClip},
        {"m", &OpCodes::opMoveTo},
        {"l", &OpCodes::opLineTo},
        {"h", &OpCodes::opClosePath},
        {"endobj", &OpCodes::opEndObj},
        {"endbfchar", &OpCodes::opEndBfChar},
        {"endbfrange", &OpCodes::opEndBfRange},
        {"Do", &OpCodes::opDoXObject},
        {"scn", &OpCodes::opSetFillColorN},
        {"SCN", &OpCodes::opSetStrokeColorN},
        {"cs", &OpCodes::opSetFillColorSpace},
        {"CS", &OpCodes::opSetStrokeColorSpace},
        {"gs", &OpCodes::opSetGState},
        {"T*", &OpCodes::opNextLine},
        {"TL", &OpCodes::opTextState},
        {"Tc", &OpCodes::opTextState},
        {"Tf", &OpCodes::opTextState},
        {"Tr", &OpCodes::opTextState},
        {"Ts", &OpCodes::opTextState},
        {"Tw", &OpCodes::opTextState},
        {"Tz", &OpCodes::opTextState},
        {"n", &OpCodes::opEndPath},
        {"w", &OpCodes::opLineWidth},
        {"J", &OpCodes::opLineCap},
        {"j", &OpCodes::opLineJoin},
        {"M", &OpCodes::opMiterLimit},
        {"d", &OpCodes::opDash},
        {"k", &OpCodes::opSetFillCmyk},
        {"K", &OpCodes::opSetStrokeCmyk},
        {"MP", &OpCodes::opMarkPoint},
        {"DP", &OpCodes::opMarkPointProps},
        {"BMC", &OpCodes::opBeginMarked},
        {"BDC", &OpCodes::opBeginMarkedProps},
        {"EMC", &OpCodes::opEndMarked},
        {"BX", &OpCodes::opBeginCompat},
        {"EX", &OpCodes::opEndCompat},
        // No entry.
        {"L", nullptr},
        {"e", nullptr},
        {"i", nullptr},
        {"r", nullptr},
        {"x", nullptr},
        {"d0", nullptr},
        {"d1", nullptr},
        {"ri", nullptr},
        {"obj", nullptr},
        {"stream", nullptr},
        {"[", nullptr},
        {"<<", nullptr},
        {"", nullptr},
    };
    OpCodes codes;
    for (const auto& c : cases)
        EXPECT_TRUE(codes.operationFor(c.keyword) == c.operation) << "keyword " << c.keyword;
}

namespace {

// Records which operation each keyword reached, and can take tokens off the stack.
class Recorder : public OpCodes {
public:
    // Each override records its name and returns 1.
    int opTextState() override { return note("textState"); }
    int opShowText() override {
        pushCurrent = false; // keep "Tj" off the stack
        return note("showText");
    }
    int opEndBfChar() override { return note("endBfChar"); }
    int opEndObj() override { return note("endObj"); }
    int opFillStroke() override { return note("fillStroke"); }
    // Only Tz is passed through, and the parser asks about it only while askPassThrough is set.
    bool passThrough(const Tok& token) override { return token.equals(TokType::Keyword, "Tz"); }
    int note(const char* name) {
        calls.push_back(name);
        return 1;
    }
    std::vector<std::string> calls;
};

// Parses the whole input, handing each keyword to codes, and describes what is left on the stack.
std::string run(OpCodes& codes, const std::string& input) {
    InStream in(input);
    TokParser parser;
    parser.init(&codes, &in, nullptr);
    while (parser.nextToken()) {
    }
    return vktest::describeStack(parser.stack());
}

} // namespace

// By default each keyword is pushed as kw:, and TL and Tf both reach textState. Tj stays off the
// stack because opShowText cleared pushCurrent, yet later keywords are pushed again. With
// askPassThrough set, Tz is pushed but not dispatched. Nothing pops operands, so they remain.
TEST(OpCodes, DerivedOperationsAreCalled) {
    Recorder r;
    EXPECT_EQ(run(r, "/F1 12 Tf TL B* (x) Tj endbfchar endobj"),
              "/F1 12 kw:Tf kw:TL kw:B* str:(x) kw:endbfchar kw:endobj");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"textState", "textState", "fillStroke", "showText",
                                                 "endBfChar", "endObj"}));
    r.calls.clear();
    r.askPassThrough = true;
    EXPECT_EQ(run(r, "100 Tz Tf"), "100 kw:Tz kw:Tf");
    EXPECT_EQ(r.calls, std::vector<std::string>{"textState"}); // Tz passed through
    // With pushKeywords off, re and Tf leave the stack while their operands remain.
    r.pushKeywords = false;
    r.askPassThrough = false;
    // Without pushing, even the reference an "R" builds stays off the stack; "endobj" is
    // always pushed.
    EXPECT_EQ(run(r, "1 2 re 0 Tf endobj 1 0 R"), "1 2 0 kw:endobj");
}

// Even with no OpCodes, the parser reads an inline image as one BI token up to its closing EI,
// binary bytes included. EI inside a word such as xEIy does not end it, and trailing white space
// at the end of input joins the token.
TEST(OpCodes, InlineImageSkip) {
    // The "BI" token spans the whole inline image (it is described by its text).
    const struct {
        std::string input;
        const char* stack;
    } cases[] = {
        {"BI /W 1 ID xEIy EI\nQ", "kw:BI /W 1 ID xEIy EI kw:Q"},
        {"BI /W 1 ID data EI", "kw:BI /W 1 ID data EI"},
        {"BI ID data EI \n ", "kw:BI ID data EI \n "},
        {"q BI ID \x01\x02 EI Q", "kw:q kw:BI ID \x01\x02 EI kw:Q"},
        // No "EI ... Q": the first "EI" between white space ends it.
        {"BI ID abcEI def EI\nBT ET", "kw:BI ID abcEI def EI kw:BT kw:ET"},
    };
    for (const auto& c : cases) {
        InStream in(c.input);
        TokParser parser;
        // With a null OpCodes pointer, keywords such as Q, BT and ET are simply pushed.
        parser.init(nullptr, &in, nullptr);
        while (parser.nextToken()) {
        }
        EXPECT_EQ(vktest::describeStack(parser.stack()), c.stack) << c.input;
    }
}
