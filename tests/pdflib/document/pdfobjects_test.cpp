/*
 * Tests the object table that maps object numbers to parsed values and keeps, for each object, the
 * list of references it holds and the list of tokens that refer to it. Each document is built by
 * the Doc helper, which parses source text the way the reader does, stores each object and then
 * indexes referrers once. The tests then edit through the table (setting, removing or appending
 * entries, deleting or replacing objects) and check both the values and the two indexes. expectEx
 * checks the exact error message and that the error comes from pdfobjects.cpp.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/tokdescribe.h"

using namespace pdflib;
using vktest::describe;

namespace {

// Renders the token through TokWriter into a buffer, so tests can match the written form,
// including its spacing and newlines.
std::string serialise(const Tok* t) {
    MemBuffer out;
    TokWriter(out).write(t);
    return std::string(out.text());
}

// A small document: each entry is (number, source of its value). The values are parsed,
// made to own their text, stored and indexed as the reader does it.
class Doc {
public:
    // Each source gets " endobj" appended so parseObject finds the object's end; ownText is called
    // before the local text and stream go out of scope at the end of the iteration.
    Doc(std::initializer_list<std::pair<int, const char*>> objects) {
        for (const auto& [n, source] : objects) {
            const std::string text = std::string(source) + " endobj";
            InStream in(text);
            TokParser parser;
            parser.init(nullptr, &in, nullptr);
            ParsedObject parsed = parser.parseObject(n);
            parsed.value->ownText();
            auto obj = std::make_unique<PdfObject>(n, std::move(parsed.value));
            // Objects with no references leave the parsed list null, so the loop is guarded.
            if (parsed.references)
                for (Tok* r : *parsed.references)
                    obj->references.add(r);
            table.setObject(n, std::move(obj));
        }
        // Indexing runs once after every object is stored, so each reference can find its target
        // whatever its place in the list.
        table.resetReferrers();
    }
    std::string text(int n) const { return describe(table.getValue(n)); }
    // Gives referring objects by number: after indexing, a referring value's intValue holds its
    // object number (object 2's value reads 2, while the plain 42 of object 5 is kept).
    std::vector<int> referrers(int n) const {
        std::vector<int> out;
        for (const Tok* t : table.getObject(n)->referrers())
            out.push_back(t->intValue);
        return out;
    }
    size_t references(int n) const { return table.getObject(n)->references.count(); }
    bool changed(int n) const { return table.getObject(n)->changed; }
    PdfObjects table;
};

// Any exception that is not an Ex escapes and fails the test; a call that returns normally is
// reported as a failure.
void expectEx(const std::function<void()>& f, const char* message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(sourceBaseName(e.file()), "pdfobjects.cpp");
    }
}

} // namespace

TEST(PdfObjects, LookupAndNewObjects) {
    PdfObjects table;
    EXPECT_EQ(table.getObject(0), nullptr);
    // Zero and negative numbers are out of range and give null rather than an error.
    EXPECT_EQ(table.getObject(-1), nullptr);
    PdfObject* first = table.newObject();
    EXPECT_EQ(first->objNum, 1);
    EXPECT_TRUE(first->changed);
    EXPECT_EQ(first->value->type, TokType::Dictionary);
    EXPECT_EQ(first->value->objNum, 1);
    table.setObject(5, std::make_unique<PdfObject>(5, Tok::makeInt(3)));
    // Setting object 5 grows the table to slots 0 to 5, so count is 6 and the next new object is
    // 6, with 3 left empty.
    EXPECT_EQ(table.count(), 6);
    EXPECT_EQ(table.getObject(3), nullptr);
    EXPECT_EQ(table.newObject()->objNum, 6);
    EXPECT_EQ(table.getValue(5)->intValue, 3);
    EXPECT_EQ(table.getValue(99), nullptr);
    table.freeAll();
    EXPECT_EQ(table.count(), 0);
}

TEST(PdfObjects, Getters) {
    Doc doc({{1, "<< /Type /Catalog /Pages 2 0 R /Name /Caf\xe9 >>"},
             {2, "<< /MediaBox [0 0 612.5 792] /Box 3 0 R /Bad [1 /x] >>"},
             {3, "[1 2 3 4]"}});
    // getRefTarget gives 0 both for an entry that is not a reference and for an unknown object.
    EXPECT_EQ(doc.table.getRefTarget(1, "/Pages"), 2);
    EXPECT_EQ(doc.table.getRefTarget(1, "/Type"), 0);
    EXPECT_EQ(doc.table.getRefTarget(9, "/Pages"), 0);
    EXPECT_EQ(doc.table.getNameText(1, "/Type"), u"/Catalog");
    // The byte \xe9 in the name comes back as U+00E9.
    EXPECT_EQ(doc.table.getNameText(1, "/Name"), u"/Caf\u00e9");
    EXPECT_EQ(doc.table.getNameText(1, "/Pages"), u"");
    // An unknown object number throws here, unlike getRefTarget, which gives 0.
    expectEx([&] { doc.table.getNameText(7, "/Type"); }, "invalid ob num");
    std::vector<double> numbers;
    EXPECT_TRUE(doc.table.getNumberArray(doc.table.getValue(2), "/MediaBox", numbers));
    EXPECT_EQ(numbers, (std::vector<double>{0, 0, 612.5, 792}));
    numbers.clear();
    // The reference /Box 3 0 R is followed to the array in object 3.
    EXPECT_TRUE(doc.table.getNumberArray(doc.table.getValue(2), "/Box", numbers));
    EXPECT_EQ(numbers.size(), 4u);
    EXPECT_FALSE(doc.table.getNumberArray(doc.table.getValue(2), "/None", numbers));
    EXPECT_FALSE(doc.table.getNumberArray(doc.table.getValue(1), "/Type", numbers));
}

// entry gives the value as written and resolvedEntry follows a reference; a null, a reference to
// no object and a reference to a null all read as absent in both.
TEST(PdfObjects, NullEntriesReadAsAbsent) {
    Doc doc({{1, "<< /Null null /Missing 9 0 R /ToNull 2 0 R /ToDict 3 0 R /Direct [1] >>"},
             {2, "null"},
             {3, "<< /A 1 >>"}});
    const Tok* dict = doc.table.getValue(1);
    struct Case {
        const char* key;
        const char* asWritten; // entry()
        const char* resolved;  // resolvedEntry()
    };
    const Case cases[] = {
        {"/Absent", "nullptr", "nullptr"},  {"/Null", "nullptr", "nullptr"},
        {"/Missing", "nullptr", "nullptr"}, {"/ToNull", "nullptr", "nullptr"},
        {"/ToDict", "ref:3", "{/A:1}"},     {"/Direct", "[1]", "[1]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(doc.table.entry(dict, c.key)), c.asWritten) << "case " << c.key;
        EXPECT_EQ(describe(doc.table.resolvedEntry(dict, c.key)), c.resolved) << "case " << c.key;
    }
    // Not a dictionary: nothing to look up.
    EXPECT_EQ(doc.table.entry(doc.table.getValue(2), "/A"), nullptr);
    EXPECT_EQ(doc.table.entry(nullptr, "/A"), nullptr);
    // The helpers built on it follow the rule.
    EXPECT_EQ(doc.table.getRefTarget(1, "/Missing"), 0);
    EXPECT_EQ(doc.table.getRefTarget(1, "/ToNull"), 0);
    EXPECT_EQ(doc.table.getRefTarget(1, "/ToDict"), 3);
}

// Object 2 is referred to by 1, 3 and 4; its /Missing 40 0 R names no object and adds no referrer
// anywhere.
TEST(PdfObjects, IndexingBuildsReferrers) {
    Doc doc({{1, "<< /Pages 2 0 R >>"},
             {2, "<< /Kids [3 0 R 4 0 R] /Missing 40 0 R >>"},
             {3, "<< /Parent 2 0 R /Contents 5 0 R >>"},
             {4, "<< /Parent 2 0 R /Contents 5 0 R >>"},
             {5, "42"}});
    EXPECT_EQ(doc.referrers(2), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(doc.referrers(5), (std::vector<int>{3, 4}));
    // A reference to a missing object does not stop the others from being indexed.
    EXPECT_EQ(doc.referrers(3), std::vector<int>{2});
    EXPECT_EQ(doc.referrers(4), std::vector<int>{2});
    EXPECT_EQ(doc.table.getValue(2)->intValue, 2);
    EXPECT_EQ(doc.table.getValue(5)->intValue, 42); // no references: keeps its own value
    doc.table.reindexAll();
    EXPECT_EQ(doc.referrers(2), (std::vector<int>{1, 3, 4}));
    // The count of 3 is 3 0 R, 4 0 R and the dangling 40 0 R: the references list keeps the
    // reference to a missing object.
    EXPECT_EQ(doc.references(2), 3u);
    // A reference token inside the array carries the number of the object that holds it.
    EXPECT_EQ(doc.table.getValue(2)->get("/Kids")->getItem(0)->objNum, 2);
}

TEST(PdfObjects, SetValueOnReplacesTheEntry) {
    Doc doc({{1, "<< /FT /Sig /V 2 0 R /T (Sig1) >>"}, {2, "<< /Type /Sig >>"}, {3, "<< >>"}});
    EXPECT_EQ(doc.referrers(2), std::vector<int>{1});
    doc.table.setValueOn(1, "/V", Tok::makeRef(3));
    const Tok* v = doc.table.getValue(1);
    EXPECT_EQ(v->keyCount(), 3);
    EXPECT_EQ(v->get("/V")->intValue, 3);
    EXPECT_EQ(v->get("/V")->objNum, 1);
    // The replaced key is written first, then the other entries in their old order.
    EXPECT_EQ(serialise(v), "<<\n/V 3 0 R \n/FT /Sig \n/T (Sig1)\n>>\n");
    EXPECT_TRUE(doc.changed(1));
    EXPECT_EQ(doc.referrers(3), std::vector<int>{1});
    EXPECT_TRUE(doc.referrers(2).empty());
    // The old reference to 2 is dropped and the new one to 3 added, so the count stays 1.
    EXPECT_EQ(doc.references(1), 1u);
    expectEx([&] { doc.table.setValueOn(9, "/V", Tok::makeNull()); }, "invalid obnum");
    expectEx([&] { doc.table.setRefOn(9, doc.table.getValue(1), "/V", 2); },
             "Invalid object number");
    // Adding /P restores object 1 as a referrer of 2.
    doc.table.setRefOn(1, doc.table.getValue(1), "/P", 2);
    EXPECT_EQ(doc.referrers(2), std::vector<int>{1});
}

// Object 1 stays a referrer of 2 while either of its two references remains.
TEST(PdfObjects, RemovingOneOfTwoReferencesKeepsTheReferrer) {
    Doc doc({{1, "<< /A 2 0 R /B [2 0 R] >>"}, {2, "<< >>"}});
    EXPECT_TRUE(doc.table.removeKeyOn(1, "/A"));
    EXPECT_EQ(doc.referrers(2), std::vector<int>{1}); // /B still refers to 2
    EXPECT_TRUE(doc.table.removeKeyOn(1, "/B"));
    EXPECT_TRUE(doc.referrers(2).empty());
    EXPECT_EQ(doc.references(1), 0u);
}

TEST(PdfObjects, RemoveKey) {
    Doc doc({{1, "<< /A 1 /Ref 2 0 R >>"}, {2, "[1 2]"}, {3, "<< /Dangling 99 0 R >>"}});
    EXPECT_FALSE(doc.table.removeKeyOn(1, "/Missing"));
    // A key that is not there is not a change.
    EXPECT_FALSE(doc.changed(1));
    EXPECT_TRUE(doc.table.removeKeyOn(1, "/Ref"));
    EXPECT_TRUE(doc.changed(1));
    EXPECT_EQ(doc.text(1), "{/A:1}");
    EXPECT_TRUE(doc.referrers(2).empty());
    EXPECT_TRUE(doc.table.removeKeyOn(3, "/Dangling")); // target absent: still removed
    expectEx([&] { doc.table.removeKeyOn(2, "/A"); }, "Cant remove value from non dictionary");
    expectEx([&] { doc.table.removeKeyOn(8, "/A"); }, "invalid obnum");
}

TEST(PdfObjects, AppendRefToArray) {
    Doc doc({{1, "<< /Type /Page >>"},
             {2, "<< /Type /Page /Annots 3 0 R >>"},
             {3, "[10 0 R]"},
             {4, "<< /Annots [10 0 R] >>"},
             {5, "<< /Annots /Name >>"},
             {6, "<< /Annots 7 0 R >>"},
             {7, "<< /Subtype /Widget >>"},
             {10, "<< >>"},
             {11, "<< >>"}});
    // Absent: a new array.
    doc.table.appendRefToArray(1, "/Annots", 11);
    EXPECT_EQ(doc.text(1), "{/Type:/Page /Annots:[ref:11]}");
    EXPECT_TRUE(doc.changed(1));
    // A reference to an array object: appended there, that object marked.
    doc.table.appendRefToArray(2, "/Annots", 11);
    EXPECT_EQ(doc.text(3), "[ref:10 ref:11]");
    EXPECT_TRUE(doc.changed(3));
    EXPECT_FALSE(doc.changed(2));
    EXPECT_EQ(doc.table.getValue(3)->getItem(1)->objNum, 3);
    // A direct array.
    doc.table.appendRefToArray(4, "/Annots", 11);
    EXPECT_EQ(doc.text(4), "{/Annots:[ref:10 ref:11]}");
    // A reference to something else: wrapped with the new one.
    doc.table.appendRefToArray(6, "/Annots", 11);
    EXPECT_EQ(doc.text(6), "{/Annots:[ref:7 ref:11]}");
    EXPECT_EQ(doc.referrers(7), std::vector<int>{6});
    // Object 3, not 2, is the referrer from the second case, because the new reference lives in
    // object 3's array.
    EXPECT_EQ(doc.referrers(11), (std::vector<int>{1, 3, 4, 6}));
    expectEx([&] { doc.table.appendRefToArray(5, "/Annots", 11); }, "expecting array");
    expectEx([&] { doc.table.appendRefToArray(50, "/Annots", 11); }, "invalid obnum");
    // The written file shows the appended reference.
    EXPECT_EQ(serialise(doc.table.getValue(3)), "[10 0 R 11 0 R ]");
}

// Each of a null entry, a reference to no object and a reference to a null object is replaced by a
// new one-item array; the null object 4 is left as it was.
TEST(PdfObjects, AppendRefToArrayTakesNullAsAbsent) {
    Doc doc({{1, "<< /Type /Page /Annots null >>"},
             {2, "<< /Type /Page /Annots 9 0 R >>"}, // names no object
             {3, "<< /Type /Page /Annots 4 0 R >>"},
             {4, "null"},
             {11, "<< >>"}});
    for (const int page : {1, 2, 3}) {
        doc.table.appendRefToArray(page, "/Annots", 11);
        EXPECT_EQ(doc.text(page), "{/Type:/Page /Annots:[ref:11]}") << "page " << page;
        EXPECT_TRUE(doc.changed(page));
    }
    EXPECT_EQ(doc.text(4), "null");
    EXPECT_EQ(doc.referrers(11), (std::vector<int>{1, 2, 3}));
}

// Deleting 4 removes each reference to it: both array items in /Annots, the /P entry and the item
// in /Fields. It also removes 4 as a referrer of the objects it referred to (2 and 7).
TEST(PdfObjects, DeleteObjectRemovesEveryReferenceToIt) {
    Doc doc({{1, "<< /AcroForm << /Fields [4 0 R 5 0 R] >> >>"},
             {2, "<< /Annots [4 0 R 6 0 R 4 0 R] /P 4 0 R >>"},
             {4, "<< /Parent 2 0 R /Self 4 0 R /AP 7 0 R /Gone 99 0 R >>"},
             {5, "<< >>"},
             {6, "<< >>"},
             {7, "<< >>"}});
    EXPECT_EQ(doc.referrers(4), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(doc.referrers(7), std::vector<int>{4});
    doc.table.deleteObject(4);
    EXPECT_EQ(doc.table.getObject(4), nullptr);
    EXPECT_EQ(doc.text(1), "{/AcroForm:{/Fields:[ref:5]}}");
    EXPECT_EQ(doc.text(2), "{/Annots:[ref:6]}");
    EXPECT_TRUE(doc.changed(1));
    EXPECT_TRUE(doc.changed(2));
    EXPECT_TRUE(doc.referrers(7).empty());
    EXPECT_EQ(doc.referrers(2), std::vector<int>{});
    // Of 4, 6 and 4 in /Annots and /P 4, only the reference to 6 is left in object 2's list.
    EXPECT_EQ(doc.references(2), 1u); // only 6 0 R is left in its list
    // The rest of the table is still consistent.
    doc.table.deleteObject(6);
    EXPECT_EQ(doc.text(2), "{/Annots:[]}");
    EXPECT_EQ(doc.references(2), 0u);
    // A deleted number is invalid from then on.
    expectEx([&] { doc.table.deleteObject(4); }, "invalid obnum");
}

TEST(PdfObjects, ForgetReferrer) {
    Doc doc({{1, "<< /A 3 0 R >>"}, {2, "<< /B 3 0 R >>"}, {3, "<< >>"}});
    doc.table.forgetReferrer(3, doc.table.getValue(1));
    EXPECT_EQ(doc.referrers(3), std::vector<int>{2});
    // A token that is neither a reference nor a dictionary is ignored rather than rejected.
    doc.table.forgetReferrer(3, Tok::makeInt(2).get()); // neither reference nor dictionary
    EXPECT_EQ(doc.referrers(3), std::vector<int>{2});
    expectEx([&] { doc.table.forgetReferrer(9, doc.table.getValue(2)); }, "invalid obNum");
}

// setObject drops the referrers the old value's references created, and it accepts a PageDict in
// place of a plain object.
TEST(PdfObjects, ReplacingAnObjectLeavesNoStaleReferrer) {
    Doc doc({{1, "<< /A 2 0 R >>"}, {2, "<< >>"}});
    doc.table.setObject(1, std::make_unique<PdfObject>(1, Tok::makeDict(1)));
    EXPECT_TRUE(doc.referrers(2).empty());
    doc.table.setObject(2, std::make_unique<PageDict>(2, Tok::makeDict(2)));
    EXPECT_TRUE(doc.table.getObject(2)->isPage());
}
