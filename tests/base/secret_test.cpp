#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secret.h"

using namespace pdflib;

// A secret read one character at a time comes out whole however often its buffer grows, and
// the wipe empties every kind of secret.
TEST(Secret, GrowsWhileReadAndWipesToEmpty) {
    for (const size_t length : {0u, 1u, 15u, 16u, 64u, 200u, 5000u}) {
        std::string expected;
        std::string secret;
        for (size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>('a' + i % 26);
            expected.push_back(c);
            appendSecretChar(secret, c);
        }
        EXPECT_EQ(secret, expected) << length;
        wipeSecret(secret);
        EXPECT_TRUE(secret.empty());
    }
    std::u16string wide = u"p\u00e4ss";
    wipeSecret(wide);
    EXPECT_TRUE(wide.empty());
    std::vector<uint8_t> bytes = {1, 2, 3};
    wipeSecret(bytes);
    EXPECT_TRUE(bytes.empty());
    const WipedString held("pin");
    EXPECT_EQ(held.get(), "pin");
}
