/*
 * Checks the metadata helpers: PDF and XMP date strings formatted in fixed time zones and parsed
 * back to the same moment, XML escaping, the exact bytes of a full XMP packet, what a minimal or
 * invoice packet leaves out or adds, fresh document identifiers and the producer banner.
 * ScopedTimeZone swaps the TZ variable for one case and puts it back when it goes out of scope, so
 * results that depend on local time come from known zones. The catch-all local zone of each date
 * test is set before any date call in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "pdflib/document/metadata.h"
#include "platform/text.h"

using namespace pdflib;

namespace {

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    // Any earlier TZ is remembered before it is overwritten, and tzset makes the C library read
    // the new value; without it the local-time conversions could keep using the old zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // The earlier value is restored, or the variable removed if there was none. A TZ that was set
    // but empty comes back as empty, because m_had records that it was present apart from its
    // text.
    ~ScopedTimeZone() {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

// kWinter lies outside the summer-time span of the CET rule used below and kSummer inside it, so
// that zone writes +01'00' for one and +02'00' for the other.
constexpr int64_t kWinter = 1768465805; // 2026-01-15 08:30:05 UTC
constexpr int64_t kSummer = 1782907200; // 2026-07-01 12:00:00 UTC

// Converting to UTF-8 lets the results be compared with narrow string literals and searched with
// std::regex.
std::string narrow(const std::u16string& s) {
    return platform::utf16ToUtf8(s);
}

// POSIX TZ offsets have the opposite sign to the written ones: "EST5" is five hours behind UTC and
// comes out as -05'00', "IST-5:30" is ahead. For example kWinter, 08:30:05 UTC, plus 5:30 gives
// 14:00:05 with +05'30'. UTC itself is written -00'00' in PDF but Z in XMP.
TEST(MetadataDates, PdfAndXmpDatesInFixedZones) {
    struct Case {
        const char* zone;
        int64_t time;
        const char* pdf;
        const char* xmp;
    };
    const Case cases[] = {
        {"UTC0", kWinter, "D:20260115083005-00'00'", "2026-01-15T08:30:05Z"},
        {"AEST-10", kWinter, "D:20260115183005+10'00'", "2026-01-15T18:30:05+10:00"},
        {"EST5", kWinter, "D:20260115033005-05'00'", "2026-01-15T03:30:05-05:00"},
        {"IST-5:30", kWinter, "D:20260115140005+05'30'", "2026-01-15T14:00:05+05:30"},
        {"NST3:30", kWinter, "D:20260115050005-03'30'", "2026-01-15T05:00:05-03:30"},
        // Summer time: the zone written is the one in force, so it agrees with the clock.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "D:20260115093005+01'00'",
         "2026-01-15T09:30:05+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "D:20260701140000+02'00'",
         "2026-07-01T14:00:00+02:00"},
    };
    for (const auto& c : cases) {
        // The zone is set inside the loop, so each case gets its own zone and the previous one is
        // restored before the next.
        ScopedTimeZone tz(c.zone);
        EXPECT_EQ(formatPdfDate(c.time), c.pdf) << c.zone;
        EXPECT_EQ(narrow(formatXmpDate(c.time)), c.xmp) << c.zone;
        // Reading back what we write gives the same moment, whatever the zone.
        EXPECT_EQ(parsePdfDate(c.pdf), c.time) << c.zone;
    }
}

// Every result is seconds in UTC whatever the local zone. "D:20260115093005+01'00'" is 09:30:05
// one hour ahead, so 08:30:05 UTC, which is kWinter; "-06'00'" with 02:30:05 also lands there.
// Missing time fields count as zero, so "D:20260115" is kWinter less 8 h 30 min 5 s. Lowercase
// "d:" and "z" are accepted; any rejected text gives 0.
TEST(MetadataDates, ParsesPartialAndForeignDates) {
    ScopedTimeZone tz("AEST-10"); // the local zone must not matter
    struct Case {
        const char* text;
        int64_t expected;
    };
    const Case cases[] = {
        {"D:20260115083005Z", kWinter},
        {"D:20260115083005z00'00'", kWinter},
        {"d:20260115093005+01'00'", kWinter},
        {"D:20260115023005-06'00'", kWinter},
        {"D:20260115140005+05'30'", kWinter},
        {"D:20260115093005+01", kWinter}, // zone hours only
        {"D:20260115083005", kWinter},    // no zone: UTC
        {"D:20260115", kWinter - 8 * 3600 - 30 * 60 - 5},
        {"D:2026011508", kWinter - 30 * 60 - 5},
        {"D:2026011", 0},        // too short
        {"20260115083005Z", 0},  // no "D:"
        {"D:2026ab15083005", 0}, // letters in the date
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePdfDate(c.text), c.expected) << c.text;
}

// The five markup characters become named entities; tab, newline and 0x1f become lowercase,
// unpadded hexadecimal character references, while a character above 0x7f such as é passes through
// unchanged.
TEST(MetadataXmp, EscapesMarkupAndControlCharacters) {
    EXPECT_EQ(escapeXml(u"A<B & \"C\" 'D'>\t\n\x1f\u00e9"),
              u"A&lt;B &amp; &quot;C&quot; &apos;D&apos;&gt;&#x9;&#xa;&#x1f;\u00e9");
}

// Each namespace gets its own rdf:Description, in the order pdf, xap, dc, pdfaid, xapMM; title,
// author and subject go into dc:title, dc:creator and dc:description.
TEST(MetadataXmp, FullPacketBytes) {
    XmpFields f;
    f.title = u"Q3 <draft> & notes";
    f.author = u"J\u00fcrgen";
    f.subject = u"Budget";
    f.keywords = u"k1, k2";
    f.producer = u"Vellumkeep 1.0.0";
    // Attribute values are single-quoted, so the apostrophe has to become &apos;.
    f.creatorTool = u"Writer's tool";
    // Part 2 gives pdfaid:part='2', and the packet writes conformance 'B' although no conformance
    // field is set.
    f.pdfaPart = 2;
    f.createDate = u"2026-01-15T08:30:05Z";
    f.modifyDate = u"2026-01-16T09:00:00+01:00";
    // The identifier is written with a "uuid:" prefix inside xapMM:DocumentID.
    f.documentUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    const std::string expected =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
        "xmlns:iX='http://ns.adobe.com/iX/1.0/'>\n"
        "<rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'\n"
        "pdf:Producer='Vellumkeep 1.0.0'\n"
        "pdf:Keywords='k1, k2'\n"
        "/>\n"
        "<rdf:Description rdf:about='' xmlns:xap='http://ns.adobe.com/xap/1.0/'\n"
        "xap:CreatorTool='Writer&apos;s tool'\n"
        "xap:ModifyDate='2026-01-16T09:00:00+01:00'\n"
        "xap:CreateDate='2026-01-15T08:30:05Z'\n"
        "/>\n"
        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
        "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Q3 &lt;draft&gt; &amp; notes"
        "</rdf:li></rdf:Alt></dc:title>\n"
        "<dc:creator><rdf:Seq><rdf:li>J\xc3\xbcrgen</rdf:li></rdf:Seq></dc:creator>\n"
        "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Budget</rdf:li></rdf:Alt>"
        "</dc:description>\n"
        "</rdf:Description>\n"
        "<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'\n"
        "pdfaid:part='2'\n"
        "pdfaid:conformance='B'\n"
        "/>\n"
        "<rdf:Description rdf:about='' xmlns:xapMM='http://ns.adobe.com/xap/1.0/mm/'>"
        "<xapMM:DocumentID>uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0</xapMM:DocumentID>"
        "</rdf:Description></rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end='w'?>\n";
    // The packet is compared after conversion to UTF-8, which is why the author's ü shows up as
    // the bytes c3 bc.
    EXPECT_EQ(narrow(buildXmpPacket(f)), expected);
}

// Empty text fields drop their whole Description block, but the xap dates and the document
// identifier are always written.
TEST(MetadataXmp, MinimalPacketHasOnlyDatesAndIdentifier) {
    // With the local zone at UTC the current time is written with a Z suffix, which is what the
    // regex below requires.
    ScopedTimeZone tz("UTC0");
    XmpFields f;
    f.documentUuid = "u";
    const std::string packet = narrow(buildXmpPacket(f));
    EXPECT_EQ(packet.find("xmlns:pdf="), std::string::npos);
    EXPECT_EQ(packet.find("xmlns:dc="), std::string::npos);
    EXPECT_EQ(packet.find("pdfaid"), std::string::npos);
    EXPECT_EQ(packet.find("CreatorTool"), std::string::npos);
    // Empty dates stand for now.
    EXPECT_TRUE(std::regex_search(packet, std::regex("xap:ModifyDate='\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
                                                     "\\d\\d:\\d\\dZ'\nxap:CreateDate='")))
        << packet;
    // The xapMM block is the last one: it closes rdf:RDF directly.
    EXPECT_NE(packet.find("<xapMM:DocumentID>uuid:u</xapMM:DocumentID></rdf:Description>"
                          "</rdf:RDF>\n"),
              std::string::npos);
}

// An invoice level adds a zf Description, written with double-quoted attributes, and an extension
// schema inside the packet declaring its four properties; the packet still ends with the usual
// closing lines.
TEST(MetadataXmp, InvoicePacketDeclaresItsExtensionSchema) {
    XmpFields f;
    f.invoiceLevel = u"BASIC";
    // Both dates are fixed so that the packet does not depend on the clock.
    f.createDate = f.modifyDate = u"2026-01-15T08:30:05Z";
    const std::string packet = narrow(buildXmpPacket(f));
    EXPECT_NE(packet.find("</rdf:Description>\n<rdf:Description "
                          "xmlns:zf=\"urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#\" "
                          "rdf:about=\"\">\n<zf:ConformanceLevel>BASIC</zf:ConformanceLevel>\n"),
              std::string::npos)
        << packet;
    EXPECT_NE(packet.find("ZUGFeRD PDFA Extension Schema"), std::string::npos);
    for (const char* property : {"DocumentFileName", "DocumentType", "Version", "ConformanceLevel"})
        EXPECT_NE(packet.find(std::string("<pdfaProperty:name>") + property), std::string::npos)
            << property;
    EXPECT_TRUE(packet.ends_with("</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n"
                                 "<?xpacket end='w'?>\n"));
}

// Version 4 is fixed by the leading 4 of the third group, and the variant by 8, 9, a or b at the
// start of the fourth; all digits are lowercase hexadecimal, and two calls must differ.
TEST(MetadataXmp, DocumentIdentifiersAreFreshVersion4Uuids) {
    const std::string a = newUuidText();
    const std::string b = newUuidText();
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

// The banner is exactly the product name, a space and VK_VERSION, with no line break or other
// text.
TEST(MetadataXmp, ProducerBannerIsOneLineWithVersion) {
    const std::string banner = narrow(producerBanner());
    EXPECT_EQ(banner, std::string("Vellumkeep ") + VK_VERSION);
}

} // namespace
