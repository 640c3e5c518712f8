#include <gtest/gtest.h>

#include <climits>

#include "VellumkeepSign/commandline.h"

using namespace vksign;

TEST(CommandLine, IntegerValues) {
    struct Case {
        std::u16string text;
        int32_t expected;
    } cases[] = {
        {u"", 1}, // empty: the default
        {u"3", 3},
        {u"3x", 3},
        {u"abc", 0}, // no digits: 0, not the default
        {u"x3", 0},
        {u" \t\n\v\f\r42", 42},
        {u"+7", 7},
        {u"-7", -7},
        {u"- 7", 0},
        {u"+-7", 0},
        {u"0x10", 0},
        {u"007", 7},
        {u"1.9", 1},
        {u"1e3", 1},
        {u"\u00A012", 0}, // only ASCII white space is skipped
        {u"\uFF13", 0},   // only ASCII digits count
        {u"2147483647", INT32_MAX},
        {u"2147483648", INT32_MAX}, // clamped
        {u"99999999999999999999999", INT32_MAX},
        {u"-2147483648", INT32_MIN},
        {u"-2147483649", INT32_MIN},
        {u"-99999999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(integerValue(c.text, 1), c.expected) << "case " << consoleText(c.text);
}

TEST(CommandLine, FlagValues) {
    for (const char16_t* yes : {u"y", u"Y", u"1", u"yes", u"Yes", u"10", u"y!"})
        EXPECT_TRUE(flagValue(yes)) << consoleText(yes);
    for (const char16_t* no : {u"", u"n", u"no", u"0", u"true", u"on", u" y", u"\u0443"})
        EXPECT_FALSE(flagValue(no)) << consoleText(no);
}

TEST(CommandLine, ParameterMapKeepsValuesVerbatim) {
    const std::vector<std::u16string> args = {u"prog",      u"/f",    u"a.pdf", u"/f",    u"b.pdf",
                                              u"/reason",   u"",      u"/sha1", u"ab cd", u"-x",
                                              u"/location", u"/page", u"stray", u"/pass", u"%S%n"};
    const ParseResult r = parseArguments(args);
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    const ParameterMap expected = {{u"f", u"b.pdf"},
                                   {u"reason", u""},
                                   {u"sha1", u"ab cd"},
                                   {u"location", u"/page"},
                                   {u"pass", u"%S%n"}};
    EXPECT_EQ(r.params, expected);
    EXPECT_EQ(optionValue(r.params, u"reason"), u"");
    EXPECT_EQ(optionValue(r.params, u"width"), u""); // not given: empty
}

TEST(CommandLine, TableOrderIsCodeUnitOrder) {
    std::u16string order;
    for (const auto& [name, spec] : optionTable())
        order += name + u",";
    EXPECT_EQ(order, u"certified-permission,document-password,document-password-from,"
                     u"embed-revocation,f,height,help,image-file,incremental,"
                     u"location,pades,page,pass,pass-from,position,"
                     u"reason,sha1,show-cert-name,show-date,show-date-time,show-dist-name,"
                     u"show-location,show-reason,show-time,timestamp-url,width,x,y,");
    int required = 0;
    for (const auto& [name, spec] : optionTable())
        required += spec.required ? 1 : 0;
    EXPECT_EQ(required, 2);
}
