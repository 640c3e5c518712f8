#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "pdflib/security/md5.h"

using namespace pdflib;

namespace {
std::string hex(const Md5::Digest& d) {
    return pdflib::hexEncode(d);
}
} // namespace

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(Md5::digest(std::string_view(c.input))), c.digest) << "case " << c.input;
}

// Feeding the same message in pieces of every size across the 64-byte block and the
// 56-byte padding boundary gives the one-shot digest.
TEST(Md5, IncrementalUpdatesMatchOneShot) {
    std::string message;
    for (int i = 0; i < 200; ++i)
        message.push_back(char(i * 7 + 3));
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        const std::string_view m(message.data(), length);
        const Md5::Digest expected = Md5::digest(m);
        for (size_t piece = 1; piece <= 70; piece += 3) {
            Md5 md5;
            for (size_t at = 0; at < m.size(); at += piece)
                md5.update(m.data() + at, std::min(piece, m.size() - at));
            EXPECT_EQ(md5.finish(), expected) << "length " << length << " piece " << piece;
        }
    }
    // finish() resets: the object hashes a new message afterwards.
    Md5 md5;
    md5.update("junk", 4);
    md5.finish();
    md5.update("abc", 3);
    EXPECT_EQ(hex(md5.finish()), "900150983cd24fb0d6963f7d28e17f72");
}
