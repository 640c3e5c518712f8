#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/files.h"
#include "support/tokdescribe.h"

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

// --- parse -> write round trips of objects from real files ---

namespace {

std::string corpusDir() {
    return VK_CORPUS_DIR;
}

// Parse the object whose "N 0 obj" keyword ends at `offset`, make it own its text and write it.
bool parseAndWrite(const std::string& bytes, size_t offset, int objNum, std::string& written,
                   std::string& tree) {
    InStream in(bytes);
    in.pos = static_cast<int32_t>(offset);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    ParsedObject obj;
    try {
        obj = parser.parseObject(objNum);
    } catch (const Ex&) {
        return false;
    }
    if (!obj.value)
        return false;
    obj.value->ownText();
    written = serialise(obj.value.get());
    tree = vktest::describe(obj.value.get());
    return true;
}

} // namespace

TEST(TokWriterCorpus, GoldenPageObject) {
    if (corpusDir().empty())
        GTEST_SKIP() << "no corpus";
    const std::string file = corpusDir() + "/pages/pdfjs_hello_world_rotated.pdf";
    if (!std::filesystem::exists(file))
        GTEST_SKIP() << "corpus file missing";
    const std::string bytes = vktest::readFileText(file);
    const size_t at = bytes.find("3 0 obj");
    ASSERT_NE(at, std::string::npos);
    std::string written, tree;
    ASSERT_TRUE(parseAndWrite(bytes, at + 7, 3, written, tree));
    EXPECT_EQ(written, "<<\n/Type /Page \n/Parent 2 0 R \n/MediaBox [0 0 612 792 ]\n/Rotate 90 \n"
                       "/Contents 8 0 R \n/Resources <</Font <</F1 9 0 R >>\n>>\n>>\n");
}

TEST(TokWriterCorpus, RoundTripIsStable) {
    if (corpusDir().empty())
        GTEST_SKIP() << "no corpus";
    const char* files[] = {"pages/pdfium_annots.pdf", "pages/pikepdf_outlines.pdf",
                           "xref-classic/samplefiles_libreoffice-writer.pdf",
                           "damaged/pdfjs_issue3566.pdf", "pages/qpdf_rotated.pdf"};
    const std::regex objHeader(R"((\d+) 0 obj)");
    int checked = 0;
    for (const char* name : files) {
        const std::string file = corpusDir() + "/" + name;
        if (!std::filesystem::exists(file))
            continue;
        const std::string bytes = vktest::readFileText(file);
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), objHeader);
             it != std::sregex_iterator(); ++it) {
            const int objNum = std::stoi((*it)[1].str());
            const size_t end = static_cast<size_t>(it->position() + it->length());
            std::string first, firstTree;
            if (!parseAndWrite(bytes, end, objNum, first, firstTree))
                continue;
            // Reading the written bytes back gives the same tree and the same bytes.
            const std::string again = first + " endobj";
            std::string second, secondTree;
            ASSERT_TRUE(parseAndWrite(again, 0, objNum, second, secondTree))
                << name << " " << objNum;
            EXPECT_EQ(second, first) << name << " object " << objNum;
            EXPECT_EQ(secondTree, firstTree) << name << " object " << objNum;
            ++checked;
        }
    }
    EXPECT_GT(checked, 50);
}
