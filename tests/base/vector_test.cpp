/*
 * Checks Vector capacity growth, zero padding when set goes past the end, remove returning the
 * element, and zero for indices out of range.
 */
#include <gtest/gtest.h>

#include "base/vector.h"

using namespace pdflib;

TEST(Vector, GrowthPaddingAndRemoval) {
    Vector<int> v(5);
    v.add(1);
    EXPECT_EQ(v.capacity(), 5u);
    for (int i = 0; i < 5; ++i)
        v.add(i);
    EXPECT_EQ(v.capacity(), 7u);
    v.set(10, 9);
    EXPECT_EQ(v.count(), 11u);
    EXPECT_EQ(v.get(8), 0);
    EXPECT_EQ(v.remove(0), 1);
    EXPECT_EQ(v.get(0), 0);
    EXPECT_EQ(v.get(100), 0);
}
