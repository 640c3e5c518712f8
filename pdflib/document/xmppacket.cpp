/*
 * Parses an XMP packet with expat and records where each property of the top-level descriptions
 * lies in the original bytes, so that edits can be spliced in without writing the XML anew.
 * Handler keeps a stack of frames that sort elements into rdf:RDF, its rdf:Description children,
 * their properties, containers inside properties and rdf:li items. Every property, whether written
 * as an element or as a Description attribute, becomes an Occurrence holding byte ranges and its
 * text. set and the add calls queue replacements by occurrence index, or new properties. result
 * applies these edits in offset order, inserts a new Description before the rdf:RDF end tag, and
 * lets the padding before the trailer absorb the change in length. Only a packet that parsed takes
 * edits; otherwise result returns the bytes unchanged.
 */
#include "pdflib/document/xmppacket.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace pdflib {

namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
// With namespace triplets on, expat joins names with this byte, as in "uri\1local\1prefix"; a
// control character cannot occur in an XML name.
constexpr char kNsSeparator = '\x01';
// Metadata packets are a few kilobytes; a larger one is left alone.
constexpr size_t kMaxPacketBytes = 16u << 20;

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using UniqueParser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// "uri\1local\1prefix" (or "uri\1local", or "local") as reported by the parser.
struct SplitName {
    std::string_view ns;
    std::string_view local;
    std::string_view prefix;
};

// No separator means the name has no namespace; one separator means a namespace but no prefix (a
// default namespace).
SplitName splitName(const XML_Char* name) {
    const std::string_view text(name);
    const size_t first = text.find(kNsSeparator);
    if (first == std::string_view::npos)
        return {{}, text, {}};
    const std::string_view rest = text.substr(first + 1);
    const size_t second = rest.find(kNsSeparator);
    if (second == std::string_view::npos)
        return {text.substr(0, first), rest, {}};
    return {text.substr(0, first), rest.substr(0, second), rest.substr(second + 1)};
}

// Rebuilds the name as it was written, "prefix:local", so it can be matched against the raw
// attribute names of a tag.
std::string qualified(const SplitName& n) {
    if (n.prefix.empty())
        return std::string(n.local);
    return std::string(n.prefix) + ":" + std::string(n.local);
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One attribute of a start tag as written: its name, where it starts and where its value
// lies (between the quotes), relative to the tag.
struct RawAttribute {
    std::string_view name;
    size_t start;
    size_t valueStart;
    size_t valueEnd;
};

// The attributes of a start tag that the parser already found well-formed.
std::vector<RawAttribute> scanStartTag(std::string_view tag) {
    std::vector<RawAttribute> out;
    // The element name is skipped first; positions stay relative to the tag.
    size_t p = 1; // past '<'
    while (p < tag.size() && !isXmlSpace(tag[p]) && tag[p] != '>' && tag[p] != '/')
        ++p;
    for (;;) {
        while (p < tag.size() && isXmlSpace(tag[p]))
            ++p;
        if (p >= tag.size() || tag[p] == '>' || tag[p] == '/')
            break;
        const size_t nameStart = p;
        while (p < tag.size() && !isXmlSpace(tag[p]) && tag[p] != '=')
            ++p;
        const std::string_view name = tag.substr(nameStart, p - nameStart);
        while (p < tag.size() && isXmlSpace(tag[p]))
            ++p;
        // The scan stops at the first thing that does not fit name = quoted value, so a malformed
        // rest yields only the attributes read so far.
        if (p >= tag.size() || tag[p] != '=')
            break;
        ++p;
        while (p < tag.size() && isXmlSpace(tag[p]))
            ++p;
        if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\''))
            break;
        const char quote = tag[p++];
        const size_t valueStart = p;
        while (p < tag.size() && tag[p] != quote)
            ++p;
        if (p >= tag.size())
            break;
        // valueEnd is the index of the closing quote, so the value is the half-open range
        // [valueStart, valueEnd).
        out.push_back({name, nameStart, valueStart, p});
        ++p;
    }
    return out;
}

// The element name as written at the start of a start tag.
std::string_view tagName(std::string_view tag) {
    size_t p = 1;
    while (p < tag.size() && !isXmlSpace(tag[p]) && tag[p] != '>' && tag[p] != '/')
        ++p;
    return tag.substr(1, p - 1);
}

bool endsSelfClosed(std::string_view tag) {
    // Matches "<x:a/>" and "<x:a b='1'/>", which end in "/>".
    return tag.size() >= 2 && tag[tag.size() - 2] == '/' && tag.back() == '>';
}

// Quotes are escaped as well because the text is also placed inside attribute values. Tab, newline
// and carriage return become character references, so attribute-value normalization keeps them.
std::string escapeXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xa;";
            break;
        case '\r':
            out += "&#xd;";
            break;
        default:
            // Other control characters cannot be written in XML 1.0 at all.
            if (static_cast<unsigned char>(c) >= 0x20)
                out += c;
        }
    }
    return out;
}

} // namespace

// Element callbacks for one parse: frames mirror the open elements, and results are written
// straight into the packet.
struct XmpPacket::Handler {
    enum class Kind { Other, Rdf, Description, Property, Container, Item };
    struct Frame {
        Kind kind = Kind::Other;
        // For Property, Container and Item frames this is the index into m_occurrences of the
        // property they belong to.
        size_t occurrence = 0;
        size_t tagStart = 0;
        size_t tagEnd = 0;
        // Set when this item is the first x-default item of its property, so only that item's text
        // is stored as the default.
        bool defaultItem = false;
        // Likewise set when this item is the first rdf:li whose text is stored for its property.
        bool firstItem = false;
        std::string itemText;
    };

    XmpPacket& packet;
    XML_Parser parser = nullptr;
    std::vector<Frame> stack;
    bool rootDone = false;
    std::string failure;

    // Because the whole input goes to one XML_Parse call, the byte index of the current event is
    // an offset into m_bytes.
    size_t index() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser)); }
    size_t count() const { return static_cast<size_t>(XML_GetCurrentByteCount(parser)); }

    // Only the first reason is kept; stopping also makes XML_Parse report an error, which parse
    // checks after this one.
    void fail(std::string why) {
        if (failure.empty())
            failure = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    void start(const XML_Char* rawName, const XML_Char** atts) {
        const size_t at = index();
        const size_t end = at + count();
        // A start tag must have bytes of its own and must end inside the parsed range.
        if (end > packet.m_parsedEnd || end <= at)
            return fail("element position out of range");
        const std::string_view tag = std::string_view(packet.m_bytes).substr(at, end - at);
        const SplitName name = splitName(rawName);
        const Kind parent = stack.empty() ? Kind::Other : stack.back().kind;
        Frame frame;
        frame.tagStart = at;
        frame.tagEnd = end;

        // Only the first rdf:RDF element counts, at any depth; a later one falls through to Other.
        if (!packet.m_haveRdf && name.ns == kXmpRdfNs && name.local == "RDF") {
            frame.kind = Kind::Rdf;
            packet.m_haveRdf = true;
            // The qualified name as written, kept so a self-closing rdf:RDF can later be given a
            // matching end tag.
            packet.m_rdfQName = std::string(tagName(tag));
            packet.m_rdfIsRdfPrefix = name.prefix == "rdf";
            packet.m_rdfTagEnd = end;
            packet.m_rdfSelfClosing = endsSelfClosed(tag);
        } else if (parent == Kind::Rdf && name.ns == kXmpRdfNs && name.local == "Description") {
            frame.kind = Kind::Description;
            description(tag, at, end, atts);
        } else if (parent == Kind::Description) {
            frame.kind = Kind::Property;
            Occurrence o;
            o.ns = std::string(name.ns);
            o.local = std::string(name.local);
            o.qname = std::string(tagName(tag));
            o.tagStart = at;
            o.tagEnd = end;
            // The value starts right after the start tag; finish moves valueEnd to the end tag.
            o.valueStart = o.valueEnd = end;
            o.selfClosing = endsSelfClosed(tag);
            // Namespace declarations on the property's tag are kept, from the attribute name
            // through its closing quote, so a rewritten element still binds its prefixes.
            for (const RawAttribute& a : scanStartTag(tag))
                if (a.name == "xmlns" || a.name.starts_with("xmlns:"))
                    o.declarations +=
                        " " + std::string(tag.substr(a.start, a.valueEnd + 1 - a.start));
            frame.occurrence = packet.m_occurrences.size();
            packet.m_occurrences.push_back(std::move(o));
        } else if (parent == Kind::Property) {
            frame.kind = Kind::Container;
            frame.occurrence = stack.back().occurrence;
            packet.m_occurrences[frame.occurrence].structured = true;
        } else if (parent == Kind::Container && name.ns == kXmpRdfNs && name.local == "li") {
            frame.kind = Kind::Item;
            frame.occurrence = stack.back().occurrence;
            const Occurrence& o = packet.m_occurrences[frame.occurrence];
            // The earlier sibling items have already finished, so the first item whose text gets
            // stored is the one that claims this.
            frame.firstItem = !o.firstItem;
            for (const XML_Char** a = atts; a && a[0] && a[1]; a += 2) {
                const SplitName attName = splitName(a[0]);
                if (attName.ns == kXmlNs && attName.local == "lang" &&
                    std::string_view(a[1]) == "x-default")
                    frame.defaultItem = !o.defaultItem;
            }
        }
        stack.push_back(std::move(frame));
    }

    // A top-level description: its rdf:about, and the properties written as attributes.
    void description(std::string_view tag, size_t at, size_t end, const XML_Char** atts) {
        const std::vector<RawAttribute> raw = scanStartTag(tag);
        for (const XML_Char** a = atts; a && a[0] && a[1]; a += 2) {
            const SplitName attName = splitName(a[0]);
            if (attName.ns == kXmpRdfNs) {
                // rdf: attributes are never properties; the first non-empty rdf:about is kept for
                // the added description.
                if (attName.local == "about" && packet.m_about.empty())
                    packet.m_about = a[1];
                continue;
            }
            // Attributes with no namespace, and xml:lang and the like, are not properties.
            if (attName.ns.empty() || attName.ns == kXmlNs)
                continue;
            const std::string written = qualified(attName);
            // expat gives attribute values already expanded and normalized, so the value's byte
            // range is taken from the raw scan, matched by written name.
            const auto match = std::find_if(
                raw.begin(), raw.end(), [&](const RawAttribute& r) { return r.name == written; });
            if (match == raw.end())
                return fail("attribute " + written + " not found in its tag");
            Occurrence o;
            o.ns = std::string(attName.ns);
            o.local = std::string(attName.local);
            o.qname = written;
            o.attribute = true;
            o.tagStart = at;
            o.tagEnd = end;
            // Scan positions are relative to the tag; adding at turns them into packet offsets.
            o.valueStart = at + match->valueStart;
            o.valueEnd = at + match->valueEnd;
            o.text = a[1];
            packet.m_occurrences.push_back(std::move(o));
        }
    }

    void finish() {
        if (stack.empty())
            return fail("unbalanced end tag");
        Frame frame = std::move(stack.back());
        stack.pop_back();
        const size_t at = index();
        const size_t n = count();
        // An empty element (<a/>) reports its end with no bytes of its own.
        const size_t elementEnd = n == 0 ? frame.tagEnd : at + n;
        switch (frame.kind) {
        case Kind::Rdf:
            // The start of "</rdf:RDF>", where an added description is inserted.
            packet.m_rdfEndTag = n == 0 ? frame.tagEnd : at;
            break;
        case Kind::Property: {
            Occurrence& o = packet.m_occurrences[frame.occurrence];
            // The value is the content between the tags; a self-closing property has an empty
            // range at its tag end.
            o.valueEnd = n == 0 ? o.tagEnd : at;
            o.elementEnd = elementEnd;
            break;
        }
        case Kind::Item: {
            Occurrence& o = packet.m_occurrences[frame.occurrence];
            if (frame.defaultItem)
                o.defaultItem = frame.itemText;
            if (frame.firstItem)
                o.firstItem = frame.itemText;
            break;
        }
        default:
            break;
        }
        if (stack.empty()) {
            rootDone = true;
            packet.m_rootEnd = elementEnd;
        }
    }

    void text(const XML_Char* s, int len) {
        // For a structured property, the white space before its container also lands in text, but
        // simpleValue does not use text then.
        if (stack.empty() || len <= 0)
            return;
        Frame& frame = stack.back();
        if (frame.kind == Kind::Property)
            packet.m_occurrences[frame.occurrence].text.append(s, static_cast<size_t>(len));
        else if (frame.kind == Kind::Item)
            frame.itemText.append(s, static_cast<size_t>(len));
    }

    void instruction(const XML_Char* target, const XML_Char* data) {
        // Only the first "xpacket end" instruction after the root has closed counts; its index is
        // the position of "<?".
        if (rootDone && !packet.m_trailerStart && std::string_view(target) == "xpacket" &&
            std::string_view(data).starts_with("end"))
            packet.m_trailerStart = index();
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<Handler*>(self)->start(name, atts);
    }
    static void onEnd(void* self, const XML_Char*) { static_cast<Handler*>(self)->finish(); }
    static void onText(void* self, const XML_Char* s, int len) {
        static_cast<Handler*>(self)->text(s, len);
    }
    static void onInstruction(void* self, const XML_Char* target, const XML_Char* data) {
        static_cast<Handler*>(self)->instruction(target, data);
    }
    // A DOCTYPE is rejected as it begins, so no entity declarations are ever processed.
    static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Handler*>(self)->fail("document type declarations are not allowed");
    }
};

// After a failure nothing is reported by value or properties, and result returns the bytes as
// given.
XmpPacket::XmpPacket(std::string_view bytes) : m_bytes(bytes) {
    parse();
    if (!m_ok) {
        m_occurrences.clear();
        m_trailerStart.reset();
    }
}

void XmpPacket::parse() {
    if (m_bytes.size() > kMaxPacketBytes) {
        m_error = "packet too large";
        return;
    }
    // Positions are patched as UTF-8 bytes: UTF-16 and UTF-32 packets are not read.
    if (m_bytes.find('\0') != std::string::npos) {
        m_error = "not a UTF-8 packet";
        return;
    }
    // The packet ends with its trailer; whatever a writer left after it is kept as it is.
    m_parsedEnd = m_bytes.size();
    // The last trailer counts: the parse stops just past its "?>", and the bytes after it are
    // never parsed.
    const size_t trailer = m_bytes.rfind("<?xpacket end");
    if (trailer != std::string::npos) {
        const size_t close = m_bytes.find("?>", trailer);
        if (close != std::string::npos)
            m_parsedEnd = close + 2;
    }

    UniqueParser parser(XML_ParserCreateNS("UTF-8", kNsSeparator));
    if (!parser) {
        m_error = "no XML parser";
        return;
    }
    Handler handler{*this, parser.get(), {}, false, {}};
    // Triplets report prefixes, which the qualified names and m_rdfIsRdfPrefix need.
    XML_SetReturnNSTriplet(parser.get(), 1);
    XML_SetUserData(parser.get(), &handler);
    XML_SetElementHandler(parser.get(), &Handler::onStart, &Handler::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &Handler::onText);
    XML_SetProcessingInstructionHandler(parser.get(), &Handler::onInstruction);
    XML_SetStartDoctypeDeclHandler(parser.get(), &Handler::onDoctype);
    // External parameter entities are never parsed.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    const auto status =
        XML_Parse(parser.get(), m_bytes.data(), static_cast<int>(m_parsedEnd), XML_TRUE);
    // This is checked before the status, because a stopped parser also returns an error status.
    if (!handler.failure.empty()) {
        m_error = handler.failure;
        return;
    }
    if (status != XML_STATUS_OK) {
        m_error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser.get()));
        return;
    }
    if (!m_haveRdf) {
        m_error = "no rdf:RDF element";
        return;
    }
    m_ok = true;
}

namespace {

template <class O>
std::optional<std::string> simpleValue(const O& o) {
    if (!o.structured)
        return o.text;
    if (o.defaultItem)
        return o.defaultItem;
    return o.firstItem;
}

} // namespace

// The first occurrence with a value wins; values given by set are not reflected here until result
// is written.
std::optional<std::string> XmpPacket::value(const XmpName& name) const {
    for (const Occurrence& o : m_occurrences)
        if (o.ns == name.ns && o.local == name.local)
            if (std::optional<std::string> v = simpleValue(o))
                return v;
    return std::nullopt;
}

// One entry per occurrence in document order, so duplicates are kept and structured properties
// without a value yield nullopt.
std::vector<XmpProperty> XmpPacket::properties() const {
    std::vector<XmpProperty> out;
    for (const Occurrence& o : m_occurrences)
        out.push_back({o.ns, o.local, simpleValue(o)});
    return out;
}

// Pending additions count, so adding the same name twice is prevented.
bool XmpPacket::has(const XmpName& name) const {
    if (std::any_of(m_occurrences.begin(), m_occurrences.end(),
                    [&](const Occurrence& o) { return o.ns == name.ns && o.local == name.local; }))
        return true;
    return std::any_of(m_additions.begin(), m_additions.end(),
                       [&](const Addition& a) { return a.ns == name.ns && a.local == name.local; });
}

// Neither m_ok nor duplicates are checked here; the callers do that.
void XmpPacket::add(const XmpName& name, std::string_view text, bool languageAlternative) {
    m_additions.push_back({std::string(name.ns), std::string(name.prefix), std::string(name.local),
                           std::string(text), languageAlternative});
}

void XmpPacket::set(const XmpName& name, std::string_view text) {
    if (!m_ok)
        return;
    bool found = false;
    // Every occurrence of the name gets the new text, and an earlier set for the same occurrence
    // is replaced.
    for (size_t i = 0; i < m_occurrences.size(); ++i) {
        if (m_occurrences[i].ns != name.ns || m_occurrences[i].local != name.local)
            continue;
        found = true;
        std::erase_if(m_values, [i](const auto& v) { return v.first == i; });
        m_values.emplace_back(i, std::string(text));
    }
    if (!found) {
        // When the name does not occur, an earlier pending addition of it is replaced by a plain
        // one.
        std::erase_if(m_additions,
                      [&](const Addition& a) { return a.ns == name.ns && a.local == name.local; });
        add(name, text, false);
    }
}

void XmpPacket::addIfMissing(const XmpName& name, std::string_view text) {
    if (m_ok && !has(name))
        add(name, text, false);
}

void XmpPacket::addLanguageAlternativeIfMissing(const XmpName& name, std::string_view text) {
    if (m_ok && !has(name))
        add(name, text, true);
}

// One rdf:Description with every added property, each namespace declared on it.
std::string XmpPacket::additionBlock() const {
    if (m_additions.empty())
        return {};
    // The rdf:about of the first description is repeated, so the new description describes the
    // same resource.
    std::string out = "<rdf:Description rdf:about=\"" + escapeXmlText(m_about) + "\"";
    // The block writes rdf: names, so rdf is declared here when the packet's rdf:RDF used some
    // other prefix.
    if (!m_rdfIsRdfPrefix)
        out += " xmlns:rdf=\"" + std::string(kXmpRdfNs) + "\"";
    std::vector<std::string> declared;
    for (const Addition& a : m_additions) {
        // Each prefix is declared once, with the namespace of the first addition that uses it.
        if (std::find(declared.begin(), declared.end(), a.prefix) != declared.end())
            continue;
        declared.push_back(a.prefix);
        out += "\n xmlns:" + a.prefix + "=\"" + escapeXmlText(a.ns) + "\"";
    }
    out += ">\n";
    for (const Addition& a : m_additions) {
        const std::string qname = a.prefix + ":" + a.local;
        out += " <" + qname + ">";
        if (a.languageAlternative)
            out += "<rdf:Alt><rdf:li xml:lang=\"x-default\">" + escapeXmlText(a.text) +
                   "</rdf:li></rdf:Alt>";
        else
            out += escapeXmlText(a.text);
        out += "</" + qname + ">\n";
    }
    out += "</rdf:Description>\n";
    return out;
}

std::string XmpPacket::result() const {
    // With no edits, the bytes come back exactly as they were given.
    if (!m_ok || (m_values.empty() && m_additions.empty()))
        return m_bytes;

    struct Edit {
        size_t start;
        size_t end;
        std::string text;
    };
    std::vector<Edit> edits;
    for (const auto& [i, text] : m_values) {
        const Occurrence& o = m_occurrences[i];
        const std::string escaped = escapeXmlText(text);
        if (o.attribute)
            edits.push_back({o.valueStart, o.valueEnd, escaped});
        else if (o.structured || o.selfClosing)
            // A simple value replaces whatever structure was there (the start tag's
            // attributes could say rdf:resource or rdf:parseType).
            edits.push_back(
                {o.tagStart, o.elementEnd,
                 "<" + o.qname + o.declarations + ">" + escaped + "</" + o.qname + ">"});
        else
            edits.push_back({o.valueStart, o.valueEnd, escaped});
    }
    const std::string block = additionBlock();
    if (!block.empty()) {
        // m_rdfTagEnd - 2 is the "/>", which becomes ">", then the block, then the end tag.
        if (m_rdfSelfClosing) {
            // <rdf:RDF .../> opens to hold the new description.
            edits.push_back(
                {m_rdfTagEnd - 2, m_rdfTagEnd, ">\n" + block + "</" + m_rdfQName + ">"});
        } else {
            // A zero-length edit inserts the block just before "</rdf:RDF>".
            edits.push_back({m_rdfEndTag, m_rdfEndTag, block});
        }
    }
    // Sorted by start, then end, so a zero-length insertion sorts before a replacement that starts
    // at the same position.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });

    std::string out;
    out.reserve(m_bytes.size() + block.size() + 256);
    size_t pos = 0;
    for (const Edit& e : edits) {
        if (e.start < pos) // overlapping edits cannot happen in a parsed packet
            continue;
        out.append(m_bytes, pos, e.start - pos);
        out += e.text;
        pos = e.end;
    }
    // Padding: the white space between the root element and the trailer takes up the change
    // in length, so the packet keeps its size while it fits.
    if (m_trailerStart && *m_trailerStart >= m_rootEnd && m_rootEnd >= pos) {
        out.append(m_bytes, pos, m_rootEnd - pos);
        const std::string padding = m_bytes.substr(m_rootEnd, *m_trailerStart - m_rootEnd);
        const bool blank = std::all_of(padding.begin(), padding.end(), isXmlSpace);
        if (!blank) {
            out += padding;
        } else if (out.size() < m_rootEnd) {
            out.append(m_rootEnd - out.size(), ' ');
            out += padding;
        } else if (const size_t grown = out.size() - m_rootEnd; grown < padding.size()) {
            out.append(padding, grown, std::string::npos);
        } else if (!padding.empty()) {
            // With the growth at or past the padding's size, a single newline stands in for the
            // padding.
            out += '\n'; // the packet grows: the least padding
        }
        pos = *m_trailerStart;
    }
    // The rest is copied as it stands: the trailer, and anything after it that was never parsed.
    out.append(m_bytes, pos, std::string::npos);
    return out;
}

// Converts "YYYY[-MM[-DD[Thh:mm[:ss[.f]][Z|+hh:mm|-hh:mm]]]]" into a PDF date, or an empty string
// on any other form. For example "YYYY-MM-DDThh:mm+hh:mm" becomes "D:YYYYMMDDhhmm00+hh'mm'".
std::string xmpDateToPdfDate(std::string_view x) {
    auto digits = [&](size_t at, size_t n) {
        if (at + n > x.size())
            return false;
        for (size_t i = at; i < at + n; ++i)
            if (x[i] < '0' || x[i] > '9')
                return false;
        return true;
    };
    if (!digits(0, 4))
        return {};
    std::string out = "D:" + std::string(x.substr(0, 4));
    size_t p = 4;
    // -MM, -DD, Thh:mm, :ss, each optional in turn.
    if (p == x.size())
        return out;
    if (x[p] != '-' || !digits(p + 1, 2))
        return {};
    out += x.substr(p + 1, 2);
    p += 3;
    if (p == x.size())
        return out;
    if (x[p] != '-' || !digits(p + 1, 2))
        return {};
    out += x.substr(p + 1, 2);
    p += 3;
    if (p == x.size())
        return out;
    // A time needs both hours and minutes; the size check guards the read of x[p + 3].
    if (x[p] != 'T' || !digits(p + 1, 2) || p + 3 >= x.size() || x[p + 3] != ':' ||
        !digits(p + 4, 2))
        return {};
    out += x.substr(p + 1, 2);
    out += x.substr(p + 4, 2);
    p += 6;
    if (p < x.size() && x[p] == ':') {
        if (!digits(p + 1, 2))
            return {};
        out += x.substr(p + 1, 2);
        p += 3;
        if (p < x.size() && x[p] == '.') {
            // Fractional seconds are skipped and never written.
            ++p;
            while (p < x.size() && x[p] >= '0' && x[p] <= '9')
                ++p;
        }
    } else {
        // Seconds that are not given are written as 00.
        out += "00";
    }
    if (p == x.size())
        return out;
    // Z is accepted only as the last character.
    if (x[p] == 'Z' && p + 1 == x.size())
        return out + "Z";
    if ((x[p] == '+' || x[p] == '-') && p + 6 == x.size() && digits(p + 1, 2) && x[p + 3] == ':' &&
        digits(p + 4, 2))
        return out + x[p] + std::string(x.substr(p + 1, 2)) + "'" +
               std::string(x.substr(p + 4, 2)) + "'";
    return {};
}

} // namespace pdflib
