/*
 * Tests AsnNode, an ASN.1 tree reader, and the encoding helpers ASN1encode1, ASN1encode4,
 * appendDerHeader, derInteger and derOid. Inputs and expectations are written as space-separated
 * hex, so the tests compare error messages, tree shape, byte offsets and re-encoded bytes much
 * like reading a hex dump. fromHex and toHex convert between that text and bytes, and parseError
 * turns a construction failure into its message, with an empty string meaning the bytes were
 * accepted. The last two tests check the reader and writers against DER made by the openssl
 * command line, so they need openssl on the path and a writable temporary folder.
 */
#include "pdflib/crypto/asn1parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ex.h"
#include "support/cryptotest.h"

using pdflib::AsnNode;
using pdflib::Ex;

namespace {

// Blanks are dropped first, then each pair of digits becomes one byte. Because the loop needs i +
// 1 < size, a trailing odd digit is ignored: "0A B" gives digits "0AB" and the single byte 0x0A.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Produces upper-case pairs separated by single spaces, for example {0x0A, 0xFF} gives "0A FF", so
// results compare directly with the hex literals in the tests.
std::string toHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Only Ex is caught, so any other exception type escapes and fails the test instead of being
// reported as a message.
std::string parseError(const std::vector<uint8_t>& bytes) {
    try {
        AsnNode node(bytes);
        return "";
    } catch (const Ex& e) {
        return e.message();
    }
}

} // namespace

// Malformed and borderline encodings: which ones the reader refuses, and with what.
TEST(AsnNode, HeaderAndLengthCases) {
    struct Case {
        const char* hex;
        const char* error; // "" when the input parses
    };
    // The constructed encodings (30, 31) have their children parsed during construction, so their
    // lengths are checked against the data at once. A primitive such as 04 is accepted even when
    // its length runs past the end; the refusal comes later, when its content is read.
    const Case cases[] = {
        {"30 03 02 01 05", ""},
        {"30 00", ""},
        {"30 80 02 01 05 00 00", "indefinite length not currently supported in asn.1 parser"},
        {"30 05 02 01 05", "invalid length"},       // SEQUENCE runs past the data
        {"04 10 61 62", ""},                        // OCTET STRING may: read it later
        {"04 85 01 02 03 04 05", "getItem failed"}, // five length octets
        {"30 84 FF FF FF FF", "invalid length"},    // huge length, no overflow
        {"04 84 00 00 00 01 41", ""},               // long form accepted for short values
        {"", "getItem failed"},                     // nothing at all
        {"30", "getItem failed"},                   // identifier only
        {"1F 81 82", "getItem failed"},             // long tag cut off by the end
        {"1F 81 82 83 04 00", "getItem failed"},    // tag number in four octets
        {"1F 81 01 00", ""},                        // tag number 129
        {"30 82 01", "invalid length"},             // length octets cut off: read as FF
        {"30 04 30 02 30 05", "invalid length"},    // child runs past its parent
        {"31 04 05 00 05 00", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError(fromHex(c.hex)), c.error) << "case " << c.hex;
}

// 30 0C is a constructed universal SEQUENCE, so classForm keeps the 0x20 constructed bit and the
// tag number is 16. The third child, A0 03, is a constructed context-specific [0] whose class bits
// 0xA0 stay in classForm while tagNumber reports 0.
TEST(AsnNode, TreeShapeAndValues) {
    const auto bytes = fromHex("30 0C 02 01 05 04 02 AA BB A0 03 02 01 FF");
    AsnNode root(bytes);
    EXPECT_TRUE(root.constructed());
    EXPECT_EQ(root.tagNumber(), 16u);
    EXPECT_EQ(root.classForm(), 0x20);
    EXPECT_EQ(root.childCount(), 3u);
    EXPECT_EQ(root.encodedLength(), bytes.size());
    EXPECT_EQ(root.getChild(0).getInteger(), 5u);
    EXPECT_EQ(toHex(root.getChild(1).contentBytes()), "AA BB");
    EXPECT_EQ(root.getChild(1).parent(), &root);
    const AsnNode& tagged = root.getChild(2);
    EXPECT_EQ(tagged.classForm(), 0xA0);
    EXPECT_EQ(tagged.tagNumber(), 0u);
    EXPECT_EQ(tagged.getChild(0).getInteger(), 255u);
    // The [0] element starts at offset 9, after 30 0C, 02 01 05 and 04 02 AA BB. Its content
    // starts two bytes later at offset 11, after the one-byte tag and the one-byte short-form
    // length.
    EXPECT_EQ(tagged.start(), bytes.data() + 9);
    EXPECT_EQ(tagged.content(), bytes.data() + 11);
    EXPECT_EQ(toHex(tagged.encoded()), "A0 03 02 01 FF");

    // An empty SEQUENCE has zero children, and getChild checks the index and throws an Ex instead
    // of reading outside the list.
    AsnNode empty(fromHex("30 00"));
    EXPECT_EQ(empty.childCount(), 0u);
    try {
        (void)empty.getChild(0);
        FAIL() << "getChild(0) on an empty SEQUENCE";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "getChild - out of bounds child index");
    }
}

TEST(AsnNode, GetInteger) {
    struct Case {
        const char* hex;
        uint32_t value;
    };
    // Content octets are added big-endian into a uint32_t without a sign. So FF reads as 255, not
    // -1, and an empty INTEGER reads as 0. Only the low 32 bits survive: 01 00 00 00 02 is
    // 0x0100000002, which wraps to 2.
    const Case cases[] = {
        {"02 01 05", 5},
        {"02 02 01 00", 256},
        {"02 01 FF", 255},
        {"02 00", 0},
        {"02 04 12 34 56 78", 0x12345678},
        {"02 05 01 00 00 00 02", 2}, // wraps at 32 bits
    };
    for (const auto& c : cases) {
        const auto bytes = fromHex(c.hex);
        EXPECT_EQ(AsnNode(bytes).getInteger(), c.value) << "case " << c.hex;
    }
    // getInteger checks the tag first, so an OCTET STRING holding the same byte is refused.
    try {
        const auto bytes = fromHex("04 01 05");
        (void)AsnNode(bytes).getInteger();
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "ASN.1 error: expected integer");
    }
}

// Declaring 0x10 content bytes with only two present still parses, but complete() reports the
// shortfall. Every accessor that would read the content throws instead.
TEST(AsnNode, TruncatedPrimitiveIsRefusedWhenRead) {
    const auto bytes = fromHex("04 10 61 62");
    AsnNode node(bytes);
    EXPECT_FALSE(node.complete());
    EXPECT_THROW((void)node.contentBytes(), Ex);
    EXPECT_THROW((void)node.encoded(), Ex);
    const auto integer = fromHex("02 08 01");
    EXPECT_THROW((void)AsnNode(integer).getInteger(), Ex);
}

// Wraps a NULL (05 00) in 200 SEQUENCEs. The reader must refuse that depth with a message that
// mentions nesting, rather than recursing without limit.
TEST(AsnNode, NestingIsBounded) {
    std::vector<uint8_t> deep = {0x05, 0x00};
    for (int i = 0; i < 200; ++i) {
        // Each SEQUENCE uses the two-octet long form (82 hi lo). The whole buffer is 2 + 4 × 200 =
        // 802 bytes, so every length fits two octets; the first wrap, for example, gives 30 82 00
        // 02.
        std::vector<uint8_t> outer = {0x30, 0x82, static_cast<uint8_t>(deep.size() >> 8),
                                      static_cast<uint8_t>(deep.size())};
        outer.insert(outer.end(), deep.begin(), deep.end());
        deep = std::move(outer);
    }
    EXPECT_NE(parseError(deep).find("nesting"), std::string::npos);
}

// The root's length octets begin at offset 2, past 30 and the 82 prefix, and the count of 2
// excludes that prefix. The inner SEQUENCE uses the short form: one octet at offset 5.
TEST(AsnNode, LengthPositionAndPatch) {
    auto bytes = fromHex("30 82 00 05 30 03 02 01 07");
    AsnNode root(bytes);
    EXPECT_EQ(root.lengthPosition(), bytes.data() + 2);
    EXPECT_EQ(root.lengthOctetCount(), 2);
    const AsnNode& inner = root.getChild(0);
    EXPECT_EQ(inner.lengthPosition(), bytes.data() + 5);
    EXPECT_EQ(inner.lengthOctetCount(), 1);

    // patchLength rewrites a node's length octets inside a buffer laid out like the parsed one,
    // with root given as the node that buffer starts with. It never changes the octet count:
    // 0x1234 fills 12 34, and 0x7F still fits the short form. 0x10000 would need a third octet and
    // 0x80 would need the long form, so both throw. A three-byte buffer ends before offset 5, so
    // it throws too.
    std::vector<uint8_t> copy = bytes;
    root.patchLength(copy, root, 0x1234);
    inner.patchLength(copy, root, 0x7F);
    EXPECT_EQ(toHex(copy), "30 82 12 34 30 7F 02 01 07");
    EXPECT_THROW(root.patchLength(copy, root, 0x10000), Ex); // needs a third octet
    EXPECT_THROW(inner.patchLength(copy, root, 0x80), Ex);   // short form cannot grow
    std::vector<uint8_t> tooShort(3);
    EXPECT_THROW(inner.patchLength(tooShort, root, 1), Ex);
}

// ASN1encode1 writes a tag and one short-form length byte and returns 2, so lengths from 128 up
// are refused. ASN1encode4 always writes 84 followed by four big-endian octets and returns 6: 300
// = 0x12C becomes 00 00 01 2C. A five-byte span is too small and throws.
TEST(AsnWriter, EncodeHeaders) {
    uint8_t out[8] = {};
    EXPECT_EQ(pdflib::ASN1encode1(out, 0x04, 127), 2u);
    EXPECT_EQ(toHex(std::span(out, 2)), "04 7F");
    try {
        pdflib::ASN1encode1(out, 0x04, 128);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "ASN1encode1 invalid len");
    }
    EXPECT_EQ(pdflib::ASN1encode4(out, 0x30, 300), 6u);
    EXPECT_EQ(toHex(std::span(out, 6)), "30 84 00 00 01 2C");
    EXPECT_THROW(pdflib::ASN1encode4(std::span(out, 5), 0x30, 1), Ex);

    struct Case {
        size_t length;
        const char* hex;
    };
    // appendDerHeader picks the shortest DER form. Below 128 it writes one octet; otherwise it
    // writes 0x80 plus the count, then the big-endian octets, so 256 becomes 82 01 00 and 65536
    // needs three octets.
    const Case lengths[] = {
        {0, "04 00"},         {127, "04 7F"},         {128, "04 81 80"},        {255, "04 81 FF"},
        {256, "04 82 01 00"}, {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"}};
    for (const auto& c : lengths) {
        std::vector<uint8_t> header;
        pdflib::appendDerHeader(header, 0x04, c.length);
        EXPECT_EQ(toHex(header), c.hex) << "length " << c.length;
    }
    // derInteger adds a leading 00 when the top bit would be set, so 128 stays positive as 00 80.
    // Zero still gets one content octet.
    EXPECT_EQ(toHex(pdflib::derInteger(0)), "02 01 00");
    EXPECT_EQ(toHex(pdflib::derInteger(128)), "02 02 00 80");
    EXPECT_EQ(toHex(pdflib::derInteger(0x0102)), "02 02 01 02");
    // derOid refuses an empty arc and a first arc above 2.
    EXPECT_THROW(pdflib::derOid("1..2"), Ex);
    EXPECT_THROW(pdflib::derOid("7.1"), Ex);
}

// Our writers and reader against DER produced by the openssl CLI.
TEST(AsnWriter, MatchesOpensslEncoding) {
    // openssl asn1parse -genconf builds one SEQUENCE of eight items from this config. The blob's
    // 600 hex digits make 300 bytes, enough to force a two-octet long-form length.
    vktest::TempDir dir("asn1");
    const std::string conf = dir.str("gen.cnf");
    vktest::writeFileText(conf, "asn1 = SEQUENCE:top\n"
                                "[top]\n"
                                "oid1 = OID:1.2.840.113549.1.7.2\n"
                                "oid2 = OID:1.3.6.1.5.5.7.48.1\n"
                                "oid3 = OID:2.999.3\n"
                                "num = INTEGER:0x80\n"
                                "big = INTEGER:0x0102030405\n"
                                "text = IA5STRING:http://127.0.0.1:8080/ocsp\n"
                                "blob = FORMAT:HEX,OCTETSTRING:" +
                                    std::string(600, 'A') +
                                    "\n"
                                    "tagged = EXPLICIT:0,INTEGER:7\n");
    // Paths are shell-quoted because the temporary folder name is passed through a shell command
    // line.
    const auto result =
        vktest::runCommand("openssl asn1parse -genconf " + vktest::shellQuote(conf) +
                           " -noout -out " + vktest::shellQuote(dir.str("out.der")));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto der = vktest::readFileBytes(dir.path() / "out.der");

    AsnNode root(der);
    ASSERT_EQ(root.childCount(), 8u);
    EXPECT_EQ(root.encodedLength(), der.size());
    // 2.999.3 folds its first two arcs into 2 × 40 + 999 = 1079, which takes two base-128 octets,
    // so derOid's multi-octet subidentifier path is compared as well.
    const char* oids[] = {"1.2.840.113549.1.7.2", "1.3.6.1.5.5.7.48.1", "2.999.3"};
    for (size_t i = 0; i < 3; ++i) {
        const auto ours = pdflib::derOid(oids[i]);
        const auto theirs = root.getChild(i).encoded();
        EXPECT_EQ(toHex(ours), toHex(theirs)) << oids[i];
    }
    EXPECT_EQ(root.getChild(3).getInteger(), 0x80u);
    EXPECT_EQ(toHex(pdflib::derInteger(0x80)), toHex(root.getChild(3).encoded()));
    // 0x0102030405 is wider than 32 bits, so only the encoding is compared; getInteger would wrap
    // it.
    EXPECT_EQ(toHex(pdflib::derInteger(0x0102030405)), toHex(root.getChild(4).encoded()));
    const auto text = root.getChild(5).contentBytes();
    EXPECT_EQ(std::string(text.begin(), text.end()), "http://127.0.0.1:8080/ocsp");
    const AsnNode& blob = root.getChild(6);
    EXPECT_EQ(blob.contentLength(), 300u);
    EXPECT_EQ(blob.lengthOctetCount(), 2);
    std::vector<uint8_t> header;
    pdflib::appendDerHeader(header, 0x04, 300);
    // Comparing only the first headerLength bytes confirms that the reader's header size and the
    // writer's minimal long form (82 01 2C) agree.
    EXPECT_EQ(toHex(header), toHex(blob.encoded().first(blob.headerLength())));
    EXPECT_EQ(root.getChild(7).getChild(0).getInteger(), 7u);
}

TEST(AsnNode, ParsesRealCertificate) {
    vktest::TempDir dir("asn1");
    const auto result = vktest::runCommand(
        "cd " + vktest::shellQuote(dir.str()) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=Reader/O=Test"
        " -days 2 -set_serial 0x1234ABCD -outform DER -out c.der"
        " -addext 'authorityInfoAccess=OCSP;URI:http://127.0.0.1:1/ocsp'");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto der = vktest::readFileBytes(dir.path() / "c.der");
    AsnNode cert(der);
    EXPECT_EQ(cert.encodedLength(), der.size());
    ASSERT_EQ(cert.childCount(), 3u); // tbsCertificate, signatureAlgorithm, signature
    const AsnNode& tbs = cert.getChild(0);
    EXPECT_EQ(tbs.getChild(0).classForm(), 0xA0);         // [0] version
    // 0x1234ABCD has its top bit clear, so DER needs no leading zero and the four octets fit
    // getInteger without wrapping.
    EXPECT_EQ(tbs.getChild(1).getInteger(), 0x1234ABCDu); // serial number
    EXPECT_EQ(cert.getChild(2).tagNumber(), 3u);          // BIT STRING
    // 257 content bytes are one unused-bits octet plus the 256-byte RSA-2048 signature.
    EXPECT_EQ(cert.getChild(2).contentLength(), 257u);
}
