/*
 * Checks hex encoding of byte vectors and strings, at two digits per byte in either case. It also
 * checks digit decoding, where -1 marks any character that is not a hex digit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

using pdflib::HexCase;
using pdflib::hexDigitValue;
using pdflib::hexEncode;

TEST(Hex, EncodesEveryByteAsTwoDigits) {
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0x10, 0x9a, 0xff};
    EXPECT_EQ(hexEncode(bytes), "000f109aff");
    EXPECT_EQ(hexEncode(bytes, HexCase::Upper), "000F109AFF");
    EXPECT_EQ(hexEncode(std::string("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(hexEncode(std::vector<uint8_t>{}), "");
}

TEST(Hex, DigitValues) {
    for (char c = '0'; c <= '9'; ++c)
        EXPECT_EQ(hexDigitValue(c), c - '0');
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(hexDigitValue(static_cast<char>('a' + i)), 10 + i);
        EXPECT_EQ(hexDigitValue(static_cast<char>('A' + i)), 10 + i);
    }
    // These are the ASCII neighbours of each digit range, plus a space, NUL and a high byte; the
    // failing character's code is printed.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
}
