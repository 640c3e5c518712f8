// A small BER/DER reader that turns one encoded ASN.1 value into a tree of nodes viewing
// the caller's bytes, and the DER writers used to build structures byte by byte.
//
// Nothing is copied: an AsnNode points into the buffer it was parsed from, which the
// caller keeps alive (and unmoved) for the life of the tree. Every read is bounds
// checked; malformed input raises Ex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace pdflib {

// One decoded identifier-and-length header.
struct AsnHeader {
    uint8_t classForm = 0;     // identifier octet with the tag-number bits cleared
    uint32_t tagNumber = 0;    // low five bits, or the long-form number
    uint32_t length = 0;       // content length as decoded
    bool indefinite = false;   // length octet 0x80
    uint32_t headerLength = 0; // identifier and length octets
};

class AsnNode {
public:
    static constexpr uint8_t kConstructed = 0x20;
    // Deepest nesting accepted; real certificates and CMS stay far below it.
    static constexpr int kMaxDepth = 64;

    // Parses the value that begins at data[0]; the node may use all of data.
    explicit AsnNode(std::span<const uint8_t> data);
    AsnNode(const uint8_t* start, size_t available) : AsnNode(std::span(start, available)) {}
    AsnNode(const AsnNode&) = delete;
    AsnNode& operator=(const AsnNode&) = delete;
    virtual ~AsnNode();

    // Child at index (from 0); out of range raises Ex.
    const AsnNode& getChild(size_t index) const;
    size_t childCount() const { return m_children.size(); }
    const AsnNode* parent() const { return m_parent; }

    const AsnHeader& header() const { return m_header; }
    uint32_t tagNumber() const { return m_header.tagNumber; }
    uint8_t classForm() const { return m_header.classForm; }
    // The full identifier octet for low tag numbers (class, form and number).
    uint8_t tag() const { return m_start[0]; }
    bool constructed() const { return (m_header.classForm & kConstructed) != 0; }
    uint32_t contentLength() const { return m_header.length; }
    uint32_t headerLength() const { return m_header.headerLength; }

    const uint8_t* start() const { return m_start; }
    size_t available() const { return m_available; }
    // Pointer to the first content octet (may point at the end of the data for an
    // empty or truncated value: use contentBytes() to read).
    const uint8_t* content() const { return m_start + m_header.headerLength; }
    // The content octets; raises Ex when the stated length runs past the data.
    std::span<const uint8_t> contentBytes() const;
    // Identifier, length and content octets; raises Ex when they run past the data.
    std::span<const uint8_t> encoded() const;
    // Total encoded size as stated (header + content length); may exceed available().
    size_t encodedLength() const { return size_t{m_header.headerLength} + m_header.length; }
    // True when the stated content lies inside the data this node may use.
    bool complete() const { return encodedLength() <= m_available; }

    // The value of an INTEGER: content octets most significant first, no sign
    // extension, empty content gives 0. Raises Ex for another tag.
    uint32_t getInteger() const;

    // Where the length octets are (after the 0x8N octet in the long form) and how many.
    const uint8_t* lengthPosition() const { return m_start + m_lengthOffset; }
    int lengthOctetCount() const { return m_lengthOctets; }
    // Rewrite this node's length in place inside buffer (the mutable bytes this tree was
    // parsed from, or a copy of them at the same offsets relative to root): the new value
    // must fit in the existing length octets. Raises Ex otherwise. The tree itself keeps
    // the old length.
    void patchLength(std::span<uint8_t> buffer, const AsnNode& root, uint32_t newLength) const;

private:
    AsnNode(std::span<const uint8_t> data, const AsnNode* parent, int depth);
    void parse(int depth);
    bool readHeader();

    AsnHeader m_header;
    std::vector<std::unique_ptr<AsnNode>> m_children;
    const AsnNode* m_parent = nullptr;
    const uint8_t* m_start = nullptr;
    size_t m_available = 0;
    size_t m_cursor = 0; // offset from m_start; after parsing, the end of the encoding
    size_t m_lengthOffset = 0;
    int m_lengthOctets = 0;
};

// Writes the tag and a one-octet length; returns 2. A length of 128 or more raises Ex.
size_t ASN1encode1(std::span<uint8_t> destination, uint8_t tag, size_t length);
// Writes the tag, 0x84 and the length as four octets, most significant first; returns 6.
size_t ASN1encode4(std::span<uint8_t> destination, uint8_t tag, size_t length);

// DER building helpers: the shortest length form, appended to out.
void appendDerLength(std::vector<uint8_t>& out, size_t length);
void appendDerHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length);
// tag, length, content.
std::vector<uint8_t> derTlv(uint8_t tag, std::span<const uint8_t> content);
// Concatenation helper for building constructed values.
void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
// OBJECT IDENTIFIER from dotted text ("1.2.840.113549.1.7.2"); raises Ex on bad text.
std::vector<uint8_t> derOid(std::string_view dotted);
// INTEGER from unsigned big-endian magnitude bytes (leading zeros dropped, a 00 added
// when the top bit is set).
std::vector<uint8_t> derUnsignedInteger(std::span<const uint8_t> magnitude);
std::vector<uint8_t> derInteger(uint64_t value);

// DER tags used across the signing code.
namespace asn1tag {
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
} // namespace asn1tag

} // namespace pdflib
