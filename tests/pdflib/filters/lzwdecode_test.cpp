#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/ex.h"
#include "pdflib/filters/lzwdecode.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::filterFixture;

namespace {

// Packs codes most significant bit first with the width schedule of an encoder that
// switches early (PDF default) or late.
std::vector<uint8_t> packCodes(const std::vector<unsigned>& codes, bool early) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    unsigned next = 258;
    int width = 9;
    bool first = true;
    for (const unsigned code : codes) {
        acc = acc << width | code;
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
        if (code == 256) {
            next = 258;
            width = 9;
            first = true;
            continue;
        }
        if (!first)
            ++next;
        first = false;
        const unsigned e = early ? 1 : 0;
        width = next + e >= 2048 ? 12 : next + e >= 1024 ? 11 : next + e >= 512 ? 10 : 9;
    }
    if (bits > 0)
        out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

// A plain LZW encoder (our own: no tool here writes late-switching codes).
std::vector<unsigned> lzwCodes(const std::string& text) {
    std::map<std::string, unsigned> dict;
    for (unsigned i = 0; i < 256; ++i)
        dict[std::string(1, static_cast<char>(i))] = i;
    unsigned next = 258;
    std::vector<unsigned> codes{256};
    std::string w;
    for (const char c : text) {
        const std::string wc = w + c;
        if (dict.count(wc)) {
            w = wc;
            continue;
        }
        codes.push_back(dict[w]);
        dict[wc] = next++;
        w = std::string(1, c);
        if (next == 4000) { // start over before the table fills, as encoders do
            codes.push_back(256);
            dict.clear();
            for (unsigned i = 0; i < 256; ++i)
                dict[std::string(1, static_cast<char>(i))] = i;
            next = 258;
        }
    }
    if (!w.empty())
        codes.push_back(dict[w]);
    codes.push_back(257);
    return codes;
}

std::string text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

} // namespace

TEST(LzwDecode, DecodesLibtiffStreams) {
    struct Case {
        const char* encoded;
        const char* expected;
    };
    // noise_lzw is long enough to fill the table: libtiff clears it several times.
    for (const Case c :
         {Case{"grad_lzw.bin", "grad_rgb.out"}, Case{"noise_lzw.bin", "noise_gray.out"}}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(lzwDecode(filterFixture(c.encoded), out)) << c.encoded;
        EXPECT_EQ(out, filterFixture(c.expected)) << c.encoded;
    }
}

TEST(LzwDecode, CodeWidthScheduleEarlyAndLate) {
    // Enough distinct pairs to pass 511, 1023 and 2047 codes.
    std::string input;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        input += static_cast<char>('a' + (x >> 16) % 16);
    }
    const auto codes = lzwCodes(input);
    ASSERT_GT(codes.size(), 4100u); // passes every width switch, clears, and again
    for (const bool early : {true, false}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(lzwDecode(packCodes(codes, early), out, early)) << early;
        EXPECT_EQ(text(out), input) << early;
        // The other schedule misreads the codes from the first switch on.
        std::vector<uint8_t> wrong;
        bool ok = false;
        try {
            ok = lzwDecode(packCodes(codes, early), wrong, !early);
        } catch (const Ex&) {
        }
        EXPECT_FALSE(ok && text(wrong) == input) << early;
    }
}

TEST(LzwDecode, EndsCleanlyAndRejectsNonsense) {
    struct Case {
        const char* what;
        std::vector<unsigned> codes;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {"without end code", {256, 'a', 'b', 258}, true, "abab"},
        {"kwkwk code", {256, 'a', 258, 257}, true, "aaa"},
        {"clear in the middle", {256, 'x', 256, 'y', 257}, true, "xy"},
        {"no clear at the start", {'h', 'i', 257}, true, "hi"},
        {"data after the end code is ignored", {'a', 257, 'b'}, true, "a"},
        {"unknown code right after clear", {256, 300, 257}, false, ""},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(lzwDecode(packCodes(c.codes, true), out), c.ok) << c.what;
        EXPECT_EQ(text(out), c.expected) << c.what;
    }
}

TEST(LzwDecode, TableOverflowRaises) {
    // One code after another without a clear: the table passes 4,097 entries.
    std::vector<unsigned> codes{256};
    for (int i = 0; i < 4200; ++i)
        codes.push_back('a' + i % 3);
    try {
        std::vector<uint8_t> out;
        lzwDecode(packCodes(codes, true), out);
        FAIL() << "no exception";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Exceeded maximum encoding in LZW");
    }
}

TEST(LzwDecode, OutputLimit) {
    // Each code is the previous string plus one byte: output grows quadratically.
    std::vector<unsigned> codes{256, 'a'};
    for (unsigned c = 258; c < 1200; ++c)
        codes.push_back(c);
    std::vector<uint8_t> out;
    EXPECT_FALSE(lzwDecode(packCodes(codes, true), out, true, 100000));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(lzwDecode(packCodes(codes, true), out, true, 1 << 20));
    EXPECT_GT(out.size(), 100000u);
}
