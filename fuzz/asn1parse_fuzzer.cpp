// Fuzz target for the ASN.1 reader: any input must parse or raise Ex, never crash, and
// every node of a parsed tree must be readable within the input's bounds.
#include <cstddef>
#include <cstdint>

#include "base/ex.h"
#include "pdflib/crypto/asn1parse.h"

namespace {
size_t walk(const pdflib::AsnNode& node) {
    size_t sum = node.childCount();
    if (node.complete()) {
        for (const uint8_t octet : node.contentBytes())
            sum += octet;
    }
    if (node.tagNumber() == 2) {
        try {
            sum += node.getInteger();
        } catch (const pdflib::Ex&) {
        }
    }
    for (size_t i = 0; i < node.childCount(); ++i)
        sum += walk(node.getChild(i));
    return sum;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        pdflib::AsnNode root(data, size);
        volatile size_t sink = walk(root);
        (void)sink;
    } catch (const pdflib::Ex&) {
    }
    return 0;
}
