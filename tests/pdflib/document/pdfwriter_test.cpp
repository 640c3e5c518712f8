// Byte layout of rewritten and appended documents, the facade's save paths and the
// document information / XMP refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

#include "base/membuffer.h"
#include "base/trace.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/document/metadata.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/pdf.h"
#include "pdflib/syntax/tok.h"
#include "platform/text.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace pdflib;

namespace {

// A classic PDF from object bodies (object n is bodies[n - 1]; an empty body leaves n
// free), with correct offsets.
std::string makePdf(const std::vector<std::string>& bodies, const std::string& trailer,
                    const char* version = "1.4") {
    // The header has a binary comment line after the version, like the one the writer emits.
    return vktest::buildPdf(bodies, trailer,
                            std::string("%PDF-") + version + "\n%\xe2\xe3\xcf\xd3\n");
}

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// kIdHex is the form in which the writer prints kId inside /ID, as the expected trailers below
// show.
constexpr std::array<uint8_t, 16> kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr const char* kIdHex = "<00112233445566778899aabbccddeeff>";

// A 1.4 rewrite is expected to begin with exactly these bytes: the version line, a binary comment
// and a banner comment.
const char* kHeader14 = "%PDF-1.4\n%\xe2\xe3\xe4\xe5\xe6\n"
                        "% created by Vellumkeep from Corvanel Software  - ver [] build [713]\n";

// Splits a written file at "xref\n" and checks every offset the table lists points at the
// matching "n 0 obj" header.
void expectOffsetsPointAtObjects(const std::string& file) {
    // rfind picks the last table, which is the newest section in an appended file. The +6 skips
    // "\nxref\n".
    const size_t xref = file.rfind("\nxref\n");
    ASSERT_NE(xref, std::string::npos);
    std::istringstream table(file.substr(xref + 6));
    std::string line;
    // Each subsection header "first count" is followed by count entries, and the table ends at the
    // "trailer" line.
    while (std::getline(table, line) && line != "trailer") {
        int first = 0, count = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &first, &count), 2) << line;
        for (int n = first; n < first + count; ++n) {
            ASSERT_TRUE(std::getline(table, line));
            // getline drops the line feed, so a 20-byte entry reads as 19 characters.
            ASSERT_EQ(line.size(), 19u) << "entries are 20 bytes with the line feed";
            // Character 17 is the entry type. Free entries ('f') have no object to check.
            if (line[17] != 'n')
                continue;
            const size_t offset = std::stoul(line.substr(0, 10));
            const std::string head = std::to_string(n) + " 0 obj\n";
            EXPECT_EQ(file.compare(offset, head.size(), head), 0) << "object " << n;
        }
    }
}

class WriterTest : public ::testing::Test {
protected:
    // Opens text (written to a file first) in a facade with repeatable clock and ids.
    void open(Pdf& pdf, const std::string& text, const std::string& name = "in.pdf") {
        vktest::writeFileText(dir / name, text);
        // The fixed clock makes /ModDate, a missing /CreationDate and the XMP dates repeatable.
        pdf.setClockForTesting(1768465805); // 2026-01-15 08:30:05 UTC
        pdf.setFileIdentifierForTesting(kId);
        // This fixed UUID appears as the XMP InstanceID and DocumentID expected below.
        pdf.setDocumentUuidForTesting("01234567-89ab-4cde-8f01-23456789abcd");
        ASSERT_TRUE(pdf.open((dir / name).u16string())) << platform::utf16ToUtf8(pdf.lastError());
    }

    // scratch is declared before dir, so it is constructed first and dir can take its path.
    vktest::TempDir scratch{"vk-writer"};
    fs::path dir = scratch.path();
};

} // namespace

namespace {

// Cross-reference section of a rewritten body: one subsection from 0 over every object.
std::string rewriteXref(const std::string& file, int objects) {
    // The expected table is built from the expected body itself. Searching for "\n" + head keeps
    // "1 0 obj" from matching inside "11 0 obj", and at + 1 skips that line feed.
    std::string xref = "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
    for (int n = 1; n <= objects; ++n) {
        const std::string head = std::to_string(n) + " 0 obj\n";
        size_t at = file.find("\n" + head);
        EXPECT_NE(at, std::string::npos) << n;
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at + 1);
        xref += line;
    }
    return xref;
}

// Object 2 has a single kid, node 3. Node 3 holds node 4 and page 5, and node 4 holds pages 6 and
// 7. The document order of the pages is therefore 6, 7, 5. Object 8 takes its /Length from object
// 9, and object 10 is not referenced by anything.
const std::vector<std::string> kNestedTree = {
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 3 >>",
    "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 3 >>",
    "<< /Type /Pages /Parent 3 0 R /Kids [6 0 R 7 0 R] /Count 2 >>",
    "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 200] >>",
    "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] >>",
    "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] /Contents 8 0 R >>",
    "<< /Length 9 0 R >>\nstream\nabc\nendstream",
    "3",
    "(not reachable)",
};

TEST(PdfWriterLayout, RewriteRenumbersAndFlattensThePageTree) {
    // The expected numbering traces as follows: new /Pages root 1, page 6 → 2, page 7 → 3, its
    // content 8 → 4, that content's length 9 → 5, page 5 → 6, catalog → 7.
    const std::string input = makePdf(kNestedTree, "/Root 1 0 R");
    PdfMem doc(bytesOf(input));
    ASSERT_EQ(doc.pages.count(), 3u);
    PdfWriter writer(doc);
    writer.setFileIdentifierForTesting(kId);
    MemBuffer out;
    ASSERT_TRUE(writer.write(out, false));

    // New numbers in the order objects are first reached: the new /Pages root, the pages in
    // document order with what they refer to, then the catalog. The intermediate /Pages
    // nodes and the unreachable string are gone.
    std::string body = std::string(kHeader14) +
                       "1 0 obj\n<<\n/Kids [2 0 R 3 0 R 6 0 R ]\n/Count 3 \n/Type /Pages \n>>\n"
                       "endobj\n"
                       "2 0 obj\n<<\n/Type /Page \n/Parent 1 0 R \n/MediaBox [0 0 100 100 ]\n>>\n"
                       "endobj\n"
                       "3 0 obj\n<<\n/Type /Page \n/Parent 1 0 R \n/MediaBox [0 0 100 100 ]\n"
                       "/Contents 4 0 R \n>>\nendobj\n"
                       "4 0 obj\n<</Length 5 0 R >>\nstream\nabc\nendstream\nendobj\n"
                       "5 0 obj\n3 \nendobj\n"
                       "6 0 obj\n<<\n/Type /Page \n/Parent 1 0 R \n/MediaBox [0 0 200 200 ]\n>>\n"
                       "endobj\n"
                       "7 0 obj\n<<\n/Type /Catalog \n/Pages 1 0 R \n>>\nendobj\n";
    const std::string expected = body + rewriteXref(body, 7) +
                                 "trailer\n<<\n/Size 8\n/Root 7 0 R\n" + "/ID [" + kIdHex + kIdHex +
                                 "]\n>>\nstartxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
    EXPECT_EQ(std::string(out.text()), expected);
    // The table follows the body directly, so its offset equals the body's length.
    EXPECT_EQ(writer.xrefOffset, static_cast<int64_t>(body.size()));
    EXPECT_EQ(doc.startxrefOffset, static_cast<int64_t>(body.size()));
    EXPECT_EQ(writer.getObjectOffset(4), static_cast<int64_t>(body.find("4 0 obj\n")));
    // The rewritten table has only 7 objects, so number 8 no longer exists and reports offset 0.
    EXPECT_EQ(writer.getObjectOffset(8), 0);
    EXPECT_EQ(doc.rootObjNum, 7);
    EXPECT_EQ(doc.pagesObjNum, 1);
    // The document now holds the renumbered table and is ready for an appended update.
    EXPECT_TRUE(doc.appendMode);
    EXPECT_EQ(doc.pages.count(), 3u);
}

TEST(PdfWriterLayout, DanglingReferencesBecomeNullAndFreshIdsDiffer) {
    std::vector<std::string> objects = kNestedTree;
    // /Thumb refers to object 42, which the file lacks.
    objects[4] = "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 200] /Thumb 42 0 R >>";
    const std::string input = makePdf(objects, "/Root 1 0 R");
    std::string first;
    for (int round = 0; round < 2; ++round) {
        PdfMem doc(bytesOf(input));
        PdfWriter writer(doc);
        MemBuffer out;
        ASSERT_TRUE(writer.write(out, false));
        const std::string text(out.text());
        EXPECT_NE(text.find("/Thumb null \n"), std::string::npos) << text;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(text, id,
                                      std::regex("/ID \\[<([0-9a-f]{32})><([0-9a-f]{32})>\\]\n")));
        // A rewrite uses the same new identifier for both halves of /ID.
        EXPECT_EQ(id[1], id[2]);
        if (round == 0)
            first = id[1];
        else
            EXPECT_NE(first, id[1]) << "every write draws a fresh identifier";
        expectOffsetsPointAtObjects(text);
    }
}

// In each case, highestObjNum is 10, so new objects start at 11 and /Size is the highest number
// plus one. Changed objects are grouped into runs of consecutive numbers: {5, 7} gives two
// one-object runs. The run {1} also takes in free entry 0, which gives "0 2".
TEST(PdfWriterLayout, AppendWritesChangedObjectsInRuns) {
    const std::string input = makePdf(kNestedTree, "/Root 1 0 R");
    struct Case {
        const char* name;
        std::vector<int> changed;
        int added;
        const char* subsections; // "first count" lines in order
        int size;
    };
    const Case cases[] = {
        {"new objects only", {}, 3, "11 3", 14},
        {"two old objects and new ones", {5, 7}, 2, "5 1|7 1|11 2", 13},
        {"a run of old objects", {5, 6, 7}, 0, "5 3", 11},
        {"object 1 starts the section at 0", {1}, 0, "0 2", 11},
    };
    for (const auto& c : cases) {
        PdfMem doc(bytesOf(input));
        // Every flag is cleared first, so only the case's own objects count as changed.
        for (int n = 1; n < doc.objects->count(); ++n)
            if (PdfObject* o = doc.objects->getObject(n))
                o->changed = false;
        for (int n : c.changed)
            doc.objects->setValueOn(n, "/Edited", Tok::makeBool(true, n));
        for (int i = 0; i < c.added; ++i)
            doc.objects->newObject();
        doc.appendMode = true;
        const int64_t previous = doc.startxrefOffset;

        MemBuffer out;
        // The buffer first holds the original bytes, so the update is appended after them, as in a
        // file on disk.
        out.writeBytes(input.data(), static_cast<int64_t>(input.size()));
        PdfWriter writer(doc);
        writer.setFileIdentifierForTesting(kId);
        writer.highestObjNum = 10;
        // The update's /Prev is expected to point at the loaded section's cross-reference table.
        writer.prevOffset = previous;
        ASSERT_TRUE(writer.write(out, true)) << c.name;
        const std::string text(out.text());
        ASSERT_EQ(text.compare(0, input.size(), input), 0) << c.name;
        const std::string update = text.substr(input.size());
        // The update begins with the lowest changed object, or with object 11 when only new
        // objects are written.
        EXPECT_TRUE(update.starts_with(
            c.changed.empty() ? "11 0 obj\n" : std::to_string(c.changed[0]) + " 0 obj\n"))
            << c.name << "\n"
            << update;
        EXPECT_EQ(update.find("%PDF-"), std::string::npos) << c.name;

        // The subsection lines, in order.
        std::string lines;
        std::istringstream xref(text.substr(static_cast<size_t>(writer.xrefOffset)));
        std::string line;
        std::getline(xref, line);
        EXPECT_EQ(line, "xref");
        // Entries read as 19 characters. Any other line before "trailer" is a subsection header.
        while (std::getline(xref, line) && line != "trailer")
            if (line.size() != 19)
                lines += (lines.empty() ? "" : "|") + line;
        EXPECT_EQ(lines, c.subsections) << c.name;
        // An update keeps the original numbering, so /Root still names object 1.
        const std::string trailer = "trailer\n<<\n/Size " + std::to_string(c.size) +
                                    "\n/Root 1 0 R\n/Prev " + std::to_string(previous) + "\n/ID [";
        EXPECT_NE(text.find(trailer), std::string::npos) << c.name << "\n" << update;
        EXPECT_TRUE(
            text.ends_with("startxref\n" + std::to_string(writer.xrefOffset) + "\n%%EOF\n"));
        expectOffsetsPointAtObjects(text);
    }
}

TEST(PdfWriterLayout, AppendKeepsThePermanentIdentifier) {
    // The first /ID half is the permanent identifier. An update keeps it and replaces only the
    // second half, here with kId.
    const std::string input = makePdf(kNestedTree, "/Root 1 0 R /ID [<0a0b0c0d><01020304>]");
    PdfMem doc(bytesOf(input));
    doc.objects->newObject();
    doc.appendMode = true;
    MemBuffer out;
    out.writeBytes(input.data(), static_cast<int64_t>(input.size()));
    PdfWriter writer(doc);
    writer.setFileIdentifierForTesting(kId);
    writer.highestObjNum = 10;
    writer.prevOffset = doc.startxrefOffset;
    ASSERT_TRUE(writer.write(out, true));
    EXPECT_NE(std::string(out.text()).find(std::string("/ID [<0a0b0c0d>") + kIdHex + "]\n"),
              std::string::npos);
}

// A font file whose /Subtype is /OpenType (any case) raises the version of a rewrite to 1.6,
// whether the file is a stream held in memory or a damaged font's plain object set aside.
TEST(PdfWriterLayout, OpenTypeFontsRaiseTheVersion) {
    // The escaped spelling /Open#54ype is expected to leave the version at 1.4. In the last case,
    // the /OpenType object is object 7, which nothing refers to, while the font file itself is
    // /Type1C.
    const struct {
        const char* name;
        const char* fontFile;
        const char* extra; // one more object, referred to by nothing
        const char* version;
    } cases[] = {
        {"stream", "<< /Subtype /opentype /Length 0 >>\nstream\n\nendstream", "null", "1.6"},
        {"plain object", "<< /Subtype /OpenType >>", "null", "1.6"},
        {"other font file", "<< /Subtype /Type1C /Length 0 >>\nstream\n\nendstream", "null", "1.4"},
        {"escaped name", "<< /Subtype /Open#54ype >>", "null", "1.4"},
        {"not a font file", "<< /Subtype /Type1C >>", "<< /Subtype /OpenType >>", "1.4"},
    };
    for (const auto& c : cases) {
        // /F2 is a direct font dictionary whose descriptor, object 5, names object 6 as
        // /FontFile3. The check must therefore follow fonts given inline in resources.
        std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R /F2 << /Type /Font "
            "/FontDescriptor 5 0 R >> >> >> >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            "<< /Type /FontDescriptor /FontFile3 6 0 R >>",
            c.fontFile,
            c.extra,
        };
        // The document reads its objects from the bytes it was opened on: they outlive it.
        const std::string input = makePdf(objects, "/Root 1 0 R", "1.4");
        for (const bool onDemand : {false, true}) {
            // The third argument chooses whether objects are read on demand or the whole file is
            // held. Both modes must give the same version.
            PdfMem doc(bytesOf(input), nullptr, onDemand);
            PdfWriter writer(doc);
            MemBuffer out;
            ASSERT_TRUE(writer.write(out, false)) << c.name;
            EXPECT_TRUE(std::string(out.text()).starts_with(std::string("%PDF-") + c.version))
                << c.name << (onDemand ? ", on demand" : ", held whole");
        }
    }
}

} // namespace

namespace {

// The form holds one signature field whose /V is a signature dictionary. The facade saves such a
// document as an appended update by default.
const std::vector<std::string> kSignedDoc = {
    "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
    "<< /Fields [5 0 R] /SigFlags 3 >>",
    "<< /FT /Sig /T (Signature1) /V 6 0 R >>",
    "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>",
    "<< /Producer (someone) >>",
};

TEST_F(WriterTest, UnsignedDocumentIsRewrittenSignedOneAppended) {
    Pdf plain;
    open(plain, makePdf(kNestedTree, "/Root 1 0 R"));
    // An unsigned document is rewritten, so its output has the 1.4 header and no /Prev. The
    // facade's path moves to the target.
    ASSERT_TRUE(plain.save((dir / "plain.pdf").u16string()));
    const std::string rewritten = vktest::readFileText(dir / "plain.pdf");
    EXPECT_TRUE(rewritten.starts_with(kHeader14));
    EXPECT_EQ(rewritten.find("/Prev"), std::string::npos);
    EXPECT_EQ(plain.path(), (dir / "plain.pdf").u16string());

    const std::string signedInput = makePdf(kSignedDoc, "/Root 1 0 R /Info 7 0 R");
    Pdf signedPdf;
    open(signedPdf, signedInput, "signed.pdf");
    ASSERT_TRUE(signedPdf.save((dir / "signed-out.pdf").u16string()));
    const std::string appended = vktest::readFileText(dir / "signed-out.pdf");
    ASSERT_EQ(appended.compare(0, signedInput.size(), signedInput), 0);
    const std::string update = appended.substr(signedInput.size());
    // Only the refreshed /Info is written again, chained to the loaded section.
    EXPECT_TRUE(update.starts_with("7 0 obj\n")) << update;
    EXPECT_NE(update.find("/Producer (Vellumkeep " VK_VERSION ")"), std::string::npos) << update;
    // /Prev must equal the offset of the loaded "xref" line. The +1 skips the line feed that rfind
    // matched.
    EXPECT_NE(update.find("/Prev " + std::to_string(signedInput.rfind("\nxref\n") + 1)),
              std::string::npos)
        << update;
    expectOffsetsPointAtObjects(appended);

    // Forcing a rewrite writes the whole document anew.
    ASSERT_TRUE(signedPdf.save((dir / "signed-rewritten.pdf").u16string(), true));
    EXPECT_TRUE(vktest::readFileText(dir / "signed-rewritten.pdf").starts_with(kHeader14));
}

TEST_F(WriterTest, FailedSavesLeaveTheFileByteIdentical) {
    // A write that the kernel cuts short (file size limit, as with a full disk).
    const std::string input = makePdf(kNestedTree, "/Root 1 0 R");
    {
        Pdf pdf;
        open(pdf, input);
        // Limiting the file size makes the kernel stop the save's write. Ignoring SIGXFSZ keeps
        // the process alive, so the write fails with "File too large" instead.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The hard limit is copied unchanged; only the soft limit drops to 200 bytes.
        struct rlimit small = saved;
        small.rlim_cur = 200;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The save overwrites the file that was opened. The input must still be there, byte for
        // byte, afterwards.
        const bool ok = pdf.save((dir / "in.pdf").u16string());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(ok);
        EXPECT_NE(platform::utf16ToUtf8(pdf.lastError()).find("File too large"), std::string::npos)
            << platform::utf16ToUtf8(pdf.lastError());
        EXPECT_EQ(vktest::readFileText(dir / "in.pdf"), input);
        // The facade's path moves to the target even when the write failed.
        EXPECT_EQ(pdf.path(), (dir / "in.pdf").u16string());
    }
    // A document error found while saving: the document lost its catalog in memory.
    {
        const std::string broken = makePdf(kNestedTree, "/Root 1 0 R");
        Pdf pdf;
        open(pdf, broken, "broken.pdf");
        // The document has no object 99, so the save finds no catalog and fails. The file it would
        // overwrite stays unchanged.
        pdf.document()->rootObjNum = 99;
        EXPECT_FALSE(pdf.save((dir / "broken.pdf").u16string()));
        EXPECT_NE(platform::utf16ToUtf8(pdf.lastError()).find("no catalog"), std::string::npos)
            << platform::utf16ToUtf8(pdf.lastError());
        EXPECT_EQ(vktest::readFileText(dir / "broken.pdf"), broken);
    }
}

// A damaged trailer's /Info (a missing object, or not a dictionary) does not stop a save: a
// rewrite and an update both leave it out of the trailer they write. Nor does a /Metadata
// that names a missing object.
TEST_F(WriterTest, BrokenInfoAndMetadataDoNotStopASave) {
    // kNestedTree's object 8 is a stream, 9 a number; there is no object 99. The catalog's
    // /Metadata names a missing object: there is no packet to refresh, and the reference is
    // written as null.
    std::vector<std::string> objects = kNestedTree;
    // The catalog's /Metadata names object 98, which does not exist. The appended "eleven"
    // dictionary becomes object 11, the only /Info target that is a sound dictionary.
    objects[0] = "<< /Type /Catalog /Pages 2 0 R /Metadata 98 0 R >>";
    objects.push_back("<< /Title (eleven) >>");
    for (const char* info : {"/Info 99 0 R", "/Info 9 0 R", "/Info 11 0 R"}) {
        Pdf plain;
        open(plain, makePdf(objects, std::string("/Root 1 0 R ") + info));
        ASSERT_TRUE(plain.save((dir / "plain.pdf").u16string()))
            << info << ": " << platform::utf16ToUtf8(plain.lastError());
        const std::string rewritten = vktest::readFileText(dir / "plain.pdf");
        const std::string trailer = rewritten.substr(rewritten.rfind("trailer"));
        // Only the sound /Info appears in the trailer and gets a /Producer.
        const bool sound = std::string(info) == "/Info 11 0 R";
        EXPECT_EQ(trailer.find("/Info") != std::string::npos, sound) << info << ": " << trailer;
        EXPECT_EQ(rewritten.find("/Producer") != std::string::npos, sound) << info;
        EXPECT_NE(rewritten.find("/Metadata null"), std::string::npos) << info;
    }

    // A signed document is saved as an update; kSignedDoc has no object 8.
    const std::string signedInput = makePdf(kSignedDoc, "/Root 1 0 R /Info 8 0 R");
    Pdf signedPdf;
    open(signedPdf, signedInput, "signed.pdf");
    ASSERT_TRUE(signedPdf.save((dir / "signed-out.pdf").u16string()))
        << platform::utf16ToUtf8(signedPdf.lastError());
    const std::string appended = vktest::readFileText(dir / "signed-out.pdf");
    ASSERT_GT(appended.size(), signedInput.size());
    ASSERT_EQ(appended.compare(0, signedInput.size(), signedInput), 0);
    const std::string update = appended.substr(signedInput.size());
    EXPECT_EQ(update.find("/Info"), std::string::npos) << update;
    EXPECT_NE(update.find("/Prev"), std::string::npos) << update;
    PdfMem reread(bytesOf(appended));
    // The appended file must still read as a complete one-page document.
    EXPECT_EQ(reread.pages.count(), 1u);
}

// An update to a signed document whose catalog header is damaged ("1 0 mbj") writes the
// catalog again, so that readers that cannot read the damaged header find it.
TEST_F(WriterTest, UpdateWritesObjectsMendedAtLoad) {
    std::string damaged = makePdf(kSignedDoc, "/Root 1 0 R /Info 7 0 R");
    const size_t at = damaged.find("1 0 obj");
    ASSERT_NE(at, std::string::npos);
    // Index 4 of "1 0 obj" is the 'o', so the catalog's header becomes "1 0 mbj".
    damaged[at + 4] = 'm';
    Pdf signedPdf;
    open(signedPdf, damaged, "signed.pdf");
    ASSERT_TRUE(signedPdf.save((dir / "signed-out.pdf").u16string()))
        << platform::utf16ToUtf8(signedPdf.lastError());
    const std::string appended = vktest::readFileText(dir / "signed-out.pdf");
    ASSERT_EQ(appended.compare(0, damaged.size(), damaged), 0);
    const std::string update = appended.substr(damaged.size());
    // The catalog is written again first, because its damaged header counts as mended when the
    // file is loaded.
    EXPECT_TRUE(update.starts_with("1 0 obj\n")) << update;
    EXPECT_NE(update.find("/Type /Catalog"), std::string::npos) << update;
    expectOffsetsPointAtObjects(appended);
    const auto check =
        vktest::runProcess({"/usr/bin/qpdf", "--check", (dir / "signed-out.pdf").string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST_F(WriterTest, OpenAndSignatureRefusals) {
    Pdf pdf;
    vktest::writeFileText(dir / "empty.pdf", "");
    // An empty file and a missing file both fail to open with kCannotRead.
    EXPECT_FALSE(pdf.open((dir / "empty.pdf").u16string()));
    EXPECT_EQ(pdf.errorCode(), Pdf::kCannotRead);
    EXPECT_FALSE(pdf.open((dir / "missing.pdf").u16string()));
    EXPECT_EQ(pdf.errorCode(), Pdf::kCannotRead);

    // With no document loaded, both signing and saving are refused, and the save creates no file.
    EXPECT_FALSE(pdf.addSignature(nullptr, nullptr, nullptr, nullptr));
    EXPECT_NE(platform::utf16ToUtf8(pdf.lastError()).find("no PDF file loaded"), std::string::npos);
    EXPECT_FALSE(pdf.save((dir / "x.pdf").u16string()));
    EXPECT_FALSE(fs::exists(dir / "x.pdf"));
}

// Every text in present must occur in the saved file, and none of those in absent.
struct InfoCase {
    const char* name;
    std::string info; // body of object 4, the /Info dictionary ("" for none)
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(WriterTest, InformationDictionaryIsRefreshed) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::string banner = "Vellumkeep " VK_VERSION;
    // The folder name contains a space. The first case checks that a title built from the file
    // name uses only "out.pdf", never the folder or the scratch path.
    fs::create_directories(dir / "private folder");
    const std::string target = (dir / "private folder" / "out.pdf").string();
    // These expectations assume TZ=UTC0, set above. The clock's dates then carry a zero offset,
    // written -00'00'. The last case shows no information dictionary is created when none exists.
    const InfoCase cases[] = {
        {"empty title gets the file name, no folder",
         "<< /Title () /CreationDate (D:20200101000000Z) >>",
         {"/Title (out.pdf - " + banner + ")", "/CreationDate (D:20200101000000Z)",
          "/ModDate (D:20260115083005-00'00')", "/Creator (" + banner + ")",
          "/Producer (" + banner + ")"},
         {"private folder", dir.string()}},
        {"one-letter title and missing creation date",
         "<< /Title (A) >>",
         {"/Title (A)", "/CreationDate (D:20260115083005-00'00')"},
         {" - " + banner}},
        {"the application that made the document stays its creator, the producer changes",
         "<< /Title (T) /Creator (Writer 5) /Producer (Writer 5 PDF) >>",
         {"/Creator (Writer 5)", "/Producer (" + banner + ")"},
         {"/Creator (" + banner, "Writer 5 PDF"}},
        {"no information dictionary", "", {}, {"/ModDate", "/Producer"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R >>"};
        std::string trailer = "/Root 1 0 R";
        if (!c.info.empty()) {
            objects.push_back(c.info);
            trailer += " /Info 4 0 R";
        }
        Pdf pdf;
        open(pdf, makePdf(objects, trailer));
        // Every case saves to the same target, overwriting the previous output.
        ASSERT_TRUE(pdf.save(fs::path(target).u16string())) << c.name;
        const std::string out = vktest::readFileText(target);
        for (const auto& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << c.name << ": " << text << "\n" << out;
        for (const auto& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << c.name << ": " << text;
    }
    ::unsetenv("TZ");
    ::tzset();
}

std::string deflate(const std::string& text) {
    // compressBound sizes the buffer for the worst case. The result is then cut to the length
    // compress reports, in zlib format as /FlateDecode expects.
    std::vector<uint8_t> deflated(compressBound(text.size()));
    uLongf deflatedSize = deflated.size();
    EXPECT_EQ(compress(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>(text.data()),
                       text.size()),
              Z_OK);
    return std::string(reinterpret_cast<char*>(deflated.data()), deflatedSize);
}

std::string metadataStreamObject(const std::string& deflated) {
    // The filter and /DecodeParms given here are the entries a plain rewrite of the packet is
    // expected to remove.
    return "<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /DecodeParms << /Columns 1 >> "
           "/Length " +
           std::to_string(deflated.size()) + " >>\nstream\n" + deflated + "\nendstream";
}

// A compressed packet is updated in place and written plain; what /Info lacks is taken from
// the packet, and the packet keeps its own title and conformance.
TEST_F(WriterTest, CompressedMetadataPacketIsUpdatedAndWrittenPlain) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The 1000 bytes of padding leave room for the properties the update adds. The rewritten
    // packet is expected to keep the old packet's total length.
    const std::string oldPacket =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "pdfaid:part='1' pdfaid:conformance='A' xmp:CreatorTool='Writer 5' "
        "xmp:CreateDate='2019-05-06T07:08:09+02:00'><dc:title><rdf:Alt><rdf:li "
        "xml:lang='x-default'>Packet title</rdf:li></rdf:Alt></dc:title></rdf:Description>"
        "</rdf:RDF></x:xmpmeta>\n" +
        std::string(1000, ' ') + "\n<?xpacket end='w'?>";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R >>",
        "<< /Author (Ann) >>",
        metadataStreamObject(deflate(oldPacket)),
    };
    Pdf pdf;
    // /Info has only /Author. Its title, creator and creation date must come from the packet.
    open(pdf, makePdf(objects, "/Root 1 0 R /Info 4 0 R"));
    ASSERT_TRUE(pdf.save((dir / "out.pdf").u16string()));
    const std::string out = vktest::readFileText(dir / "out.pdf");

    // /Info takes the packet's title, creator tool and creation date.
    EXPECT_NE(out.find("/Title (Packet title)"), std::string::npos) << out;
    EXPECT_NE(out.find("/Creator (Writer 5)"), std::string::npos) << out;
    // The packet's +02:00 offset becomes +02'00' in the PDF date form.
    EXPECT_NE(out.find("/CreationDate (D:20190506070809+02'00')"), std::string::npos) << out;

    const size_t start = out.find("<?xpacket begin=");
    ASSERT_NE(start, std::string::npos) << out;
    const size_t end = out.find("<?xpacket end='w'?>", start);
    ASSERT_NE(end, std::string::npos);
    // The +19 is the length of "<?xpacket end='w'?>", so the slice includes the closing
    // instruction.
    const std::string packet = out.substr(start, end + 19 - start);
    EXPECT_EQ(packet.size(), oldPacket.size()) << packet;
    for (const char* kept : {"pdfaid:part='1' pdfaid:conformance='A' xmp:CreatorTool='Writer 5' "
                             "xmp:CreateDate='2019-05-06T07:08:09+02:00'",
                             "xml:lang='x-default'>Packet title</rdf:li>"})
        EXPECT_NE(packet.find(kept), std::string::npos) << kept << "\n" << packet;
    for (const char* added : {"<xmp:ModifyDate>2026-01-15T08:30:05Z</xmp:ModifyDate>",
                              "<xmp:MetadataDate>2026-01-15T08:30:05Z</xmp:MetadataDate>",
                              "<pdf:Producer>Vellumkeep " VK_VERSION "</pdf:Producer>",
                              "<xmpMM:InstanceID>uuid:01234567-89ab-4cde-8f01-23456789abcd<",
                              "<xmpMM:DocumentID>uuid:01234567-89ab-4cde-8f01-23456789abcd<"})
        EXPECT_NE(packet.find(added), std::string::npos) << added << "\n" << packet;

    // The stream dictionary in front of the packet: no filter left, the right length.
    const size_t dictStart = out.rfind(" 0 obj\n", start);
    // Searching back from the packet to the nearest " 0 obj\n" isolates the stream's dictionary
    // and the "stream" keyword.
    const std::string dict = out.substr(dictStart, start - dictStart);
    EXPECT_EQ(dict.find("/Filter"), std::string::npos) << dict;
    EXPECT_EQ(dict.find("/DecodeParms"), std::string::npos) << dict;
    // /Length must equal the packet's size exactly, so the stream holds the plain packet and
    // nothing more.
    EXPECT_NE(dict.find("/Length " + std::to_string(packet.size()) + " "), std::string::npos)
        << dict;
    ::unsetenv("TZ");
    ::tzset();
}

// A packet that does not parse (here an undeclared prefix) keeps its stream as it was, its
// compression included; /Info is refreshed all the same.
TEST_F(WriterTest, UnreadableMetadataPacketIsLeftAsItIs) {
    // The rdf and pdfaid prefixes are used here without being declared, so the packet does not
    // parse.
    const std::string deflated = deflate(
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF><rdf:Description pdfaid:part=\"1\" pdfaid:conformance=\"B\"/></rdf:RDF>"
        "</x:xmpmeta><?xpacket end='w'?>");
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R >>",
        "<< /Title (T) >>",
        metadataStreamObject(deflated),
    };
    std::vector<std::string> traced;
    // The sink collects the trace lines written while it is in scope. The test expects one of them
    // to report that the packet does not parse.
    ScopedTraceSink sink([&](const std::string& line) { traced.push_back(line); });
    Pdf pdf;
    open(pdf, makePdf(objects, "/Root 1 0 R /Info 4 0 R"));
    ASSERT_TRUE(pdf.save((dir / "out.pdf").u16string()));
    const std::string out = vktest::readFileText(dir / "out.pdf");
    EXPECT_NE(out.find("/Filter /FlateDecode"), std::string::npos);
    // The stream must reappear byte for byte, still compressed.
    EXPECT_NE(out.find("stream\n" + deflated + "\nendstream"), std::string::npos);
    EXPECT_NE(out.find("/Producer (Vellumkeep " VK_VERSION ")"), std::string::npos);
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& line) {
        return line.find("does not parse") != std::string::npos;
    }));
}

} // namespace
