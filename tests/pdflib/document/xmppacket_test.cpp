/*
 * Exercises XmpPacket, which parses an XMP packet, lets callers set or add properties by
 * namespace, prefix and local name, and writes the packet back with only the affected bytes
 * changed. Each test builds a packet from text, checks ok() and error(), applies set, addIfMissing
 * or addLanguageAlternativeIfMissing, and then either compares result() byte for byte or parses it
 * again and reads values back. The cases cover the sample files, each way a property can be
 * written, missing properties gathered into one new description, padding that takes up length
 * changes, packets that fail to parse and come back unchanged, and XMP dates turned into PDF
 * dates.
 */
#include "pdflib/document/xmppacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"

using namespace pdflib;

namespace {

// Each name pairs a namespace constant with a prefix and a local name. When a property is added,
// the prefix given here is the one written, as the pdf:, dc: and xmpMM: elements in the expected
// output of AddsMissingPropertiesInOneDescription show.
constexpr XmpName kModifyDate{kXmpBasicNs, "xmp", "ModifyDate"};
constexpr XmpName kMetadataDate{kXmpBasicNs, "xmp", "MetadataDate"};
constexpr XmpName kCreatorTool{kXmpBasicNs, "xmp", "CreatorTool"};
constexpr XmpName kProducer{kXmpPdfNs, "pdf", "Producer"};
constexpr XmpName kInstanceId{kXmpMediaManagementNs, "xmpMM", "InstanceID"};
constexpr XmpName kDocumentId{kXmpMediaManagementNs, "xmpMM", "DocumentID"};
constexpr XmpName kTitle{kXmpDublinCoreNs, "dc", "title"};

// A fixed timestamp, so that results can be compared exactly.
const std::string kStamp = "2026-01-15T08:30:05Z";
// Holds <, >, & and an apostrophe, so the tests see that the value is escaped when written and
// unescaped when read back.
const std::string kProducerText = "Vellumkeep <test> & 'co'";

// What a save does to a packet.
void applySave(XmpPacket& packet) {
    packet.set(kModifyDate, kStamp);
    packet.set(kMetadataDate, kStamp);
    packet.set(kProducer, kProducerText);
    packet.set(kInstanceId, "uuid:new-instance");
    // DocumentID is added only when the packet has none, so an ID already in a sample must survive
    // the save; the hadDocumentId flag of the main test checks this.
    packet.addIfMissing(kDocumentId, "uuid:new-document");
}

// True for the four properties applySave overwrites. DocumentID is left out because it is only
// added when missing, so an existing one counts as a property that must be kept.
bool isOwned(const XmpProperty& p) {
    return (p.ns == kXmpBasicNs && (p.local == "ModifyDate" || p.local == "MetadataDate")) ||
           (p.ns == kXmpPdfNs && p.local == "Producer") ||
           (p.ns == kXmpMediaManagementNs && p.local == "InstanceID");
}

// Flattens a property to namespace, local name and value for comparing lists. A property with no
// simple value shows as "(structure)", so structured properties still compare by presence and
// order.
std::string describe(const XmpProperty& p) {
    return p.ns + p.local + "=" + p.value.value_or("(structure)");
}

// Reads a sample file from the xmp directory under VK_TEST_DATA_DIR.
std::string sample(const std::string& name) {
    return vktest::readFileText(std::string(VK_TEST_DATA_DIR) + "/xmp/" + name);
}

// The sample packets of tests/data/xmp: after a save's changes every property the save does
// not own is there with its value, the owned ones have the new values, every line without an
// owned property is still in the packet, and a packet with padding keeps its length.
TEST(XmpPacket, SaveKeepsEveryOtherPropertyOfTheSamples) {
    // keepsLength says whether the sample's padding can take up the whole change in length;
    // hadDocumentId says whether addIfMissing must leave an existing DocumentID alone.
    struct Case {
        const char* file;
        bool keepsLength;
        bool hadDocumentId;
    };
    const Case cases[] = {
        {"pdfa2b.xmp", true, true},
        {"pdfa3a-invoice.xmp", true, true},
        {"custom-namespace.xmp", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string original = sample(c.file);
        XmpPacket packet(original);
        ASSERT_TRUE(packet.ok()) << packet.error();
        applySave(packet);
        const std::string updated = packet.result();
        // The result is parsed again, so the checks below go through the reader rather than a text
        // search.
        const XmpPacket reread(updated);
        ASSERT_TRUE(reread.ok()) << reread.error() << "\n" << updated;

        // Both lists keep document order and leave out the owned properties. The only extra
        // property allowed after the save is the newly added DocumentID, so it is dropped from the
        // after list and the two lists must then match exactly.
        std::vector<std::string> before, after;
        for (const XmpProperty& p : XmpPacket(original).properties())
            if (!isOwned(p))
                before.push_back(describe(p));
        for (const XmpProperty& p : reread.properties())
            if (!isOwned(p) && !(p.local == "DocumentID" && p.value == "uuid:new-document"))
                after.push_back(describe(p));
        EXPECT_EQ(before, after);
        EXPECT_EQ(reread.value(kModifyDate), kStamp);
        EXPECT_EQ(reread.value(kMetadataDate), kStamp);
        EXPECT_EQ(reread.value(kProducer), kProducerText);
        EXPECT_EQ(reread.value(kInstanceId), "uuid:new-instance");
        // With an existing DocumentID the value read back differs from the new one; without one it
        // must equal the new one.
        EXPECT_EQ(reread.value(kDocumentId) != "uuid:new-document", c.hadDocumentId);
        // Catches an owned property that still holds its old value in a second place where it was
        // written.
        for (const XmpProperty& p : reread.properties())
            EXPECT_TRUE(!isOwned(p) || p.value == kStamp || p.value == kProducerText ||
                        p.value == "uuid:new-instance")
                << "an owned property kept its old value: " << describe(p);

        // Splits the original on line feeds and requires each line to appear verbatim in the
        // result. Lines that mention an owned property are skipped, and so are lines that are
        // empty or hold only spaces, since padding changes may remove them.
        size_t start = 0;
        while (start < original.size()) {
            size_t end = original.find('\n', start);
            if (end == std::string::npos)
                end = original.size();
            const std::string line = original.substr(start, end - start);
            // After the last line, end + 1 passes size(), which ends the loop.
            start = end + 1;
            const bool owned = line.find("ModifyDate") != std::string::npos ||
                               line.find("MetadataDate") != std::string::npos ||
                               line.find("Producer") != std::string::npos ||
                               line.find("InstanceID") != std::string::npos ||
                               line.find_first_not_of(' ') == std::string::npos;
            if (!owned) {
                EXPECT_NE(updated.find(line), std::string::npos) << "lost line: " << line;
            }
        }
        // A padded sample must come out the same length. The one without enough padding must grow,
        // because new values and added properties have nowhere else to go.
        if (c.keepsLength)
            EXPECT_EQ(updated.size(), original.size());
        else
            EXPECT_GT(updated.size(), original.size());
    }
}

// Byte-exact results for each way a property can be written.
TEST(XmpPacket, PatchesEachFormInPlace) {
    // head and tail wrap each case, so every case holds only description markup.
    const std::string head = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    const std::string xmp = "xmlns:xmp='http://ns.adobe.com/xap/1.0/'";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // The cases show that the quote style, the spaces around '=' and the line breaks are kept. An
    // empty or structured element becomes a simple element holding the value, and whatever prefix
    // the packet binds is used. Every top-level occurrence is set, while a property of the same
    // name nested inside another is left alone.
    const std::vector<Case> cases = {
        {"attribute in single quotes",
         "<rdf:Description rdf:about='' " + xmp + " xmp:ModifyDate='2020-01-01'/>",
         "<rdf:Description rdf:about='' " + xmp + " xmp:ModifyDate='" + kStamp + "'/>"},
        {"attribute in double quotes after a line break",
         "<rdf:Description rdf:about=\"\" " + xmp +
             "\n   xmp:ModifyDate = \"old\" >\n"
             "</rdf:Description>",
         "<rdf:Description rdf:about=\"\" " + xmp + "\n   xmp:ModifyDate = \"" + kStamp +
             "\" >\n</rdf:Description>"},
        {"element",
         "<rdf:Description " + xmp + "><xmp:ModifyDate>old</xmp:ModifyDate>" + "</rdf:Description>",
         "<rdf:Description " + xmp + "><xmp:ModifyDate>" + kStamp + "</xmp:ModifyDate>" +
             "</rdf:Description>"},
        {"empty element", "<rdf:Description " + xmp + "><xmp:ModifyDate/></rdf:Description>",
         "<rdf:Description " + xmp + "><xmp:ModifyDate>" + kStamp + "</xmp:ModifyDate>" +
             "</rdf:Description>"},
        {"element with structure",
         "<rdf:Description " + xmp +
             "><xmp:ModifyDate rdf:parseType='Resource'><xmp:a>1</xmp:a></xmp:ModifyDate>"
             "</rdf:Description>",
         "<rdf:Description " + xmp + "><xmp:ModifyDate>" + kStamp + "</xmp:ModifyDate>" +
             "</rdf:Description>"},
        {"element with structure declaring its own namespace",
         "<rdf:Description><a:ModifyDate xmlns:a='http://ns.adobe.com/xap/1.0/' "
         "rdf:resource='x'/></rdf:Description>",
         "<rdf:Description><a:ModifyDate xmlns:a='http://ns.adobe.com/xap/1.0/'>" + kStamp +
             "</a:ModifyDate></rdf:Description>"},
        {"another prefix, written twice",
         "<rdf:Description xmlns:b='http://ns.adobe.com/xap/1.0/' b:ModifyDate='1'>"
         "<b:ModifyDate>2</b:ModifyDate></rdf:Description>",
         "<rdf:Description xmlns:b='http://ns.adobe.com/xap/1.0/' b:ModifyDate='" + kStamp +
             "'><b:ModifyDate>" + kStamp + "</b:ModifyDate></rdf:Description>"},
        {"a nested property of the same name is not the document's",
         "<rdf:Description " + xmp +
             "><xmp:ModifyDate>old</xmp:ModifyDate><xmp:H "
             "rdf:parseType='Resource'><xmp:ModifyDate>nested"
             "</xmp:ModifyDate></xmp:H></rdf:Description>",
         "<rdf:Description " + xmp + "><xmp:ModifyDate>" + kStamp +
             "</xmp:ModifyDate><xmp:H rdf:parseType='Resource'><xmp:ModifyDate>nested"
             "</xmp:ModifyDate></xmp:H></rdf:Description>"},
    };
    for (const Case& c : cases) {
        XmpPacket packet(head + c.before + tail);
        ASSERT_TRUE(packet.ok()) << c.name << ": " << packet.error();
        packet.set(kModifyDate, kStamp);
        EXPECT_EQ(packet.result(), head + c.after + tail) << c.name;
    }
}

// Missing properties go into one new description at the end of rdf:RDF, with the packet's
// rdf:about and escaped values; an existing one is never added twice.
TEST(XmpPacket, AddsMissingPropertiesInOneDescription) {
    // The rdf:about value holds an escaped ampersand, which the added description must copy in its
    // escaped form.
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='uuid:a&amp;b' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
        "xmp:CreatorTool='Writer'/></rdf:RDF></x:xmpmeta>";
    XmpPacket x(packet);
    ASSERT_TRUE(x.ok()) << x.error();
    // Producer is missing, so set adds it. CreatorTool exists, so addIfMissing does nothing, while
    // the title and DocumentID are added.
    x.set(kProducer, "A & <B>");
    x.addIfMissing(kCreatorTool, "not used");
    x.addLanguageAlternativeIfMissing(kTitle, "T\xc3\xa9 \"1\"");
    x.addIfMissing(kDocumentId, "uuid:d");
    // The result has exactly one new description after the existing one, with the same rdf:about.
    // It declares only the namespaces of the added properties, in order of first use, escapes
    // values with entities, and writes the title as an x-default language alternative.
    EXPECT_EQ(x.result(),
              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
              "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
              "rdf:about='uuid:a&amp;b' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
              "xmp:CreatorTool='Writer'/><rdf:Description rdf:about=\"uuid:a&amp;b\"\n"
              " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
              " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
              " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\">\n"
              " <pdf:Producer>A &amp; &lt;B&gt;</pdf:Producer>\n"
              " <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T\xc3\xa9 &quot;1&quot;"
              "</rdf:li></rdf:Alt></dc:title>\n"
              " <xmpMM:DocumentID>uuid:d</xmpMM:DocumentID>\n"
              "</rdf:Description>\n</rdf:RDF></x:xmpmeta>");

    // An empty rdf:RDF, and one whose prefix is not "rdf".
    XmpPacket empty("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>");
    // With an empty rdf:RDF element, set must still give a packet that parses; only the value read
    // back is checked, not the exact bytes.
    empty.set(kProducer, "P");
    const XmpPacket emptyAfter(empty.result());
    ASSERT_TRUE(emptyAfter.ok()) << empty.result();
    EXPECT_EQ(emptyAfter.value(kProducer), "P");
    // The RDF namespace is bound to R here, so the added description can only parse if it is
    // written with a prefix bound to that namespace.
    XmpPacket other("<R:RDF xmlns:R='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                    "<R:Description R:about=''/></R:RDF>");
    other.set(kProducer, "P");
    const XmpPacket otherAfter(other.result());
    ASSERT_TRUE(otherAfter.ok()) << other.result();
    EXPECT_EQ(otherAfter.value(kProducer), "P") << other.result();
}

TEST(XmpPacket, ReadsValuesAsWritten) {
    // Values are read decoded. Entities are unescaped, a language alternative gives its x-default
    // item even when that item is not first, a bag gives its item, and an element gives its text.
    XmpPacket x("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
                "xmlns:dc='http://purl.org/dc/elements/1.1/' "
                "xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
                "<rdf:Description xmp:CreatorTool='a &amp; b'><dc:title><rdf:Alt>"
                "<rdf:li xml:lang='en'>first</rdf:li><rdf:li xml:lang='x-default'>Main &lt;1&gt;"
                "</rdf:li></rdf:Alt></dc:title><dc:subject><rdf:Bag><rdf:li>only</rdf:li>"
                "</rdf:Bag></dc:subject><xmp:CreateDate>2020-01-01</xmp:CreateDate>"
                "</rdf:Description></rdf:RDF>");
    ASSERT_TRUE(x.ok()) << x.error();
    EXPECT_EQ(x.value(kCreatorTool), "a & b");
    EXPECT_EQ(x.value(kTitle), "Main <1>");
    EXPECT_EQ(x.value({kXmpDublinCoreNs, "dc", "subject"}), "only");
    EXPECT_EQ(x.value({kXmpBasicNs, "xmp", "CreateDate"}), "2020-01-01");
    // An absent property gives nullopt, not an empty string.
    EXPECT_EQ(x.value(kProducer), std::nullopt);
}

// The padding before the trailer takes up the change in length while it can.
TEST(XmpPacket, PaddingAbsorbsTheChange) {
    // The body ends just before the padding, and the Producer value in it is ten characters long.
    const std::string body =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:pdf='http://ns.adobe.com/pdf/1.3/' pdf:Producer='0123456789'/></rdf:RDF>";
    const std::string trailer = "<?xpacket end='w'?>";
    struct Case {
        const char* name;
        std::string padding;
        std::string producer;
        std::string expectedPadding;
    };
    // A shorter value adds the difference as spaces in front of the padding: four characters add
    // six spaces. A longer value takes spaces from the padding: thirteen characters remove three
    // of the twelve, leaving eight spaces and a line break. When the padding cannot cover the
    // growth, it shrinks to one line break. A comment in that place is not padding and is kept.
    const Case cases[] = {
        {"shorter value: more padding", "\n   \n", "0123", "      \n   \n"},
        {"longer value: less padding", "\n          \n", "0123456789ABC", "        \n"},
        {"no room: one line break", "\n \n", "0123456789ABCDEF", "\n"},
        {"no padding", "", "0123456789ABCDEF", ""},
        {"a comment there is kept", "\n<!-- c -->\n", "0", "\n<!-- c -->\n"},
    };
    for (const Case& c : cases) {
        // Bytes after the trailer lie outside the packet and must come back untouched.
        const std::string after = "\r\n%trailing bytes kept\n";
        XmpPacket x(body + c.padding + trailer + after);
        ASSERT_TRUE(x.ok()) << c.name << ": " << x.error();
        x.set(kProducer, c.producer);
        std::string expected = body;
        // The expected body is the original with only the ten-character Producer value replaced.
        expected.replace(expected.find("0123456789"), 10, c.producer);
        EXPECT_EQ(x.result(), expected + c.expectedPadding + trailer + after) << c.name;
    }
}

// Packets that do not parse come back exactly as they were, whatever is asked of them.
TEST(XmpPacket, UnreadablePacketsAreLeftAsTheyAre) {
    const std::string rdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case either is not well-formed XML, breaks a rule the reader applies to packets (an
    // unbound prefix, or no rdf:RDF in the RDF namespace), or uses something the reader does not
    // accept, such as entity declarations or UTF-16.
    const std::vector<Case> cases = {
        {"sample that does not parse", sample("does-not-parse.xmp")},
        {"empty", ""},
        {"truncated", "<rdf:RDF " + rdf + "><rdf:Description"},
        {"mismatched tags", "<rdf:RDF " + rdf + "><rdf:Description></rdf:RDF>"},
        {"unbound prefix", "<rdf:RDF " + rdf + "><rdf:Description pdfaid:part='1'/></rdf:RDF>"},
        {"no rdf:RDF", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"},
        {"rdf:RDF in another namespace", "<rdf:RDF xmlns:rdf='urn:x'/>"},
        {"document type with entities",
         "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]><rdf:RDF " + rdf +
             ">&b;</rdf:RDF>"},
        {"UTF-16", std::string("<\0r\0/\0>\0", 8)},
        {"junk after the root", "<rdf:RDF " + rdf + "/><rdf:RDF " + rdf + "/>"},
    };
    for (const Case& c : cases) {
        XmpPacket x(c.bytes);
        EXPECT_FALSE(x.ok()) << c.name;
        EXPECT_FALSE(x.error().empty()) << c.name;
        // Every kind of change is asked for, and result() must still return the input bytes
        // unchanged.
        applySave(x);
        x.addLanguageAlternativeIfMissing(kTitle, "t");
        EXPECT_EQ(x.result(), c.bytes) << c.name;
    }
}

TEST(XmpPacket, XmpDatesAsPdfDates) {
    struct Case {
        const char* xmp;
        const char* pdf;
    };
    // Offsets become +HH'MM' and fractions of a second are dropped. Seconds become 00 when only
    // minutes are given, and shorter dates keep only the fields they have. Any malformed input,
    // including trailing text, gives an empty string.
    const Case cases[] = {
        {"2024-01-17T09:12:44+01:00", "D:20240117091244+01'00'"},
        {"2024-01-17T09:12:44.250-05:30", "D:20240117091244-05'30'"},
        {"2023-11-30T08:00:00Z", "D:20231130080000Z"},
        {"2023-11-30T08:00Z", "D:20231130080000Z"},
        {"2023-11-30T08:00", "D:20231130080000"},
        {"2023-11-30", "D:20231130"},
        {"2023-11", "D:202311"},
        {"2023", "D:2023"},
        {"", ""},
        {"23-11-30", ""},
        {"2023-11-30T8:00:00Z", ""},
        {"2023-11-30T08:00:00+0100", ""},
        {"2023-11-30 08:00:00", ""},
        {"2023-11-30T08:00:00Zjunk", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xmpDateToPdfDate(c.xmp), c.pdf) << c.xmp;
}

} // namespace
