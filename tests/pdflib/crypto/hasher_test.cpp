/*
 * Checks Hasher against known SHA-1 and SHA-256 digests, fed in two pieces and in one call, and
 * checks that a finished hasher refuses more data and a second finish. It also checks the DER
 * header rawSignatureBlob puts before a signature: a short length below 128 bytes, 0x81 and one
 * length octet up to 255, and 0x82 and two length octets above that.
 */
#include "pdflib/crypto/hasher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ex.h"

using pdflib::DigestAlgorithm;
using pdflib::Hasher;

TEST(Hasher, KnownDigests) {
    struct Case {
        DigestAlgorithm algorithm;
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {DigestAlgorithm::Sha1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {DigestAlgorithm::Sha1, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {DigestAlgorithm::Sha256, "abc",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    for (const auto& c : cases) {
        Hasher hasher(c.algorithm);
        // Fed in two pieces: the digest covers both, in order.
        const size_t half = c.input.size() / 2;
        hasher.hashData(c.input.data(), half);
        hasher.hashData(c.input.data() + half, c.input.size() - half);
        hasher.finish();
        EXPECT_EQ(pdflib::hexUpper(hasher.bytes()), c.hex) << "case '" << c.input << "'";
        // size() matches digestLength: 20 for SHA-1, 32 for SHA-256.
        EXPECT_EQ(static_cast<size_t>(hasher.size()), pdflib::digestLength(c.algorithm));
    }
    // The constructor that takes data hashes it straight away with SHA-1, since the expected value
    // is the SHA-1 digest of "abc" from the cases above.
    Hasher direct("abc", 3);
    direct.finish();
    EXPECT_EQ(pdflib::hexUpper(direct.bytes()), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // Once finish() has run, both feeding and finishing again throw Ex.
    EXPECT_THROW(direct.hashData("x", 1), pdflib::Ex);
    EXPECT_THROW(direct.finish(), pdflib::Ex);
}

// The raw signature blob is an OCTET STRING whatever the signature's size.
TEST(Hasher, RawSignatureBlobLengthForms) {
    struct Case {
        size_t size;
        std::vector<uint8_t> header;
    };
    // Worked lengths: 64 is below 0x80, so a single length octet 0x40 is enough; 128 and 255 need
    // 0x81 and one octet; 256 is 0x0100 and 512 is 0x0200, so both take 0x82 and two octets.
    const Case cases[] = {
        {64, {0x04, 0x40}},        // P-256 ECDSA in its short form
        {128, {0x04, 0x81, 0x80}}, // RSA 1024
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}}, // RSA 2048
        {512, {0x04, 0x82, 0x02, 0x00}}, // RSA 4096
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> signature(c.size);
        // A counting pattern, so a shifted or cut-short copy fails the comparison below; the
        // values repeat every 256 bytes.
        for (size_t i = 0; i < c.size; ++i)
            signature[i] = static_cast<uint8_t>(i);
        const auto blob = pdflib::rawSignatureBlob(signature);
        ASSERT_EQ(blob.size(), c.header.size() + c.size) << "size " << c.size;
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), blob.begin()))
            << "size " << c.size;
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(),
                               blob.begin() + static_cast<long>(c.header.size())));
    }
}
