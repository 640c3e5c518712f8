/*
 * Converts Unix times to and from PDF date strings, formats XMP dates, escapes text for XML, makes
 * random UUID text, and assembles a complete XMP metadata packet from an XmpFields. Both date
 * formatters go through localTime, so they express the local zone of the running process.
 * buildXmpPacket uses formatXmpDate, escapeXml and appendAscii. It adds the PDF/A identification
 * and the invoice extension blocks only when their fields are set.
 */
#include "pdflib/document/metadata.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/ex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/clock.h"
#include "platform/rand.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Local broken-down time of t and its offset east of UTC in seconds.
bool localTime(int64_t unixTime, std::tm& out, long& eastSeconds) {
    const auto t = static_cast<std::time_t>(unixTime);
    // On failure, the formatters fall back: "D:" for a PDF date and an empty string for an XMP
    // date.
    if (!localtime_r(&t, &out))
        return false;
    eastSeconds = out.tm_gmtoff;
    return true;
}

void appendAscii(std::u16string& out, std::string_view text) {
    // Each byte becomes one UTF-16 unit of the same value, so only ASCII text reads back
    // unchanged.
    for (const char c : text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Digits of text[pos, pos + n) as a number, stopping at the first non-digit.
int readNumber(std::string_view text, size_t pos, size_t n) {
    // Example: readNumber("12a4", 0, 4) gives 12. A range that runs past the end simply stops, so
    // short input yields a smaller value rather than an error.
    int value = 0;
    for (size_t i = pos; i < pos + n && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The extension description is split in two so buildXmpPacket can insert the conformance level
// between the head and the tail.
constexpr std::u16string_view kInvoiceHead =
    u"\n<rdf:Description xmlns:zf=\"urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#\" "
    u"rdf:about=\"\">\n<zf:ConformanceLevel>";

constexpr std::u16string_view kInvoiceTail =
    u"</zf:ConformanceLevel>\n"
    u"<zf:DocumentFileName>ZUGFeRD-invoice.xml</zf:DocumentFileName>\n"
    u"<zf:DocumentType>INVOICE</zf:DocumentType>\n"
    u"<zf:Version>1.0</zf:Version>\n"
    u"</rdf:Description>\n"
    u"<rdf:Description xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\" "
    u"xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\" "
    u"xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\" rdf:about=\"\">\n"
    u"<pdfaExtension:schemas>\n<rdf:Bag>\n<rdf:li rdf:parseType=\"Resource\">\n"
    u"<pdfaSchema:schema>ZUGFeRD PDFA Extension Schema</pdfaSchema:schema>\n"
    u"<pdfaSchema:namespaceURI>urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#"
    u"</pdfaSchema:namespaceURI>\n"
    u"<pdfaSchema:prefix>zf</pdfaSchema:prefix>\n"
    u"<pdfaSchema:property>\n<rdf:Seq>\n"
    u"<rdf:li "
    u"rdf:parseType=\"Resource\">\n<pdfaProperty:name>DocumentFileName</pdfaProperty:name>\n"
    u"<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    u"<pdfaProperty:category>external</pdfaProperty:category>\n"
    u"<pdfaProperty:description>name of the embedded XML invoice file</pdfaProperty:description>\n"
    u"</rdf:li>\n"
    u"<rdf:li rdf:parseType=\"Resource\">\n<pdfaProperty:name>DocumentType</pdfaProperty:name>\n"
    u"<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    u"<pdfaProperty:category>external</pdfaProperty:category>\n"
    u"<pdfaProperty:description>INVOICE</pdfaProperty:description>\n"
    u"</rdf:li>\n"
    u"<rdf:li rdf:parseType=\"Resource\">\n<pdfaProperty:name>Version</pdfaProperty:name>\n"
    u"<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    u"<pdfaProperty:category>external</pdfaProperty:category>\n"
    u"<pdfaProperty:description>The actual version of the invoice data</pdfaProperty:description>\n"
    u"</rdf:li>\n"
    u"<rdf:li "
    u"rdf:parseType=\"Resource\">\n<pdfaProperty:name>ConformanceLevel</pdfaProperty:name>\n"
    u"<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    u"<pdfaProperty:category>external</pdfaProperty:category>\n"
    u"<pdfaProperty:description>The conformance level of the invoice "
    u"data</pdfaProperty:description>\n"
    u"</rdf:li>\n"
    u"</rdf:Seq>\n</pdfaSchema:property>\n</rdf:li>\n</rdf:Bag>\n</pdfaExtension:schemas>\n"
    u"</rdf:Description>\n";

} // namespace

const std::u16string& producerBanner() {
    // Built once, on the first call, and shared by every caller through the returned reference.
    static const std::u16string banner = u"Vellumkeep " VK_VERSION;
    return banner;
}

std::string formatPdfDate(int64_t unixTime) {
    std::tm tm{};
    long east = 0;
    if (!localTime(unixTime, tm, east))
        return "D:";
    char digits[28] = {};
    std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
    // The absolute offset gives the digits and its sign gives the prefix. For 19800 seconds east,
    // minutes is 330 and the zone reads +05'30'.
    const long minutes = (east < 0 ? -east : east) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld'%02ld'", east > 0 ? '+' : '-', minutes / 60,
                  minutes % 60);
    return std::string("D:") + digits + zone;
}

int64_t parsePdfDate(std::string_view text) {
    // At least ten characters are needed: the D: prefix plus eight digits of year, month and day,
    // all checked. Shorter or non-digit text gives 0, the same value a failed conversion returns.
    if (text.size() <= 9 || (text[0] != 'D' && text[0] != 'd') || text[1] != ':')
        return 0;
    for (size_t i = 2; i < 10; ++i)
        if (!isDigit(text[i]))
            return 0;
    std::tm tm{};
    // Fields sit at fixed positions: year 2-5, month 6-7, day 8-9, hour 10-11, minute 12-13,
    // second 14-15. Each later field is read only when the text reaches into it; otherwise it
    // stays 0.
    tm.tm_year = readNumber(text, 2, 4) - 1900;
    tm.tm_mon = readNumber(text, 6, 2) - 1;
    tm.tm_mday = readNumber(text, 8, 2);
    if (text.size() > 11)
        tm.tm_hour = readNumber(text, 10, 2);
    if (text.size() > 13)
        tm.tm_min = readNumber(text, 12, 2);
    if (text.size() > 15)
        tm.tm_sec = readNumber(text, 14, 2);
    int64_t zoneSeconds = 0;
    // The zone starts at 16, where 'Z' means UTC. Otherwise come its sign, hours at 17-18 and
    // minutes at 20-21, past the apostrophe at 19. For +02'30', zoneSeconds is 7200 + 1800 = 9000.
    if (text.size() > 18 && text[16] != 'Z' && text[16] != 'z') {
        const int sign = text[16] == '-' ? -1 : 1;
        zoneSeconds = sign * readNumber(text, 17, 2) * 3600;
        if (text.size() > 21)
            zoneSeconds += sign * readNumber(text, 20, 2) * 60;
    }
    // timegm reads the fields as UTC. Subtracting the zone offset then turns the written local
    // time into Unix time, so 10:00 at +02'30' becomes 07:30 UTC.
    const std::time_t utc = timegm(&tm);
    if (utc == static_cast<std::time_t>(-1))
        return 0;
    return static_cast<int64_t>(utc) - zoneSeconds;
}

std::u16string formatXmpDate(int64_t unixTime) {
    std::tm tm{};
    long east = 0;
    if (!localTime(unixTime, tm, east))
        return {};
    char digits[40] = {};
    std::strftime(digits, sizeof digits, "%Y-%m-%dT%H:%M:%S", &tm);
    std::u16string out;
    appendAscii(out, digits);
    // A zero offset is written as Z and any other as ±hh:mm, so 19800 seconds east gives +05:30.
    if (east == 0) {
        out += u'Z';
    } else {
        const long minutes = (east < 0 ? -east : east) / 60;
        char zone[48];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", east > 0 ? '+' : '-', minutes / 60,
                      minutes % 60);
        appendAscii(out, zone);
    }
    return out;
}

std::u16string escapeXml(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        switch (c) {
        // Both quote characters are escaped because buildXmpPacket delimits attribute values with
        // single quotes.
        case u'"':
            out += u"&quot;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'\'':
            out += u"&apos;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        default:
            // Other units below 32 become hexadecimal references, so a tab (9) becomes &#x9;.
            // Units of 32 and above, including non-ASCII ones, pass through unchanged.
            if (c < 32) {
                char code[16];
                std::snprintf(code, sizeof code, "&#x%x;", static_cast<unsigned>(c));
                appendAscii(out, code);
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string newUuidText() {
    std::array<unsigned char, 16> b{};
    // Returns an empty string when the platform cannot supply random bytes.
    if (!platform::randomBytes(b))
        return {};
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    char text[40];
    // Lowercase hex in groups of 8-4-4-4-12, 36 characters in all, which fits text[40] with its
    // terminator.
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::u16string buildXmpPacket(const XmpFields& f) {
    std::u16string x;
    x.reserve(2048);
    x += u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         u"<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
         u"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
         u"xmlns:iX='http://ns.adobe.com/iX/1.0/'>\n";
    // The pdf: description is written only when a producer or keywords exist, as an attribute-only
    // element closed with />.
    if (!f.producer.empty() || !f.keywords.empty()) {
        x += u"<rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'\n";
        if (!f.producer.empty())
            x += u"pdf:Producer='" + escapeXml(f.producer) + u"'\n";
        if (!f.keywords.empty())
            x += u"pdf:Keywords='" + escapeXml(f.keywords) + u"'\n";
        x += u"/>\n";
    }
    std::u16string now;
    // The current time is formatted once, so when both dates are missing they come out identical.
    if (f.modifyDate.empty() || f.createDate.empty())
        now = formatXmpDate(platform::unixTime());
    x += u"<rdf:Description rdf:about='' xmlns:xap='http://ns.adobe.com/xap/1.0/'\n";
    if (!f.creatorTool.empty())
        x += u"xap:CreatorTool='" + escapeXml(f.creatorTool) + u"'\n";
    x += u"xap:ModifyDate='" + (f.modifyDate.empty() ? now : f.modifyDate) + u"'\n";
    x += u"xap:CreateDate='" + (f.createDate.empty() ? now : f.createDate) + u"'\n";
    x += u"/>\n";
    // The dc: description appears only when at least one of title, author or subject is set, and
    // each present value gets its own element.
    if (!f.title.empty() || !f.author.empty() || !f.subject.empty()) {
        x += u"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n";
        if (!f.title.empty())
            x += u"<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>" + escapeXml(f.title) +
                 u"</rdf:li></rdf:Alt></dc:title>\n";
        if (!f.author.empty())
            x += u"<dc:creator><rdf:Seq><rdf:li>" + escapeXml(f.author) +
                 u"</rdf:li></rdf:Seq></dc:creator>\n";
        if (!f.subject.empty())
            x += u"<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + escapeXml(f.subject) +
                 u"</rdf:li></rdf:Alt></dc:description>\n";
        x += u"</rdf:Description>\n";
    }
    // The part number is written as given, so 2 gives pdfaid:part='2'. The conformance is always
    // B.
    if (f.pdfaPart != 0) {
        char part[32];
        std::snprintf(part, sizeof part, "%d'\n", f.pdfaPart);
        x += u"<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'\n"
             u"pdfaid:part='";
        appendAscii(x, part);
        x += u"pdfaid:conformance='B'\n/>\n";
    }
    x += u"<rdf:Description rdf:about='' xmlns:xapMM='http://ns.adobe.com/xap/1.0/mm/'>"
         u"<xapMM:DocumentID>uuid:";
    // documentUuid is widened byte by byte with no escaping; newUuidText's output is plain hex
    // digits and hyphens.
    appendAscii(x, f.documentUuid);
    x += u"</xapMM:DocumentID></rdf:Description>";
    // The level is placed as given between kInvoiceHead and kInvoiceTail.
    if (!f.invoiceLevel.empty()) {
        x += kInvoiceHead;
        x += f.invoiceLevel;
        x += kInvoiceTail;
    }
    // end='w' marks the packet as writable in place.
    x += u"</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>\n";
    return x;
}

} // namespace pdflib
