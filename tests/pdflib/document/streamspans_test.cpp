// StreamSpans: the spans of streams set aside, found again by object number (the last one
// recorded for a number wins), and the "stream" keyword found back from where the data starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "pdflib/document/streamspans.h"

using namespace pdflib;

TEST(StreamSpans, KeywordIsFoundBackFromTheDataStart) {
    struct Case {
        std::string bytes;
        int64_t dataStart;
        int64_t keyword;
    } const cases[] = {
        {">>stream\nabc", 9, 2},  {">>stream\r\nabc", 10, 2},  {">>stream\rabc", 9, 2},
        {">>streamabc", 8, 2},    {"stream\n\nabc", 7, 0},     {">>stream\n\r\nabc", 9, 2},
        {">>strean\nabc", 9, -1}, {">>stream\n\nabc", 10, -1}, {"tream\nabc", 6, -1},
        {"stream\nabc", 0, -1},   {"stream\nabc", 11, -1},     {"stream\nabc", -1, -1},
    };
    for (const Case& c : cases) {
        const std::span<const uint8_t> image(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                             c.bytes.size());
        EXPECT_EQ(StreamSpans::keywordBefore(image, c.dataStart), c.keyword)
            << "case " << c.bytes << " at " << c.dataStart;
    }
}

TEST(StreamSpans, TheLastSpanRecordedForANumberIsFound) {
    StreamSpans spans;
    EXPECT_TRUE(spans.add(9, {100, 5}));
    EXPECT_TRUE(spans.add(3, {40, 0}));
    EXPECT_TRUE(spans.add(9, {200, 7})); // read again from elsewhere
    EXPECT_TRUE(spans.add(1000, {300, 1}));
    EXPECT_FALSE(spans.add(0, {1, 1}));
    EXPECT_FALSE(spans.add(4, {-1, 1}));
    EXPECT_FALSE(spans.add(4, {1, int64_t{std::numeric_limits<uint32_t>::max()} + 1}));
    StreamSpans::Span span;
    ASSERT_TRUE(spans.find(9, span));
    EXPECT_EQ(span.dataStart, 200);
    EXPECT_EQ(span.length, 7);
    ASSERT_TRUE(spans.find(3, span));
    EXPECT_EQ(span.dataStart, 40);
    EXPECT_TRUE(spans.find(1000, span));
    EXPECT_FALSE(spans.find(4, span));
    EXPECT_FALSE(spans.find(5000, span));
    EXPECT_FALSE(spans.find(-2, span));
    // Recorded after a lookup sorted the list.
    EXPECT_TRUE(spans.add(2, {10, 2}));
    ASSERT_TRUE(spans.find(2, span));
    EXPECT_EQ(span.dataStart, 10);
    ASSERT_TRUE(spans.find(9, span));
    EXPECT_EQ(span.dataStart, 200);
    spans.clear();
    EXPECT_FALSE(spans.find(9, span));
}
