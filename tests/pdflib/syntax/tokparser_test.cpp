#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/opcode.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/tokdescribe.h"

using namespace pdflib;
using vktest::describe;
using vktest::parseAll;

TEST(TokParser, TokenTable) {
    const struct {
        const char* input;
        const char* stack;
    } cases[] = {
        {"1 0 R", "ref:1"},
        {"0 0 R", "null"},
        {"-3 0 R", "null"},
        {"/A R", "/A null"},
        {"7 R", "7 null"},
        {"12 5 R 3", "ref:12 3"},
        {"[1 2 [3]]", "[1 2 [3]]"},
        {"[]", "[]"},
        {"[1 0 R 2 0 R]", "[ref:1 ref:2]"},
        {"<</A/B>>", "{/A:/B}"},
        {"<< /A 1 /A 2 >>", "{/A:2 /A:1}"},
        {"<< /D << /E [true false null] >> >>", "{/D:{/E:[true false null]}}"},
        {"<>", "str:<>"},
        {"< 41>", "str:< 41>"},
        {"<4a6B>", "str:<4a6B>"},
        {"<< >>", "{}"},
        {"<<", "kw:<<"},
        {"(a(b)c\\)d)", "str:(a(b)c\\)d)"},
        {"(x)(y)", "str:(x) str:(y)"},
        {"(unterminated", ""},
        {"true", "true"},
        {"truex", "true kw:x"},
        {"false", "false"},
        {"fal", "kw:fal"},
        {"nullx", "null kw:x"},
        {"nu", "kw:nu"},
        {"1 % comment ] here\n2", "1 2"},
        {"%only a comment", ""},
        {"/ /A/B", "/ /A /B"},
        {"/#20x", "/#20x"},
        {"/A(s)", "/A str:(s)"},
        {"/[", "/ kw:["},
        {"+5 -3 .5 4. - 0.0", "+5 -3 .5 4. - 0.0"},
        {") > x", "kw:x"},
        {"\f1", "kw:\f1"},
        {"1 0 obj << /K [1 0 R] >> endobj", "1 0 kw:obj {/K:[ref:1]} kw:endobj"},
        {"q 1 0 0 1 0 0 cm Q", "kw:q 1 0 0 1 0 0 kw:cm kw:Q"},
        {"1 2 d0", "1 2 kw:d0"},
        {"f", "kw:f kw:f"},
        {"f*", "kw:f* kw:f*"},
        {"/Tag MP", "kw:MP"},
        {"/Span <</MCID 0>> BDC", "kw:BDC"},
        {"/Span BMC EMC", "kw:BMC kw:EMC"},
        {"/P <<>> DP", "kw:DP"},
        {"<< /A >>", "{}"},
        // An odd number of entries: paired from whichever end gives more name keys (a tie
        // keeps the pairing from the end).
        {"<< /Type /Page /Parent 2 0 R /Annots [7 0 R] . >>",
         "{/Annots:[ref:7] /Parent:ref:2 /Type:/Page}"},
        {"<< 3 /A 1 /B 2 >>", "{/B:2 /A:1}"},
        {"<< /A /B 2 >>", "{/B:2}"},
        {"<< /A 1 /B >>", "{/A:1}"},
        {"1 2 >>", ""},
        {">>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseAll(c.input), c.stack) << "case " << c.input;
}

TEST(TokParser, NumberValues) {
    const struct {
        const char* input;
        int intValue;
        bool isReal;
    } cases[] = {
        {"+5", 5, false},
        {"-3", -3, false},
        {".5", 0, true},
        {"4.", 4, true},
        {"-", 0, false},
        {"-2.7", -2, true},
        {"007", 7, false},
        {"99999999999", INT_MAX, false},
        {"-99999999999", INT_MIN, false},
        {"612.0", 612, true},
    };
    for (const auto& c : cases) {
        InStream in(c.input);
        TokParser parser;
        parser.init(nullptr, &in, nullptr);
        ASSERT_EQ(parser.nextToken(), 1);
        const Tok* t = parser.stack().top();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, TokType::Number) << c.input;
        EXPECT_EQ(t->intValue, c.intValue) << c.input;
        EXPECT_EQ(t->isReal, c.isReal) << c.input;
        EXPECT_EQ(t->text(), c.input);
    }
}

TEST(TokParser, Errors) {
    std::string deep(300, '[');
    deep += std::string(300, ']');
    std::string deepDict;
    for (int i = 0; i < 300; ++i)
        deepDict += "<</A ";
    for (int i = 0; i < 300; ++i)
        deepDict += ">>";
    const struct {
        std::string input;
        const char* message;
        const char* file;
        ExKind kind = ExKind::General; // the reader drops a stray "]" and reads on
    } cases[] = {
        {"1..2", "invalid number - too many decimal points", "tokparser.cpp"},
        {"[1 2 3.4.5]", "invalid number - too many decimal points", "tokparser.cpp"},
        {"1 2 ]", "Invalid array. Could not find start.", "opcode.cpp", ExKind::StrayArrayEnd},
        {"<< /A 1 ]", "Invalid array. Could not find start.", "opcode.cpp", ExKind::StrayArrayEnd},
        {deep, "nesting too deep", "opcode.cpp"},
        {deepDict, "nesting too deep", "opcode.cpp"},
        {"BI /W 1 ID xxEIx", "opBeginInlineImage EI notfound", "opcode.cpp"},
    };
    for (const auto& c : cases) {
        try {
            parseAll(c.input);
            ADD_FAILURE() << "no error for " << c.input;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << c.input;
            EXPECT_EQ(sourceBaseName(e.file()), c.file) << c.input;
            EXPECT_EQ(e.kind(), c.kind) << c.input;
        }
    }
    // Deep but allowed nesting parses.
    std::string ok(200, '[');
    ok += std::string(200, ']');
    EXPECT_EQ(parseAll(ok).size(), 400u);
}

TEST(TokParser, TokensViewTheInputAndCarryTheObjectNumber) {
    const std::string input = "<< /Kids [ 3 0 R ] /Title (T) >>";
    InStream in(input);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    parser.currentObjNum = 42;
    while (parser.nextToken()) {
    }
    ASSERT_EQ(parser.stack().count(), 1);
    const Tok* d = parser.stack().top();
    EXPECT_FALSE(d->ownsText());
    EXPECT_EQ(d->textData(), input.data());
    EXPECT_EQ(d->text(), input); // a dictionary spans through its ">>"
    const Tok* kids = d->get("/Kids");
    EXPECT_EQ(kids->text(), "[ 3 0 R "); // an array spans up to its "]"
    EXPECT_EQ(kids->objNum, 42);
    EXPECT_EQ(kids->getItem(0)->objNum, 42);
    EXPECT_EQ(d->get("/Title")->textData(), input.data() + 26);
    EXPECT_EQ(d->nestDepth(), 2);
}

TEST(TokParser, ParseObjectReturnsValueReferencesAndStream) {
    const std::string input = "<< /Length 4 0 R /P [5 0 R 6 0 R] >>\nstream\nDATA\nendstream";
    InStream in(input);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    ParsedObject obj = parser.parseObject(9);
    ASSERT_TRUE(obj.value);
    EXPECT_EQ(describe(obj.value.get()), "{/P:[ref:5 ref:6] /Length:ref:4}");
    ASSERT_TRUE(obj.references);
    ASSERT_EQ(obj.references->count(), 3u);
    // Source order.
    EXPECT_EQ((*obj.references)[0]->intValue, 4);
    EXPECT_EQ((*obj.references)[1]->intValue, 5);
    EXPECT_EQ((*obj.references)[2]->intValue, 6);
    EXPECT_EQ((*obj.references)[0]->objNum, 9);
    ASSERT_TRUE(obj.streamKeyword);
    EXPECT_EQ(obj.streamKeyword->textData(), input.data() + 37);
    EXPECT_TRUE(parser.stack().empty());
}

TEST(TokParser, ParseObjectKeepsTheBottomValueOnly) {
    const struct {
        const char* input;
        const char* value;
        bool hasRefs;
        bool cutShort = false; // the value is not whole
    } cases[] = {
        {"42 endobj", "42", false},
        {"7 0 R endobj", "ref:7", true},
        {"[1 0 R] 2 0 R (junk) endobj", "[ref:1]", true},
        {"<< /A 1 >> startxref", "{/A:1}", false},
        {"(x) 5 0 obj", "str:(x)", false},
        {"", "nullptr", false},
        // The end of the input: one value is whole (a file cut after it), more are not.
        {"<< /A 1 >>", "{/A:1}", false},
        {"<< /A (lost >> endobj", "kw:<<", false, true},
        {"[1 2", "kw:[", false, true},
        // A string that took "endobj": the keyword after it comes inside the dictionary.
        {"<< /A (x >> endobj 5 0 obj (y) endobj", "kw:<<", false, true},
    };
    for (const auto& c : cases) {
        InStream in(c.input);
        TokParser parser;
        parser.init(nullptr, &in, nullptr);
        ParsedObject obj = parser.parseObject(1);
        EXPECT_EQ(describe(obj.value.get()), c.value) << c.input;
        EXPECT_EQ(obj.references != nullptr, c.hasRefs) << c.input;
        EXPECT_EQ(obj.cutShort, c.cutShort) << c.input;
        if (obj.references) { // only nodes of the value itself, never dropped ones
            EXPECT_EQ(obj.references->count(), 1u) << c.input;
        }
        EXPECT_FALSE(obj.streamKeyword);
    }
}

TEST(TokParser, ParseObjectAfterAnErrorStartsClean) {
    InStream in("1..2 endobj (ok) endobj");
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    EXPECT_THROW(parser.parseObject(1), Ex);
    EXPECT_TRUE(parser.stack().empty());
    ParsedObject obj = parser.parseObject(2);
    EXPECT_EQ(describe(obj.value.get()), "nullptr"); // the bad number was consumed
    obj = parser.parseObject(3);
    EXPECT_EQ(describe(obj.value.get()), "str:(ok)");
}

TEST(TokParser, ParseUntilDictionary) {
    InStream in("trailer\n<< /Size 5 /Root 1 0 R /Info << /X 1 >> >>\nstartxref 99 << /Next 1 >>");
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    TokPtr d = parser.parseUntilDictionary();
    EXPECT_EQ(describe(d.get()), "{/Info:{/X:1} /Root:ref:1 /Size:5}");
    EXPECT_TRUE(parser.stack().empty());
    d = parser.parseUntilDictionary();
    EXPECT_EQ(describe(d.get()), "{/Next:1}");
    EXPECT_EQ(parser.parseUntilDictionary(), nullptr);
}

TEST(TokParser, Expect) {
    InStream in("5 /Name");
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    EXPECT_EQ(parser.expect(TokType::Number), 1);
    EXPECT_EQ(parser.expect(TokType::Number), 0);
    EXPECT_EQ(parser.expect(TokType::Name), 0); // end of input
    InStream in2("/Name");
    parser.init(nullptr, &in2, nullptr);
    try {
        parser.expect(TokType::Number, "expected a number");
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected a number");
    }
}

namespace {

class UpperDecryptor : public StringDecryptor {
public:
    TokPtr decryptString(const char* text, int length, int objNum) override {
        std::string s(text, static_cast<size_t>(length));
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
        lastObj = objNum;
        return Tok::makeStringSource(s, objNum);
    }
    int lastObj = 0;
};

} // namespace

TEST(TokParser, StringsGoThroughTheDecryptor) {
    InStream in("[(abc) /n]");
    TokParser parser;
    UpperDecryptor decryptor;
    parser.init(nullptr, &in, nullptr);
    parser.stringDecryptor = &decryptor;
    ParsedObject obj = parser.parseObject(8);
    EXPECT_EQ(describe(obj.value.get()), "[str:(ABC) /n]");
    EXPECT_TRUE(obj.value->getItem(0)->ownsText());
    EXPECT_EQ(decryptor.lastObj, 8);
}

TEST(TokParser, OwnTextOfAParsedValueSurvivesTheInput) {
    std::string input = "<< /Type /Page /Kids [1 0 R (a\\)b) 2.5] /S <</N true>> >> endobj";
    InStream in(input);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    ParsedObject obj = parser.parseObject(3);
    obj.value->ownText();
    MemBuffer before;
    TokWriter(before).write(obj.value.get());
    input.assign(input.size(), 'X');
    MemBuffer after;
    TokWriter(after).write(obj.value.get());
    EXPECT_EQ(before.text(), after.text());
    EXPECT_EQ(after.text(), "<<\n/Type /Page \n/Kids [1 0 R (a\\)b)2.5 ]\n/S <</N true >>\n>>\n");
    EXPECT_EQ(describe(obj.value.get()),
              "{/S:{/N:true} /Kids:[ref:1 str:(a\\)b) 2.5] /Type:/Page}");
}
