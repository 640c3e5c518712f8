/*
 * Tests the ASCII85 and ASCIIHex decoders against fixture files and small inputs. Each decoder
 * fills an output vector and returns true, and raises Ex with a fixed message on a character it
 * cannot use.
 */
#include <gtest/gtest.h>

#include "base/ex.h"
#include "pdflib/filters/ascii85.h"
#include "pdflib/filters/asciihex.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::bytesOf;
using vktest::filterFixture;

// The ASCII85 and hex fixtures both decode to the same mixed.out bytes.
TEST(Ascii85Decode, DecodesPythonsEncoding) {
    // a85encode output wrapped at 75 columns, with "z" groups and a partial last group
    std::vector<uint8_t> out;
    ASSERT_TRUE(ascii85Decode(filterFixture("mixed.a85"), out));
    EXPECT_EQ(out, filterFixture("mixed.out"));
}

TEST(Ascii85Decode, Cases) {
    struct Case {
        std::string input;
        std::vector<uint8_t> expected;
    };
    // A group of five digits gives four bytes and a final group of n digits gives n-1 bytes. White
    // space is skipped between digits, including the NUL byte after the group in the 0xFF case.
    const Case cases[] = {
        {"z~>", {0, 0, 0, 0}},
        {"zz~>", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"87cURD]j7BEbo80~>", bytesOf("Hello world!")},
        {"87cUR D]j7B\nEbo\r80\t~>", bytesOf("Hello world!")},
        {"8,~>", bytesOf("H")},        // two digits: one byte
        {"87_~>", bytesOf("He")},      // three digits: two bytes
        {"87cT~>", bytesOf("Hel")},    // four digits: three bytes
        {"87cUR8~>", bytesOf("Hell")}, // a single leftover digit adds nothing
        {"~>", {}},
        {std::string("s8W-!\0~>", 8), {0xFF, 0xFF, 0xFF, 0xFF}},
        // a missing end marker ends the data like "~>"
        {"87cURD]j7BEbo80", bytesOf("Hello world!")},
        {"87cT", bytesOf("Hel")},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(ascii85Decode(bytesOf(c.input), out)) << c.input;
        EXPECT_EQ(out, c.expected) << c.input;
    }
}

TEST(Ascii85Decode, FormatErrorsRaise) {
    struct Case {
        const char* input;
        const char* message;
    };
    // A character outside the digit range, a z inside a partial group, and a ~ not followed by >
    // all raise.
    const Case cases[] = {
        {"87cUv~>", "bad character in ascii85 decode"},
        {"87{~>", "bad character in ascii85 decode"},
        {"87z~>", "z inside ascii85 5-tuple"},
        {"87cUR~x", "~ without > in ascii85 section\n"},
        {"87cUR~", "~ without > in ascii85 section\n"},
    };
    for (const auto& c : cases) {
        try {
            std::vector<uint8_t> out;
            ascii85Decode(bytesOf(c.input), out);
            ADD_FAILURE() << "no exception for " << c.input;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << c.input;
            // Only the base name of the raising source file is compared, so the result does not
            // depend on where the build puts the sources.
            EXPECT_EQ(sourceBaseName(e.file()), "ascii85.cpp");
        }
    }
}

TEST(AsciiHexDecode, DecodesPythonsEncodingAndCases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(asciiHexDecode(filterFixture("mixed.hex"), out));
    EXPECT_EQ(out, filterFixture("mixed.out"));

    struct Case {
        std::string input;
        std::vector<uint8_t> expected;
    };
    // An odd number of digits is completed with 0, so "4a4" gives 4A 40. Digits of either case are
    // accepted, and white space including NUL, tab, CR and form feed is skipped.
    const Case cases[] = {
        {"4a4>", {0x4A, 0x40}},
        {"4A 4\n>", {0x4A, 0x40}},
        {std::string("ff\0\t\r\x0c 00>", 10), {0xFF, 0x00}},
        {">", {}},
        {"61>62", {0x61}},      // bytes after the end marker are ignored
        {"4142", {0x41, 0x42}}, // a missing end marker ends the data like '>'
        {"4a4", {0x4A, 0x40}},
        {"", {}},
    };
    // out is reused across cases, so the decoder must replace what it held rather than append to
    // it.
    for (const auto& c : cases) {
        ASSERT_TRUE(asciiHexDecode(bytesOf(c.input), out)) << c.input;
        EXPECT_EQ(out, c.expected) << c.input;
    }
}

TEST(AsciiHexDecode, FormatErrorsRaise) {
    struct Case {
        const char* input;
        const char* message;
    };
    // A leading '<' is treated as a bad character, not as a delimiter.
    const Case cases[] = {
        {"4g>", "bad character in asciihex5 decode"},
        {"<41>", "bad character in asciihex5 decode"},
    };
    for (const auto& c : cases) {
        try {
            std::vector<uint8_t> out;
            asciiHexDecode(bytesOf(c.input), out);
            ADD_FAILURE() << "no exception for " << c.input;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << c.input;
        }
    }
}
