#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

TEST(FormatText, FormatsWhateverTheLength) {
    EXPECT_EQ(pdflib::formatText("obj %d at %s: %s", 12, "0x1f", "100%"), "obj 12 at 0x1f: 100%");
    EXPECT_EQ(pdflib::formatText("%s", ""), "");
    // Longer than any fixed buffer a caller might have had.
    const std::string big(100000, 'x');
    EXPECT_EQ(pdflib::formatText("[%s]", big.c_str()), "[" + big + "]");
    // Embedded NULs from %c are kept: the length comes from the formatter.
    EXPECT_EQ(pdflib::formatText("a%cb", 0), std::string("a\0b", 3));
}
