#include <gtest/gtest.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokwriter.h"

using namespace pdflib;

namespace {

std::string serialise(const Tok* t) {
    MemBuffer out;
    TokWriter w(out);
    w.write(t);
    return std::string(out.text());
}

} // namespace

TEST(Tok, MakersSetKindValueAndText) {
    EXPECT_EQ(Tok::makeNull(3)->type, TokType::Null);
    EXPECT_EQ(Tok::makeNull(3)->objNum, 3);
    EXPECT_EQ(Tok::makeBool(true)->intValue, 1);
    auto i = Tok::makeInt(-5, 7);
    EXPECT_EQ(i->type, TokType::Number);
    EXPECT_FALSE(i->hasText());
    EXPECT_EQ(i->objNum, 7);
    auto r = Tok::makeRef(12);
    EXPECT_EQ(r->type, TokType::Reference);
    EXPECT_EQ(r->intValue, 12);
    auto n = Tok::makeName("/Type");
    EXPECT_TRUE(n->ownsText());
    EXPECT_TRUE(n->equals(TokType::Name, "/Type"));
    EXPECT_FALSE(n->equals(TokType::Name, "/Typ"));
    EXPECT_FALSE(n->equals(TokType::Keyword, "/Type"));
    auto real = Tok::makeReal(0.5);
    EXPECT_TRUE(real->isReal);
    EXPECT_EQ(real->text(), "0.500");
    EXPECT_EQ(Tok::makeReal(2)->text(), "2.000");
    EXPECT_EQ(Tok::makeReal(-1.25)->text(), "-1.250");
}

TEST(Tok, SetRealTrimsZerosAndPoint) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{612, "612"},        {0.5, "0.5"},      {2.5, "2.5"}, {-3.25, "-3.25"},
                 {0.12345, "0.1235"}, {100.10, "100.1"}, {0, "0"}};
    for (const auto& c : cases) {
        auto t = Tok::makeInt(9);
        t->setReal(c.value);
        EXPECT_EQ(t->text(), c.text) << "case " << c.value;
        EXPECT_TRUE(t->isReal);
        EXPECT_EQ(t->intValue, 0);
        EXPECT_DOUBLE_EQ(t->getReal(), std::stod(c.text));
    }
}

TEST(Tok, SetIntDropsText) {
    auto t = Tok::makeReal(1.5);
    t->setInt(42);
    EXPECT_FALSE(t->hasText());
    EXPECT_FALSE(t->isReal);
    EXPECT_EQ(serialise(t.get()), "42 ");
}

TEST(Tok, GetRealOfRealWithoutTextRaises) {
    auto t = Tok::makeInt(3);
    EXPECT_DOUBLE_EQ(t->getReal(), 3.0);
    t->isReal = true;
    try {
        t->getReal();
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected string");
        EXPECT_EQ(sourceBaseName(e.file()), "tok.cpp");
    }
}

TEST(Tok, DictionaryLookupAndEntries) {
    auto d = Tok::makeDict(4);
    EXPECT_EQ(d->findKey("/A"), -1);
    EXPECT_EQ(d->get("/A"), nullptr);
    d->addEntry("/Type", "/Page");
    d->addEntry("/Count", 3);
    d->addRefEntry("/Parent", 2);
    d->addEntry("/Count", 5); // appended, not replaced: the first one wins on lookup
    EXPECT_EQ(d->keyCount(), 4);
    EXPECT_EQ(d->get("/Count")->intValue, 3);
    EXPECT_EQ(d->get("/Parent")->type, TokType::Reference);
    EXPECT_EQ(d->get("/Parent")->objNum, 4);
    EXPECT_TRUE(d->isType("/Page"));
    EXPECT_TRUE(d->isType(Tok::makeName("/Page").get()));
    EXPECT_FALSE(d->isType("/Pages"));
    EXPECT_EQ(d->getItem(99), nullptr);
    EXPECT_EQ(d->getKey(-1), nullptr);
    auto [key, value] = d->removeEntry(0);
    EXPECT_TRUE(key->equals(TokType::Name, "/Type"));
    EXPECT_EQ(d->keyCount(), 3);
    EXPECT_FALSE(d->isType("/Page"));
}

TEST(Tok, ArrayEditing) {
    auto a = Tok::makeArray();
    a->addItem(Tok::makeInt(2));
    a->insertFirst(Tok::makeInt(1));
    a->addItem(Tok::makeInt(3));
    EXPECT_EQ(serialise(a.get()), "[1 2 3 ]");
    auto removed = a->removeItem(1);
    EXPECT_EQ(removed->intValue, 2);
    EXPECT_EQ(a->removeItem(5), nullptr);
    auto old = a->replaceItem(0, Tok::makeName("/X"));
    EXPECT_EQ(old->intValue, 1);
    EXPECT_EQ(serialise(a.get()), "[/X 3 ]");
}

TEST(Tok, SetRectReplacesOrAppends) {
    const double rect[4] = {0, 0.5, 612, 792.25};
    auto d = Tok::makeDict();
    d->setRect("/Rect", rect);
    EXPECT_EQ(serialise(d.get()), "<</Rect [0.000 0.500 612.000 792.250 ]>>\n");
    d->setRect("/Rect", rect); // now present: elements set with setReal
    EXPECT_EQ(serialise(d.get()), "<</Rect [0 0.5 612 792.25 ]>>\n");
    d->addEntry("/Bad", Tok::makeArray());
    try {
        d->setRect("/Bad", rect);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "invalid array size");
    }
}

TEST(Tok, CloneIsDeepAndOwnsText) {
    const char source[] = "/Name";
    auto d = Tok::makeDict(3);
    d->addEntry("/K", Tok::makeView(TokType::Name, source, 5, 3));
    auto a = Tok::makeArray(3);
    a->addItem(Tok::makeRef(8, 3));
    d->addEntry("/L", std::move(a));
    auto copy = d->clone();
    EXPECT_EQ(serialise(copy.get()), serialise(d.get()));
    EXPECT_TRUE(copy->get("/K")->ownsText());
    EXPECT_NE(copy->get("/K")->textData(), source);
    EXPECT_EQ(copy->get("/L")->getItem(0)->intValue, 8);
    EXPECT_NE(copy->get("/L"), d->get("/L"));
}

TEST(Tok, OwnTextMovesChildViewsIntoOneCopy) {
    std::string image = "<< /A (x) /B [1 2.5] >>";
    auto d = Tok::makeView(TokType::Dictionary, image.data(), static_cast<int>(image.size()));
    d->addEntry("/A", Tok::makeView(TokType::String, image.data() + 6, 3));
    auto a = Tok::makeView(TokType::Array, image.data() + 13, 7);
    a->addItem(Tok::makeView(TokType::Number, image.data() + 14, 1));
    a->addItem(Tok::makeView(TokType::Number, image.data() + 16, 3));
    a->addItem(Tok::makeView(TokType::Reference, image.data() + 14, 1));
    d->addEntry("/B", std::move(a));
    d->ownText();
    const std::string before = serialise(d.get());
    EXPECT_TRUE(d->ownsText());
    const Tok* s = d->get("/A");
    EXPECT_FALSE(s->ownsText());
    EXPECT_GE(s->textData(), d->textData());
    EXPECT_LT(s->textData(), d->textData() + d->textLength());
    EXPECT_FALSE(d->get("/B")->getItem(2)->hasText()); // references keep no text
    image.assign(image.size(), '#');                   // the original bytes are gone
    EXPECT_EQ(serialise(d.get()), before);
    EXPECT_EQ(d->get("/B")->getItem(1)->text(), "2.5");
    // A detached child is made independent of its root's buffer.
    auto detached = d->get("/B")->removeItem(1);
    d.reset();
    EXPECT_EQ(detached->text(), "2.5");
}

TEST(Tok, SetObjNumStampsSubtree) {
    auto d = Tok::makeDict();
    auto a = Tok::makeArray();
    a->addItem(Tok::makeRef(3));
    d->addEntry("/A", std::move(a));
    d->setObjNum(9);
    EXPECT_EQ(d->objNum, 9);
    EXPECT_EQ(d->getKey(0)->objNum, 9);
    EXPECT_EQ(d->get("/A")->getItem(0)->objNum, 9);
}

TEST(Tok, Builders) {
    EXPECT_EQ(serialise(Tok::makeIdentityMatrix().get()), "[1 0 0 1 0 0 ]");
    EXPECT_EQ(serialise(Tok::makeFontBBoxArray().get()), "[-665 -210 2000 728 ]");
    const double m[6] = {0, 1, -1, 0, 10.5, 0};
    EXPECT_EQ(serialise(Tok::makeMatrix(m).get()), "[0.000 1.000 -1.000 0.000 10.500 0.000 ]");
    int widths[224];
    for (int i = 0; i < 224; ++i)
        widths[i] = 500 + i;
    auto w = Tok::makeWidthsArray(widths);
    EXPECT_EQ(w->itemCount(), 224);
    EXPECT_EQ(w->getItem(223)->intValue, 723);
}

TEST(PdfObject, AddReferrerSkipsDuplicatesAndNonPositive) {
    PdfObject target(5, Tok::makeDict(5));
    auto a = Tok::makeDict(1);
    a->intValue = 1;
    auto sameNumber = Tok::makeDict(1);
    sameNumber->intValue = 1;
    auto zero = Tok::makeDict(0);
    target.addReferrer(a.get());
    target.addReferrer(a.get());
    target.addReferrer(sameNumber.get());
    target.addReferrer(zero.get());
    EXPECT_EQ(target.referrers().count(), 1u);
    // Long lists use an index; the rule is the same.
    std::vector<TokPtr> many;
    for (int i = 2; i < 60; ++i) {
        many.push_back(Tok::makeDict(i));
        many.back()->intValue = i;
        target.addReferrer(many.back().get());
        target.addReferrer(many.back().get());
    }
    EXPECT_EQ(target.referrers().count(), 59u);
    EXPECT_TRUE(target.removeReferrer(many[10].get()));
    EXPECT_FALSE(target.removeReferrer(many[10].get()));
    target.addReferrer(many[10].get());
    EXPECT_EQ(target.referrers().count(), 59u);
}

TEST(PdfObject, RemoveReferenceFindsNestedAndDropsFromList) {
    auto value = Tok::makeDict(4);
    auto kids = Tok::makeArray(4);
    Tok* r7 = kids->addItem(Tok::makeRef(7, 4));
    kids->addItem(Tok::makeRef(8, 4));
    value->addEntry("/Kids", std::move(kids));
    Tok* p7 = value->addRefEntry("/P", 7);
    PdfObject obj(4, std::move(value));
    obj.references.add(r7);
    obj.references.add(p7);
    auto probe = Tok::makeRef(7);
    EXPECT_TRUE(obj.removeReference(probe.get()));
    EXPECT_TRUE(obj.changed);
    EXPECT_EQ(obj.references.count(), 1u);
    EXPECT_EQ(obj.value->get("/Kids")->itemCount(), 1);
    EXPECT_TRUE(obj.removeReference(probe.get()));
    EXPECT_EQ(obj.value->findKey("/P"), -1);
    EXPECT_EQ(obj.references.count(), 0u);
    EXPECT_FALSE(obj.removeReference(probe.get()));
}

TEST(StreamDict, WritesDictionaryAndData) {
    auto d = Tok::makeDict(3);
    d->addEntry("/Type", "/XRef");
    StreamDict s(3, std::move(d));
    EXPECT_TRUE(s.isXRef);
    EXPECT_FALSE(s.isMetadata);
    EXPECT_EQ(s.kind, ObjectKind::Stream);
    s.data.writeText("abc");
    MemBuffer out;
    TokWriter w(out);
    s.write(w);
    EXPECT_EQ(out.text(), "<</Type /XRef >>\nstream\nabc\nendstream\n");
    PageDict page(2, Tok::makeDict(2));
    EXPECT_TRUE(page.isPage());
}
