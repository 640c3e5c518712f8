// patchByteRange: the byte ranges go into the placeholder around the /Contents hole, both
// where the writer recorded them, and only when the hole and the placeholder are there.
#include <gtest/gtest.h>

#include <string>

#include "base/ex.h"
#include "base/segmentedbuffer.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/signing/digsig.h"

using namespace pdflib;

TEST(PatchByteRange, FillsThePlaceholderAroundTheHoleOnly) {
    // Text like a signature dictionary's entries, in a string ahead of the real ones.
    const std::string decoy =
        std::string("(/Contents <41> /ByteRange ") + kByteRangePlaceholder + ")";
    const std::string hexHole = "<" + std::string(20, '0') + ">";
    const struct {
        const char* label;
        std::string before;         // between the object header and "/Contents "
        std::string contents;       // what follows "/Contents "
        int64_t byteRangeShift = 0; // the recorded placeholder offset, moved by this much
        bool patched;
    } cases[] = {
        {"a hex string hole", "", hexHole, 0, true},
        {"look-alike entries before the dictionary's own", "/Reason " + decoy + " ", hexHole, 0,
         true},
        {"a literal string where the hole should be", "", "(" + std::string(20, '0') + ")", 0,
         false},
        {"a reference where the hole should be", "", "12 0 R" + std::string(16, ' '), 0, false},
        {"a hole longer than the one reserved", "", "<" + std::string(24, '0') + ">", 0, false},
        {"a placeholder not where it was recorded", "", hexHole, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string head = "%PDF-1.7\n(/Contents <42>)\n7 0 obj\n<< /Type /Sig " + c.before;
        const std::string dict = "/Contents " + c.contents + " /ByteRange " +
                                 kByteRangePlaceholder + " >>\nendobj\ntrailer\n";
        const std::string text = head + dict;
        SegmentedBuffer buffer;
        ASSERT_TRUE(buffer.writeBytes(text.data(), static_cast<int64_t>(text.size())));
        const size_t holeAt = head.size() + 10;
        const size_t byteRangeAt = text.rfind(kByteRangePlaceholder);
        const SignatureSlots slots{static_cast<int64_t>(byteRangeAt) + c.byteRangeShift,
                                   static_cast<int64_t>(holeAt)};
        if (!c.patched) {
            EXPECT_THROW(patchByteRange(buffer, slots, 10), Ex);
            EXPECT_EQ(buffer.read(0, text.size()), text);
            continue;
        }
        const ByteRangeHole hole = patchByteRange(buffer, slots, 10);
        const std::string patched = buffer.read(0, text.size());
        EXPECT_EQ(hole.start, static_cast<int64_t>(holeAt));
        EXPECT_EQ(hole.end, static_cast<int64_t>(holeAt + 22));
        EXPECT_EQ(hole.byteRangeAt, static_cast<int64_t>(byteRangeAt));
        const std::string expected = "[0 " + std::to_string(holeAt) + " " +
                                     std::to_string(holeAt + 22) + " " +
                                     std::to_string(text.size() - holeAt - 22) + " ";
        EXPECT_EQ(patched.substr(byteRangeAt, expected.size()), expected);
        // Nothing but the placeholder's blanks changed.
        std::string unpatched = patched;
        unpatched.replace(byteRangeAt, std::string(kByteRangePlaceholder).size(),
                          kByteRangePlaceholder);
        EXPECT_EQ(unpatched, text);
    }
}
