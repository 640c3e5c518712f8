#include "pdflib/crypto/sizecache.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/cryptotest.h"

using pdflib::SizeCache;

namespace {

constexpr char kKey[] = "Software\\Vellumkeep";

class SizeCacheTest : public ::testing::Test {
protected:
    SizeCacheTest() : m_home("vk-sizecache"), m_env("VELLUMKEEP_HOME", m_home.str()) {}

    static std::string stored() {
        return platform::registryReadString(kKey, "certSizeCache").value_or("<none>");
    }

    vktest::TempDir m_home;
    vktest::ScopedEnv m_env;
};

TEST_F(SizeCacheTest, LoadsPairsAndStoresOnlyGrowingSizesInKeyOrder) {
    // An odd last piece is ignored, a later pair overrides an earlier one, empty pieces drop.
    ASSERT_TRUE(
        platform::registryWriteString(kKey, "certSizeCache", "B-1;300;;A-0;100;B-1;400;odd"));
    SizeCache cache;
    EXPECT_EQ(cache.lookup("B-1"), 400);
    EXPECT_EQ(cache.lookup("A-0"), 100);
    EXPECT_EQ(cache.lookup("odd"), std::nullopt);

    cache.store("A-0", 50); // smaller: nothing changes, nothing is written
    EXPECT_EQ(cache.lookup("A-0"), 100);
    EXPECT_EQ(stored(), "B-1;300;;A-0;100;B-1;400;odd");

    cache.recordTimestampSize("http://tsa.example/ http://other.example/", 5000);
    EXPECT_EQ(stored(), "A-0;100;B-1;400;http://tsa.example/ http://other.example/;5000;");
    cache.recordSignatureSize("ABCDEF", false, 150);
    EXPECT_EQ(stored(),
              "A-0;100;ABCDEF-0;150;B-1;400;http://tsa.example/ http://other.example/;5000;");
    cache.recordSignatureSize("ABCDEF", false, 150); // equal: unchanged
    EXPECT_EQ(cache.lookup("ABCDEF-0"), 150);

    // Another run reads what was written.
    SizeCache next;
    EXPECT_EQ(next.lookup("ABCDEF-0"), 150);
    EXPECT_EQ(next.lookup(SizeCache::signatureKey("B", true)), 400);
}

TEST_F(SizeCacheTest, WorksWithoutAStoredValue) {
    SizeCache cache;
    EXPECT_EQ(cache.lookup("X-1"), std::nullopt);
    cache.store("X-1", 7);
    EXPECT_EQ(stored(), "X-1;7;");

    ASSERT_TRUE(platform::registryWriteString(kKey, "certSizeTS", "old"));
    cache.deleteStored();
    EXPECT_EQ(stored(), "<none>");
    EXPECT_EQ(platform::registryReadString(kKey, "certSizeTS"), std::nullopt);
    EXPECT_EQ(cache.lookup("X-1"), std::nullopt);
    cache.store("X-1", 5); // measured anew: smaller sizes are accepted again
    EXPECT_EQ(stored(), "X-1;5;");
}

// Stored sizes that cannot be real (negative, zero, past 1 MB, past the int range, not a
// number) are ignored and dropped from the stored text; the plausible ones stay.
TEST_F(SizeCacheTest, ImplausibleStoredSizesAreIgnoredAndRewritten) {
    const char* hostile[] = {"-5",          "0",          "1048577",
                             "2147483647",  "2147483648", "99999999999999999999",
                             "-2147483648", "abc",        "+12"};
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(platform::registryWriteString(kKey, "certSizeCache",
                                                  std::string("A-1;") + value + ";B-1;1048576;"));
        SizeCache cache;
        EXPECT_EQ(cache.lookup("A-1"), std::nullopt);
        EXPECT_EQ(cache.lookup("B-1"), 1048576);
        EXPECT_EQ(stored(), "B-1;1048576;");
        cache.store("A-1", 2147483647); // never recorded either
        EXPECT_EQ(cache.lookup("A-1"), std::nullopt);
    }
}

} // namespace
