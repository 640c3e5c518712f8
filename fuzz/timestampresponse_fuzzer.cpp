// Timestamp responses as a server might send them: checked and their token verified as
// before embedding, and when the structure is accepted, inserted into a small encoded
// SignerInfo that must parse again afterwards.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/timestampprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t hash[20] = {};
    const uint8_t nonce[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    try {
        pdflib::TimestampExpectation expected;
        expected.hash = hash;
        expected.nonce = nonce;
        expected.now = 1800000000;
        pdflib::verifyTimestampToken(pdflib::timestampResponseToken({data, size}), expected);
    } catch (const pdflib::Ex&) {
    }
    pdflib::TimestampClient client(hash);
    try {
        client.setResponseForTesting({data, size});
    } catch (const pdflib::Ex&) {
        return 0;
    }
    // SEQUENCE { SET { SignerInfo SEQUENCE { INTEGER 1 } } } with four-octet lengths.
    const uint8_t cms[] = {0x30, 0x84, 0,    0, 0, 15, 0x31, 0x84, 0,    0,   0,
                           9,    0x30, 0x84, 0, 0, 0,  3,    0x02, 0x01, 0x01};
    pdflib::MemBuffer buffer;
    buffer.reset(size + 200);
    buffer.writeBytes(cms, sizeof cms);
    try {
        const pdflib::AsnNode root(buffer.bytes());
        client.insertToken(buffer, root.getChild(0).getChild(0));
    } catch (const pdflib::Ex&) {
        return 0;
    }
    const pdflib::AsnNode again(buffer.bytes());
    if (again.encodedLength() != static_cast<size_t>(buffer.size()))
        __builtin_trap();
    return 0;
}
