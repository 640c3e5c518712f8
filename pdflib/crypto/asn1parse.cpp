/*
 * Parses a BER/DER value into a tree of nodes and builds DER values byte by byte. Each constructor
 * parses at once: readHeader decodes the identifier and length octets at the cursor. A constructed
 * value gets one child per contained value, each parsed over the rest of the parent's content one
 * level deeper, until the content is used up. A primitive value's content is bounds-checked only
 * when contentBytes or encoded reads it. patchLength rewrites a length in a caller's copy of the
 * bytes, and the free functions append tag, shortest-form length and content to byte vectors.
 */
#include "pdflib/crypto/asn1parse.h"

#include <charconv>

#include "base/ex.h"

namespace pdflib {

AsnNode::AsnNode(std::span<const uint8_t> data) : AsnNode(data, nullptr, 0) {}

AsnNode::AsnNode(std::span<const uint8_t> data, const AsnNode* parent, int depth)
    : m_parent(parent), m_start(data.data()), m_available(data.size()) {
    parse(depth);
}

AsnNode::~AsnNode() = default;

// Reads the identifier and length octets at the cursor. Octets past the end of the
// available bytes read as 0xFF, which either ends in an invalid header or in a length
// that the caller checks against the data.
bool AsnNode::readHeader() {
    auto next = [this]() -> uint8_t {
        // Reading past the end still advances the cursor, so m_cursor can end beyond m_available;
        // the checks that follow compare the two.
        const uint8_t octet = m_cursor < m_available ? m_start[m_cursor] : 0xFF;
        ++m_cursor;
        return octet;
    };

    const uint8_t identifier = next();
    m_header.classForm = static_cast<uint8_t>(identifier & 0xE0);
    m_header.tagNumber = identifier & 0x1Fu;
    // Example: 1F 81 00 gives tag number (1 << 7) | 0 = 128. The three-octet cap keeps the number
    // within 21 bits.
    if (m_header.tagNumber == 31) {
        // Long-form tag number: seven bits per octet, top bit set on all but the last;
        // at most three octets.
        uint32_t number = 0;
        int octets = 0;
        uint8_t octet = 0;
        do {
            if (++octets > 3)
                return false;
            octet = next();
            number = (number << 7) | (octet & 0x7Fu);
        } while ((octet & 0x80) != 0);
        m_header.tagNumber = number;
    }
    // At least one length octet must lie inside the data.
    if (m_cursor >= m_available)
        return false;

    m_lengthOffset = m_cursor;
    m_lengthOctets = 1;
    const uint8_t first = next();
    if (first < 0x80) {
        m_header.length = first;
    } else {
        const int count = first & 0x7F;
        // In the long form the recorded length position skips the 0x8N octet, so patchLength
        // rewrites only the number octets. Example: 82 01 00 gives count 2 and length 256, and a
        // four-octet header behind a one-octet tag.
        m_lengthOffset = m_cursor;
        m_lengthOctets = count;
        if (count > 4)
            return false;
        // A count of zero (octet 0x80) marks indefinite length, which parse then refuses.
        if (count == 0) {
            m_header.indefinite = true;
        } else {
            uint32_t length = 0;
            for (int i = 0; i < count; ++i)
                length = (length << 8) | next();
            m_header.length = length;
        }
    }
    m_header.headerLength = static_cast<uint32_t>(m_cursor);
    return true;
}

void AsnNode::parse(int depth) {
    // The depth cap bounds the recursion on deeply nested input.
    if (depth > kMaxDepth)
        VK_THROWF("ASN.1 nesting deeper than %d levels", kMaxDepth);
    if (m_available == 0)
        VK_THROW("getItem failed");
    if (!readHeader())
        VK_THROW("getItem failed");
    if (m_header.indefinite)
        VK_THROW("indefinite length not currently supported in asn.1 parser");

    const size_t contentOffset = m_cursor;
    const size_t contentEnd = contentOffset + m_header.length; // cannot overflow: 32-bit length
    if (!constructed()) {
        // A primitive value's length is not checked here: contentBytes() does that when
        // the value is read.
        m_cursor = contentEnd;
        return;
    }
    // A constructed value's content must lie wholly inside the data before its children are
    // parsed, so every child's span stays within it.
    if (contentEnd > m_available)
        VK_THROW("invalid length");
    while (m_cursor < contentEnd) {
        auto child = std::unique_ptr<AsnNode>(
            new AsnNode(std::span(m_start + m_cursor, contentEnd - m_cursor), this, depth + 1));
        // After parsing, a child's cursor is the end of its own encoding, so adding it moves this
        // cursor to the next sibling. A constructed value of length zero gets no children.
        m_cursor += child->m_cursor;
        m_children.push_back(std::move(child));
    }
}

const AsnNode& AsnNode::getChild(size_t index) const {
    if (index >= m_children.size())
        VK_THROW("getChild - out of bounds child index");
    return *m_children[index];
}

std::span<const uint8_t> AsnNode::contentBytes() const {
    if (!complete())
        VK_THROWF("ASN.1 value of %u content octets runs past the end of the data",
                  m_header.length);
    return {content(), m_header.length};
}

std::span<const uint8_t> AsnNode::encoded() const {
    if (!complete())
        VK_THROWF("ASN.1 value of %u content octets runs past the end of the data",
                  m_header.length);
    return {m_start, encodedLength()};
}

uint32_t AsnNode::getInteger() const {
    // Example: content 01 00 gives 256, and empty content gives 0.
    if (m_header.tagNumber != 2)
        VK_THROW("ASN.1 error: expected integer");
    uint32_t value = 0;
    for (const uint8_t octet : contentBytes())
        value = (value << 8) | octet;
    return value;
}

void AsnNode::patchLength(std::span<uint8_t> buffer, const AsnNode& root,
                          uint32_t newLength) const {
    const auto* position = lengthPosition();
    // The length position must fall inside root's data. Its offset from root's start then finds
    // the same octets in buffer.
    if (position < root.start() || position > root.start() + root.available())
        VK_THROW("patchLength: node does not belong to the given tree");
    const size_t offset = static_cast<size_t>(position - root.start());
    const size_t count = static_cast<size_t>(m_lengthOctets);
    if (offset + count > buffer.size())
        VK_THROW("patchLength: length octets lie outside the buffer");
    // A single length octet holding a value below 0x80 is treated as the short form, so the new
    // value must stay below 0x80 too.
    if (count == 1 && m_header.length < 0x80) {
        if (newLength >= 0x80)
            VK_THROWF("patchLength: new length %u needs more octets than the short form",
                      newLength);
        buffer[offset] = static_cast<uint8_t>(newLength);
        return;
    }
    // Four octets hold any 32-bit value; fewer must leave the high bits clear. Example: two octets
    // take 0x1234 as 12 34 but refuse 0x10000.
    if (count < 4 && (newLength >> (8 * count)) != 0)
        VK_THROWF("patchLength: new length %u does not fit in %zu length octets", newLength, count);
    for (size_t i = 0; i < count; ++i)
        buffer[offset + i] = static_cast<uint8_t>(newLength >> (8 * (count - 1 - i)));
}

size_t ASN1encode1(std::span<uint8_t> destination, uint8_t tag, size_t length) {
    // The short form carries lengths 0 to 127 only.
    if (length >= 128)
        VK_THROW("ASN1encode1 invalid len");
    if (destination.size() < 2)
        VK_THROW("ASN1encode1: destination too small");
    destination[0] = tag;
    destination[1] = static_cast<uint8_t>(length);
    return 2;
}

size_t ASN1encode4(std::span<uint8_t> destination, uint8_t tag, size_t length) {
    if (length > 0xFFFFFFFFu)
        VK_THROW("ASN1encode4: length does not fit in four octets");
    if (destination.size() < 6)
        VK_THROW("ASN1encode4: destination too small");
    destination[0] = tag;
    // The header is six octets for any length: 0x84 says four length octets follow, most
    // significant first.
    destination[1] = 0x84;
    for (int i = 0; i < 4; ++i)
        destination[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * (3 - i)));
    return 6;
}

void appendDerLength(std::vector<uint8_t>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    // count is the number of significant octets. Example: 300 gives 82 01 2C.
    int count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8)
        ++count;
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

void appendDerHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length) {
    out.push_back(tag);
    appendDerLength(out, length);
}

void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> derTlv(uint8_t tag, std::span<const uint8_t> content) {
    std::vector<uint8_t> out;
    out.reserve(content.size() + 6);
    appendDerHeader(out, tag, content.size());
    appendBytes(out, content);
    return out;
}

std::vector<uint8_t> derOid(std::string_view dotted) {
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    // Using <= lets the text after the last dot be read as the final arc. An empty arc, as in 1..2
    // or a trailing dot, fails the first == last test.
    while (pos <= dotted.size()) {
        const size_t dot = std::min(dotted.find('.', pos), dotted.size());
        uint64_t arc = 0;
        const auto* first = dotted.data() + pos;
        const auto* last = dotted.data() + dot;
        const auto result = std::from_chars(first, last, arc);
        if (first == last || result.ec != std::errc() || result.ptr != last)
            VK_THROW("invalid object identifier text");
        arcs.push_back(arc);
        pos = dot + 1;
    }
    // The first two arcs are packed into one value, arcs[0] * 40 + arcs[1]. The second arc may
    // exceed 39 only under arc 2, and the last test keeps 2 * 40 + arcs[1] from overflowing.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) ||
        arcs[1] > UINT64_MAX - 80)
        VK_THROW("invalid object identifier text");

    std::vector<uint8_t> body;
    auto appendArc = [&body](uint64_t value) {
        // Base 128, most significant group first, with the top bit set on every group but the
        // last; a 64-bit value needs at most ten groups. Example: 1.2.840 encodes as 2A 86 48.
        uint8_t groups[10];
        int n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        while (n > 0) {
            --n;
            body.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
        }
    };
    appendArc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        appendArc(arcs[i]);
    return derTlv(asn1tag::kOid, body);
}

std::vector<uint8_t> derUnsignedInteger(std::span<const uint8_t> magnitude) {
    size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0)
        ++skip;
    std::vector<uint8_t> body;
    // Leading zero bytes are dropped. A 00 is put in front when the first kept byte has its top
    // bit set, so the value reads as positive, and an empty or all-zero magnitude becomes the
    // single octet 00. Example: 00 00 80 gives 02 02 00 80.
    if (skip == magnitude.size() || (magnitude[skip] & 0x80) != 0)
        body.push_back(0);
    body.insert(body.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(skip), magnitude.end());
    return derTlv(asn1tag::kInteger, body);
}

std::vector<uint8_t> derInteger(uint64_t value) {
    uint8_t bytes[8];
    // All eight big-endian bytes are passed, leading zeros included, and derUnsignedInteger trims
    // them: 5 gives 02 01 05.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
    return derUnsignedInteger(bytes);
}

} // namespace pdflib
