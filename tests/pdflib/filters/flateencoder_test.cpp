/*
 * Checks FlateEncoder, which takes a sink at construction and writes deflated bytes to it. Data
 * fed in uneven pieces must inflate back through both flateDecode and zlib's uncompress. An empty
 * input must still yield a complete stream. In one test, no single write to the sink may exceed
 * the constructor's second argument, and the destructor must finish the stream. size() and
 * lastByte() must throw.
 */
#include <gtest/gtest.h>

#include <random>

#include <zlib.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/filters/flateencoder.h"

using namespace pdflib;

namespace {

// Text-like data (compresses well) mixed with random bytes (does not).
std::vector<uint8_t> sample(size_t size, unsigned seed) {
    // Alternates 4096-byte blocks: even blocks repeat a 15-character string and compress well, and
    // odd ones take random bytes from a generator seeded per call, so every size gets reproducible
    // data.
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = (i / 4096) % 2 ? static_cast<uint8_t>(rng())
                                 : static_cast<uint8_t>("q 1 0 0 1 cm Q\n"[i % 15]);
    return data;
}

// Sink that records how many writes it got and how big they were.
class CountingSink : public MemBuffer {
public:
    // Counts each call and keeps the largest length, then stores the bytes as a plain MemBuffer
    // does.
    bool writeBytes(const void* data, int64_t length) override {
        ++writes;
        largest = std::max(largest, length);
        return MemBuffer::writeBytes(data, length);
    }
    int writes = 0;
    int64_t largest = 0;
};

} // namespace

TEST(FlateEncoder, RoundTripsFromEmptyToSeveralMegabytes) {
    // Sizes sit on both sides of sample's 4096-byte block boundary, just past 64 KiB, and at
    // several megabytes with a remainder of 3.
    const size_t sizes[] = {0, 1, 2, 100, 4095, 4096, 65537, 1 << 20, (5 << 20) + 3};
    for (const size_t size : sizes) {
        const auto data = sample(size, static_cast<unsigned>(size));
        MemBuffer sink;
        {
            FlateEncoder encoder(sink, size + size / 10);
            // Feed in uneven pieces.
            size_t at = 0;
            size_t piece = 1;
            while (at < size) {
                const size_t n = std::min(piece, size - at);
                EXPECT_TRUE(encoder.writeBytes(data.data() + at, static_cast<int64_t>(n)));
                at += n;
                // Pieces grow 1, 10, 37, 118, ..., so writes of many different lengths reach the
                // encoder.
                piece = piece * 3 + 7;
            }
            encoder.finish();
            encoder.finish(); // a second finish changes nothing
        }
        std::vector<uint8_t> back;
        ASSERT_TRUE(flateDecode(sink.bytes(), back)) << size;
        EXPECT_EQ(back, data) << size;
        // zlib's own inflate agrees
        std::vector<uint8_t> z(size + 1);
        uLongf zlen = z.size();
        ASSERT_EQ(uncompress(z.data(), &zlen, sink.data(), static_cast<uLong>(sink.size())), Z_OK);
        EXPECT_EQ(zlen, size);
    }
}

TEST(FlateEncoder, EmptyInputStillWritesACompleteStream) {
    MemBuffer sink;
    FlateEncoder encoder(sink, 0);
    encoder.finish();
    // header, an empty final block, the Adler-32 of nothing
    EXPECT_EQ(sink.size(), 8);
    EXPECT_EQ(sink.data()[0], 0x78);
    // Prefilled so that success must also clear it.
    std::vector<uint8_t> back{9};
    EXPECT_TRUE(flateDecode(sink.bytes(), back));
    EXPECT_TRUE(back.empty());
}

TEST(FlateEncoder, PassesChunksOfAtMostTheChunkSizeAndFinishesOnDestruction) {
    const auto data = sample(300000, 1);
    CountingSink sink;
    {
        FlateEncoder encoder(sink, 4096);
        encoder.writeBytes(data.data(), static_cast<int64_t>(data.size()));
    } // destructor finishes
    // 300000 bytes of partly random data cannot arrive in one write of at most 4096 bytes.
    EXPECT_GT(sink.writes, 1);
    EXPECT_LE(sink.largest, 4096);
    std::vector<uint8_t> back;
    ASSERT_TRUE(flateDecode(sink.bytes(), back));
    EXPECT_EQ(back, data);
}

TEST(FlateEncoder, SizeAndLastByteAreUnsupported) {
    MemBuffer sink;
    FlateEncoder encoder(sink, 100);
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                (void)encoder.size();
            else
                (void)encoder.lastByte();
            ADD_FAILURE() << "no exception";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), "unsupported func");
            // The thrown Ex carries both the message and the source file that raised it.
            EXPECT_EQ(sourceBaseName(e.file()), "flateencoder.cpp");
        }
    }
}
