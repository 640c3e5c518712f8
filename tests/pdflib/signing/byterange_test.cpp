// patchByteRange: the byte ranges go into the placeholder around the /Contents hole, and
// only into a dictionary laid out as the writer writes a signature's.
#include <gtest/gtest.h>

#include <string>

#include "base/ex.h"
#include "base/segmentedbuffer.h"
#include "pdflib/signing/digsig.h"

using namespace pdflib;

TEST(PatchByteRange, FillsThePlaceholderAroundTheHoleOnly) {
    const std::string head = "%PDF-1.7\n7 0 obj\n<< /Type /Sig ";
    const struct {
        const char* label;
        std::string contents; // what follows "/Contents "
        bool patched;
    } cases[] = {
        {"a hex string hole", "<" + std::string(20, '0') + ">", true},
        {"a literal string where the hole should be", "(" + std::string(20, '0') + ")", false},
        {"a reference where the hole should be", "12 0 R" + std::string(16, ' '), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dict = "/Contents " + c.contents + " /ByteRange " +
                                 kByteRangePlaceholder + " >>\nendobj\ntrailer\n";
        const std::string text = head + dict;
        SegmentedBuffer buffer;
        ASSERT_TRUE(buffer.writeBytes(text.data(), static_cast<int64_t>(text.size())));
        const auto offset = static_cast<int64_t>(head.rfind("7 0 obj"));
        if (!c.patched) {
            EXPECT_THROW(patchByteRange(buffer, offset, 10), Ex);
            EXPECT_EQ(buffer.read(0, text.size()), text);
            continue;
        }
        const ByteRangeHole hole = patchByteRange(buffer, offset, 10);
        const std::string patched = buffer.read(0, text.size());
        const size_t holeAt = text.find("/Contents <") + 10;
        EXPECT_EQ(hole.start, static_cast<int64_t>(holeAt));
        EXPECT_EQ(hole.end, static_cast<int64_t>(holeAt + 22));
        const std::string expected = "[0 " + std::to_string(holeAt) + " " +
                                     std::to_string(holeAt + 22) + " " +
                                     std::to_string(text.size() - holeAt - 22) + " ";
        EXPECT_EQ(patched.substr(static_cast<size_t>(hole.byteRangeAt), expected.size()), expected);
        EXPECT_EQ(patched.size(), text.size());
    }
}
