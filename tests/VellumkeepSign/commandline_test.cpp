/*
 * Unit tests of the command-line parser: integerValue and flagValue on single strings,
 * parseArguments turning an argument vector (program name first) into an action, a parameter map
 * and a message, and the option table that names are checked against. The table is walked in name
 * order and holds exactly two required options. The last test goes through every option in the
 * table that takes a value and checks all three spellings, so an option added to the table is
 * tested without editing the tests.
 */
#include <gtest/gtest.h>

#include <climits>

#include "VellumkeepSign/commandline.h"

using namespace vksign;

// integerValue skips leading ASCII white space, takes one optional sign, then reads ASCII decimal
// digits up to the first other character. Only an empty text gives the default argument (1 here).
// Results outside int32 clamp to INT32_MAX or INT32_MIN instead of wrapping.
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
    // consoleText turns the UTF-16 case text into something printable for the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(integerValue(c.text, 1), c.expected) << "case " << consoleText(c.text);
}

// Going by these cases, flagValue is true when the first code unit is 'y', 'Y' or '1', so "10" and
// "y!" pass. "true", "on", " y" and a Cyrillic letter that looks like y all fail.
TEST(CommandLine, FlagValues) {
    for (const char16_t* yes : {u"y", u"Y", u"1", u"yes", u"Yes", u"10", u"y!"})
        EXPECT_TRUE(flagValue(yes)) << consoleText(yes);
    for (const char16_t* no : {u"", u"n", u"no", u"0", u"true", u"on", u" y", u"\u0443"})
        EXPECT_FALSE(flagValue(no)) << consoleText(no);
}

TEST(CommandLine, ParameterMapKeepsValuesVerbatim) {
    // Argument zero is the program name and is not parsed. "-x" and "stray" are not names and are
    // skipped. "/page" right after "/location" becomes its value, and the second "/f" replaces the
    // first.
    const std::vector<std::u16string> args = {u"prog",      u"/f",    u"a.pdf", u"/f",    u"b.pdf",
                                              u"/reason",   u"",      u"/sha1", u"ab cd", u"-x",
                                              u"/location", u"/page", u"stray", u"/pass", u"%S%n"};
    const ParseResult r = parseArguments(args);
    // Both required options, f and sha1, are present, so the action is Run.
    ASSERT_EQ(r.action, ParseResult::Action::Run);
    const ParameterMap expected = {{u"f", u"b.pdf"},
                                   {u"reason", u""},
                                   {u"sha1", u"ab cd"},
                                   {u"location", u"/page"},
                                   {u"pass", u"%S%n"}};
    EXPECT_EQ(r.params, expected);
    // optionValue gives an empty string both for a value given as empty and for an option never
    // given, so the two cases cannot be told apart through it.
    EXPECT_EQ(optionValue(r.params, u"reason"), u"");
    EXPECT_EQ(optionValue(r.params, u"width"), u""); // not given: empty
}

TEST(CommandLine, TableOrderIsCodeUnitOrder) {
    // Each element of optionTable binds to a name and a spec. The expected string shows the names
    // come out in code-unit order.
    std::u16string order;
    for (const auto& [name, spec] : optionTable())
        order += name + u",";
    EXPECT_EQ(order, u"batch,certified-permission,document-password,document-password-from,"
                     u"embed-revocation,f,font,height,help,image-file,"
                     u"incremental,jobs,location,offline,pades,page,pass,pass-from,position,"
                     u"reason,sha1,show-cert-name,show-date,show-date-time,show-dist-name,"
                     u"show-location,show-reason,show-time,text,timestamp-url,verify,"
                     u"verify-format,version,width,x,y,");
    // Only f and sha1 are required, matching the "required parameter" messages; adding a required
    // option changes this count.
    int required = 0;
    for (const auto& [name, spec] : optionTable())
        required += spec.required ? 1 : 0;
    EXPECT_EQ(required, 2);
}

// The slash spelling and the GNU spellings (--name value, --name=value) mean the same, mixed
// as the user likes; a value is never read as a name; names and messages are the same in
// both spellings.
TEST(CommandLine, GnuSpellings) {
    using Action = ParseResult::Action;
    // The message is compared exactly: the unknown-name messages end in a line feed, while the
    // missing-value and required-parameter messages do not.
    struct Case {
        std::vector<std::u16string> args;
        Action action;
        ParameterMap params;
        std::u16string message;
    } cases[] = {
        {{u"/f", u"x", u"/sha1", u"y"}, Action::Run, {{u"f", u"x"}, {u"sha1", u"y"}}, u""},
        {{u"--f", u"x", u"--sha1", u"y"}, Action::Run, {{u"f", u"x"}, {u"sha1", u"y"}}, u""},
        {{u"--f=x", u"--sha1=y"}, Action::Run, {{u"f", u"x"}, {u"sha1", u"y"}}, u""},
        {{u"/f", u"x", u"--sha1=y", u"--page", u"2"},
         Action::Run,
         {{u"f", u"x"}, {u"sha1", u"y"}, {u"page", u"2"}},
         u""},
        {{u"--f=x", u"/sha1", u"y"}, Action::Run, {{u"f", u"x"}, {u"sha1", u"y"}}, u""},
        // Only the first '=' ends the name; the value may be empty or hold '=' and spaces.
        {{u"--f=a=b c.pdf", u"--sha1=", u"--reason==x"},
         Action::Run,
         {{u"f", u"a=b c.pdf"}, {u"sha1", u""}, {u"reason", u"=x"}},
         u""},
        // Values are taken verbatim, whatever they begin with.
        {{u"/f", u"--sha1", u"--sha1", u"y"},
         Action::Run,
         {{u"f", u"--sha1"}, {u"sha1", u"y"}},
         u""},
        {{u"--f", u"/sha1", u"/sha1", u"--help"},
         Action::Run,
         {{u"f", u"/sha1"}, {u"sha1", u"--help"}},
         u""},
        {{u"--f", u"-h", u"--sha1", u"--version"},
         Action::Run,
         {{u"f", u"-h"}, {u"sha1", u"--version"}},
         u""},
        // The later value wins across spellings.
        {{u"/f", u"a", u"--f=b", u"--sha1", u"y"},
         Action::Run,
         {{u"f", u"b"}, {u"sha1", u"y"}},
         u""},
        // Help and version, in every spelling, at once.
        {{u"--help"}, Action::Usage, {}, u""},
        {{u"-h"}, Action::Usage, {}, u""},
        {{u"/f", u"x", u"-h", u"--bogus"}, Action::Usage, {}, u""},
        {{u"/version"}, Action::Version, {}, u""},
        {{u"--version"}, Action::Version, {}, u""},
        {{u"--f", u"x", u"--version", u"/bogus"}, Action::Version, {}, u""},
        // Not names: skipped as before, so nothing is left to do.
        {{u"-f", u"x", u"-sha1", u"y"}, Action::Usage, {}, u""},
        {{u"--", u"-", u"-H", u"-help"}, Action::Usage, {}, u""},
        // The same messages as the slash spelling.
        {{u"--bogus", u"x"}, Action::Fatal, {}, u"unknown paramater: bogus\n"},
        {{u"--bogus=x"}, Action::Fatal, {}, u"unknown paramater: bogus\n"},
        {{u"--F", u"x"}, Action::Fatal, {}, u"unknown paramater: F\n"},
        {{u"--=x"}, Action::Fatal, {}, u"unknown paramater: \n"},
        {{u"---f", u"x"}, Action::Fatal, {}, u"unknown paramater: -f\n"},
        {{u"/f=x"}, Action::Fatal, {}, u"unknown paramater: f=x\n"},
        {{u"/f", u"x", u"--sha1"}, Action::Fatal, {}, u"no value for last parameter"},
        {{u"--sha1=y"}, Action::Fatal, {}, u"required parameter /f 'PDF filename' not present"},
    };
    // The program name is prepended to every case, so c.args holds only the user's arguments.
    for (const auto& c : cases) {
        std::vector<std::u16string> args{u"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string label;
        for (const auto& a : c.args)
            label += " [" + consoleText(a) + "]";
        const ParseResult r = parseArguments(args);
        EXPECT_EQ(r.action, c.action) << "case" << label;
        EXPECT_EQ(r.params, c.params) << "case" << label;
        EXPECT_EQ(r.message, c.message) << "case" << label;
    }
}

// Every option of the table is reached by all three spellings (new options included).
TEST(CommandLine, EveryOptionInEverySpelling) {
    // The required options come first with a dummy value, so each run reaches Run and only the
    // option under test varies.
    std::vector<std::u16string> required{u"prog"};
    for (const auto& [name, spec] : optionTable())
        if (spec.required)
            required.insert(required.end(), {u"/" + name, u"r"});
    for (const auto& [name, spec] : optionTable()) {
        // Options for which takesNoValue holds are skipped, since the three value spellings do not
        // apply to them.
        if (takesNoValue(name))
            continue;
        // Each option is tried as "/name v", "--name v" and "--name=v".
        for (const auto& spelling : std::vector<std::vector<std::u16string>>{
                 {u"/" + name, u"v"}, {u"--" + name, u"v"}, {u"--" + name + u"=v"}}) {
            std::vector<std::u16string> args = required;
            args.insert(args.end(), spelling.begin(), spelling.end());
            const ParseResult r = parseArguments(args);
            EXPECT_EQ(r.action, ParseResult::Action::Run) << consoleText(spelling[0]);
            // For a required option, the test value "v" comes after the dummy "r", so this passes
            // only because the later value wins.
            EXPECT_EQ(optionValue(r.params, name), u"v") << consoleText(spelling[0]);
        }
    }
}
