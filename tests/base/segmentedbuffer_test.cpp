// The output held in pieces: what was written reads back byte for byte whatever mix of copied
// and referred-to runs it is made of; only long runs of the stable range are referred to;
// patches reach copied bytes and refuse referred ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ex.h"
#include "base/segmentedbuffer.h"

using pdflib::SegmentedBuffer;

namespace {

std::string joined(const SegmentedBuffer& buffer, size_t offset, size_t length) {
    std::string out;
    for (const auto& piece : buffer.pieces(offset, length))
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return out;
}

} // namespace

TEST(SegmentedBuffer, ReadsBackWhatWasWrittenAcrossPieces) {
    // The "image": bytes that outlive the buffer.
    std::string image(3 << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>('a' + i % 23);
    const auto* stable = reinterpret_cast<const uint8_t*>(image.data());

    SegmentedBuffer buffer;
    buffer.setStableRange(stable, image.size());
    std::string expected;
    auto write = [&](const char* data, size_t n) {
        ASSERT_TRUE(buffer.writeBytes(data, static_cast<int64_t>(n)));
        expected.append(data, n);
    };
    const std::string header = "%PDF-1.7\n";
    const std::string small(100, 'x');
    const std::string ownLong((1 << 20) + 17, 'y'); // long but not from the image: copied
    write(header.data(), header.size());
    write(image.data() + 5, SegmentedBuffer::kMinimumReference);     // referred to
    write(image.data() + 7, SegmentedBuffer::kMinimumReference - 1); // short: copied
    write(small.data(), small.size());
    write(ownLong.data(), ownLong.size());                   // spans two chunks
    write(image.data() + image.size() - (1 << 20), 1 << 20); // referred, at the end
    write("\n%%EOF\n", 7);

    ASSERT_EQ(buffer.size(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(buffer.lastByte(), '\n');
    EXPECT_TRUE(joined(buffer, 0, expected.size()) == expected);
    // Ranges starting and ending inside pieces.
    for (const auto& [from, length] :
         std::vector<std::pair<size_t, size_t>>{{0, 1},
                                                {3, 70000},
                                                {header.size() + 60000, 200000},
                                                {expected.size() - 9, 9},
                                                {expected.size(), 0}}) {
        EXPECT_TRUE(joined(buffer, from, length) == expected.substr(from, length)) << from;
        EXPECT_TRUE(buffer.read(from, length) == expected.substr(from, length)) << from;
    }
    // The referred runs are the image's own bytes, not copies.
    const auto pieces = buffer.pieces(header.size(), 10);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].data(), stable + 5);
    EXPECT_THROW(buffer.pieces(expected.size() - 3, 4), pdflib::Ex);
    EXPECT_TRUE(buffer.read(expected.size() - 3, 100) == expected.substr(expected.size() - 3));
}

TEST(SegmentedBuffer, PatchesCopiedBytesAndRefusesReferredOnes) {
    std::string image(1 << 20, 'i');
    SegmentedBuffer buffer;
    buffer.setStableRange(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    const std::string before(2 * 1024 * 1024 + 5, 'b'); // copied, across two chunks
    ASSERT_TRUE(buffer.writeBytes(before.data(), static_cast<int64_t>(before.size())));
    ASSERT_TRUE(buffer.writeBytes(image.data(), static_cast<int64_t>(image.size())));
    ASSERT_TRUE(buffer.writeBytes("tail", 4));

    // Across the chunk boundary of the copied bytes.
    const size_t at = (1 << 20) - 3;
    buffer.patch(at, "PATCH", 5);
    EXPECT_EQ(buffer.read(at - 1, 7), "bPATCHb");
    // Reaching into the referred run: refused, nothing changed, the image untouched.
    EXPECT_THROW(buffer.patch(before.size() - 2, "XXXX", 4), pdflib::Ex);
    EXPECT_EQ(buffer.read(before.size() - 2, 4), "bbii");
    EXPECT_EQ(image.find_first_not_of('i'), std::string::npos);
    // The last bytes follow a patch of the end.
    buffer.patch(static_cast<size_t>(buffer.size()) - 1, "!", 1);
    EXPECT_EQ(buffer.lastByte(), '!');
}
