#include <gtest/gtest.h>

#include <string>

#include "pdflib/membuffer.h"
#include "pdflib/tok.h"
#include "pdflib/tokwriter.h"

using namespace pdflib;

namespace {

std::string serialise(const Tok* t) {
    MemBuffer out;
    TokWriter w(out);
    EXPECT_EQ(w.write(t), 1);
    return std::string(out.text());
}

TokPtr intArray(int n) {
    auto a = Tok::makeArray();
    for (int i = 1; i <= n; ++i)
        a->addItem(Tok::makeInt(i));
    return a;
}

} // namespace

TEST(TokWriter, ScalarForms) {
    const std::string view = "3.14";
    const struct {
        TokPtr node;
        const char* bytes;
    } cases[] = {
        {std::make_unique<Tok>(TokType::None), ""},
        {Tok::makeNull(), "null "},
        {Tok::makeBool(true), "true "},
        {Tok::makeBool(false), "false "},
        {Tok::makeInt(-5), "-5 "},
        {Tok::makeRef(12), "12 0 R "},
        {Tok::makeReal(0.5), "0.500 "},
        {Tok::makeView(TokType::Number, view.data(), 4), "3.14 "},
        {Tok::makeName("/Type"), "/Type "},
        {Tok::makeStringSource("(a b)"), "(a b)"},
        {Tok::makeStringSource("<00ff>"), "<00ff>"},
        {std::make_unique<Tok>(TokType::String), "()"},
        {Tok::makeStringSource(""), "()"},
        {Tok::makeKeyword("obj"), "obj\n"},
        {Tok::makeKeyword("endobj"), "\nendobj\n"},
        {Tok::makeKeyword("stream"), "stream\n"},
        {Tok::makeKeyword("*"), "* "},
        {std::make_unique<Tok>(TokType::Keyword), "null "},
        {std::make_unique<Tok>(TokType::Name), "null "},
        {Tok::makeName(""), "null "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialise(c.node.get()), c.bytes) << "case " << c.bytes;
}

TEST(TokWriter, ArrayLineBreaks) {
    const struct {
        int count;
        const char* bytes;
    } cases[] = {
        {0, "[]"},
        {1, "[1 ]"},
        {7, "[1 2 3 4 5 6 7 ]"},
        {8, "[\n1 2 3 4 5 6 7 8 \n]\n"},
        {9, "[\n1 2 3 4 5 6 7 8 \n9 ]\n"},
        {16, "[\n1 2 3 4 5 6 7 8 \n9 10 11 12 13 14 15 16 \n]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialise(intArray(c.count).get()), c.bytes) << "case " << c.count;
}

TEST(TokWriter, DictionaryLayout) {
    auto empty = Tok::makeDict();
    EXPECT_EQ(serialise(empty.get()), "<<>>\n");

    auto one = Tok::makeDict();
    one->addEntry("/Type", "/Page");
    EXPECT_EQ(serialise(one.get()), "<</Type /Page >>\n");

    // Entries are written from the last index down: a parsed dictionary holds them in reverse
    // source order, so appended entries come out first.
    auto two = Tok::makeDict();
    two->addEntry("/B", 2);
    two->addEntry("/A", Tok::makeStringSource("(x)"));
    EXPECT_EQ(serialise(two.get()), "<<\n/A (x)\n/B 2 \n>>\n");

    auto outer = Tok::makeDict();
    auto inner = Tok::makeDict();
    inner->addEntry("/X", 1);
    outer->addEntry("/Inner", std::move(inner));
    outer->addEntry("/N", Tok::makeNull());
    EXPECT_EQ(serialise(outer.get()), "<<\n/N null \n/Inner <</X 1 >>\n>>\n");

    auto withArray = Tok::makeDict();
    withArray->addEntry("/Kids", intArray(8));
    EXPECT_EQ(serialise(withArray.get()), "<</Kids [\n1 2 3 4 5 6 7 8 \n]\n>>\n");
}

TEST(TokWriter, WriteFormattedCutsAt999) {
    MemBuffer out;
    EXPECT_TRUE(TokWriter::writeFormatted(out, "%d 0 obj\n", 17));
    EXPECT_EQ(out.text(), "17 0 obj\n");
    MemBuffer big;
    const std::string longText(1500, 'x');
    TokWriter::writeFormatted(big, "%s", longText.c_str());
    EXPECT_EQ(big.size(), 999);
}
