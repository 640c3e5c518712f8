/*
 * Checks platform::rand and platform::srand against fixed sequences and their range. It also
 * checks platform::tickCount against real sleeping and platform::timeZoneBias against the TZ
 * variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/rand.h"

TEST(Rand, ClassicSequence) {
    // Sequence of the classic generator for seed 1 and seed 12345.
    platform::srand(1);
    // Fixed expected values, so any change to the generator's arithmetic breaks this test.
    const int seed1[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int expected : seed1)
        EXPECT_EQ(platform::rand(), expected);
    platform::srand(12345);
    const int seed12345[] = {7584, 19164, 25795};
    for (int expected : seed12345)
        EXPECT_EQ(platform::rand(), expected);
}

TEST(Rand, StaysInRangeAndReseedRepeats) {
    // Uses the largest 32-bit seed to check that values stay within 0..kRandMax and that reseeding
    // repeats them.
    platform::srand(0xFFFFFFFFu);
    int first[100];
    for (int& v : first) {
        v = platform::rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, platform::kRandMax);
    }
    platform::srand(0xFFFFFFFFu);
    for (int v : first)
        EXPECT_EQ(platform::rand(), v);
}

TEST(Clock, TickCountIsMonotonicMilliseconds) {
    const uint32_t a = platform::tickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t b = platform::tickCount();
    // Unsigned subtraction gives the right interval even if the counter wraps between the two
    // reads. The 19 allows for a millisecond of rounding.
    EXPECT_GE(static_cast<uint32_t>(b - a), 19u);
    EXPECT_LT(static_cast<uint32_t>(b - a), 5000u);
}

TEST(Clock, TimeZoneBiasInMinutesWestOfUtc) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        int bias;
    } cases[] = {{"UTC0", 0}, {"EST5EDT", 300}, {"CET-1CEST", -60}, {"IST-5:30", -330}};
    for (const auto& c : cases) {
        // timeZoneBias is called right after setenv with no tzset, so it must take up the new TZ
        // itself. The POSIX strings give 0, 300, -60 and -330 minutes.
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(platform::timeZoneBias(), c.bias) << "case " << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored TZ for the tests that follow.
    tzset();
}
