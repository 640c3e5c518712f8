#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdflib/security/rc4.h"
#include "support/hexbytes.h"

using namespace pdflib;

namespace {
using vktest::unhex;
} // namespace

// Keystream bytes for the 40-bit and 128-bit keys of RFC 6229 at several offsets (the far ones
// cross-checked against OpenSSL), so the state after many steps is checked too.
TEST(Rc4, Rfc6229Keystream) {
    const struct {
        const char* key;
        size_t offset;
        const char* keystream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> zeros(c.offset + 16, 0);
        Rc4::apply(unhex(c.key), zeros);
        const std::vector<uint8_t> got(zeros.begin() + long(c.offset), zeros.end());
        EXPECT_EQ(got, unhex(c.keystream)) << "key " << c.key << " offset " << c.offset;
    }
}

// Processing in pieces continues the keystream; applying it twice restores the data.
TEST(Rc4, PiecewiseAndInverse) {
    const std::vector<uint8_t> key = unhex("0102030405");
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31);
    std::vector<uint8_t> whole = data;
    Rc4::apply(key, whole);

    std::vector<uint8_t> pieces(data.size());
    Rc4 rc4(key);
    for (size_t at = 0; at < data.size(); at += 1999)
        rc4.process(data.data() + at, pieces.data() + at, std::min<size_t>(1999, data.size() - at));
    EXPECT_EQ(pieces, whole);

    Rc4::apply(key, whole);
    EXPECT_EQ(whole, data);
}
