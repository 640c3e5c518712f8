// An XMP packet read once and changed in place: values are patched at their byte positions
// and new properties go into one rdf:Description of their own, so everything the packet
// already says (other schemas, extension schema descriptions, the packet header, order,
// indentation) stays byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pdflib {

// Namespaces of the properties a save keeps in step with /Info.
inline constexpr std::string_view kXmpRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kXmpBasicNs = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kXmpPdfNs = "http://ns.adobe.com/pdf/1.3/";
inline constexpr std::string_view kXmpMediaManagementNs = "http://ns.adobe.com/xap/1.0/mm/";
inline constexpr std::string_view kXmpDublinCoreNs = "http://purl.org/dc/elements/1.1/";

// A property name: namespace, and the prefix used when the property has to be added.
struct XmpName {
    std::string_view ns;
    std::string_view prefix;
    std::string_view local;
};

// A property of a top-level rdf:Description and its value (see XmpPacket::value).
struct XmpProperty {
    std::string ns;
    std::string local;
    std::optional<std::string> value;
};

class XmpPacket {
public:
    // Reads a packet (UTF-8 whatever its XML declaration says). ok() is false when the
    // bytes are not well-formed namespace-correct XML, carry a document type declaration, or
    // have no rdf:RDF element; error() then says why and result() gives the bytes unchanged.
    // Bytes after the packet trailer (<?xpacket end=...?>) are kept as they are.
    explicit XmpPacket(std::string_view bytes);

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    // The text of a property of a top-level rdf:Description, written as attribute or as
    // element; for a language alternative its x-default item (else its first item). No
    // value for an absent property.
    std::optional<std::string> value(const XmpName& name) const;
    // Every top-level property in packet order, with its value when it has a simple one.
    std::vector<XmpProperty> properties() const;

    // Every top-level occurrence of the property gets the text (UTF-8); a packet without
    // one gets the property added.
    void set(const XmpName& name, std::string_view text);
    // The property is added when the packet has none; an existing one stays.
    void addIfMissing(const XmpName& name, std::string_view text);
    // As addIfMissing, as a language alternative with one x-default item (dc:title).
    void addLanguageAlternativeIfMissing(const XmpName& name, std::string_view text);

    // The packet with the changes. When the padding before the trailer can absorb the
    // change in length, the packet keeps its length.
    std::string result() const;

private:
    struct Occurrence {
        std::string ns;
        std::string local;
        std::string qname;        // as written
        std::string declarations; // the namespace declarations of an element's start tag
        bool attribute = false;
        size_t tagStart = 0;   // the start tag of the element, or of its description
        size_t tagEnd = 0;     // just past that start tag
        size_t valueStart = 0; // attribute value or element content
        size_t valueEnd = 0;
        size_t elementEnd = 0; // just past the end tag (element form)
        bool selfClosing = false;
        bool structured = false; // element with child elements
        std::string text;        // attribute value or element text
        std::optional<std::string> defaultItem;
        std::optional<std::string> firstItem;
    };
    struct Addition {
        std::string ns;
        std::string prefix;
        std::string local;
        std::string text;
        bool languageAlternative = false;
    };
    struct Handler;

    void parse();
    bool has(const XmpName& name) const;
    void add(const XmpName& name, std::string_view text, bool languageAlternative);
    std::string additionBlock() const;

    std::string m_bytes;
    size_t m_parsedEnd = 0; // bytes after this are kept as they are
    bool m_ok = false;
    std::string m_error;

    std::vector<Occurrence> m_occurrences;
    std::vector<Addition> m_additions;
    std::vector<std::pair<size_t, std::string>> m_values; // occurrence index, new text

    std::string m_about;          // rdf:about of the first top-level description
    std::string m_rdfQName;       // rdf:RDF as written
    bool m_rdfIsRdfPrefix = true; // rdf:RDF uses the prefix "rdf"
    size_t m_rdfTagEnd = 0;
    size_t m_rdfEndTag = 0; // where </rdf:RDF> begins
    bool m_rdfSelfClosing = false;
    bool m_haveRdf = false;
    size_t m_rootEnd = 0;                 // just past the root element
    std::optional<size_t> m_trailerStart; // <?xpacket end=...?>
};

// A whole XMP date ("YYYY-MM-DDThh:mm[:ss[.s]][Z|+hh:mm|-hh:mm]", or its leading date
// parts) as a PDF date ("D:YYYYMMDDhhmmss" with "Z" or "+hh'mm'"); empty when the text is no
// such date.
std::string xmpDateToPdfDate(std::string_view xmpDate);

} // namespace pdflib
