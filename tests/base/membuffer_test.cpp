/*
 * Checks MemBuffer appends: growth, lengths of zero or below that are ignored, and views. A view
 * copies the bytes it shows on its first write and leaves the originals alone, and an append may
 * read from the buffer's own bytes.
 */
#include <gtest/gtest.h>

#include "base/membuffer.h"

using namespace pdflib;

TEST(MemBuffer, AppendsAndGrowsByHalf) {
    MemBuffer b;
    EXPECT_TRUE(b.writeBytes("abc", 3));
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.lastByte(), 'c');
    EXPECT_GE(b.capacity(), 4u); // (0 + 3) * 3 / 2
    EXPECT_TRUE(b.writeBytes("x", 0));
    // A negative length writes nothing and still reports success.
    EXPECT_TRUE(b.writeBytes("x", -5));
    EXPECT_EQ(b.text(), "abc");
}

TEST(MemBuffer, ViewDoesNotOwnUntilWritten) {
    const uint8_t bytes[] = {'h', 'i'};
    MemBuffer v = MemBuffer::view(bytes, 2);
    EXPECT_FALSE(v.ownsData());
    EXPECT_EQ(v.data(), bytes);
    EXPECT_EQ(v.lastByte(), 'i');
    v.writeBytes("!", 1);
    EXPECT_TRUE(v.ownsData());
    EXPECT_EQ(v.text(), "hi!");
    EXPECT_EQ(bytes[0], 'h');
}

TEST(MemBuffer, AppendsCopiesOfItsOwnBytes) {
    // The source lies inside the buffer and the append must grow it.
    MemBuffer b;
    b.writeText("0123456789");
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(b.writeBytes(b.data() + 2, 4));
    // Each pass appends 2345, the bytes at offsets 2 to 5, which never move: 10 plus 6 times 4
    // gives 34 bytes.
    EXPECT_EQ(b.text(), "0123456789234523452345234523452345");
    // A view appending part of the bytes it shows.
    const uint8_t bytes[] = {'a', 'b', 'c'};
    MemBuffer v = MemBuffer::view(bytes, 3);
    ASSERT_TRUE(v.writeBytes(v.data() + 1, 2));
    EXPECT_EQ(v.text(), "abcbc");
}
