/*
 * Checks Ex text: the base name under either slash style, the line, the message, then exactly one
 * line feed.
 */
#include <gtest/gtest.h>

#include "base/ex.h"

using namespace pdflib;

TEST(Ex, TextUsesBaseNameAndAddsOneLineFeed) {
    EXPECT_EQ(Ex("a/b/pdfmem.cpp", 12, "bad").text(), "[pdfmem.cpp:12] bad\n");
    EXPECT_EQ(Ex("c:\\src\\digsig.cpp", 7, "x\n").text(), "[digsig.cpp:7] x\n");
    EXPECT_EQ(Ex("plain", 1, "").text(), "[plain:1] \n");
    EXPECT_EQ(Ex::format("f.cpp", 2, "%d%%", 5).message(), "5%");
}
