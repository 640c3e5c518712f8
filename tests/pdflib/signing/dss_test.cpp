// The document security store update: what it adds to the catalog, that it leaves the bytes
// before it alone, and that a second store keeps what the first one held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/signing/dss.h"
#include "pdflib/syntax/tok.h"
#include "support/cryptotest.h"
#include "support/minipdf.h"

using namespace pdflib;

namespace {

// Takes the characters of the text as bytes without parsing them, so decoded streams can later be
// compared with the same text.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A one-page document with correct offsets.
std::vector<uint8_t> onePageDocument() {
    const std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    // buildPdf lays out these three objects as numbers 1 to 3, with correct offsets, behind a
    // %PDF-1.7 header.
    return bytesOf(vktest::buildPdf(bodies, "/Root 1 0 R", "%PDF-1.7\n"));
}

// The dictionary a catalog entry stands for (through its reference).
const Tok* catalogEntry(const PdfMem& doc, const char* key) {
    // Returns nullptr when the catalog lacks the key or holds the entry directly rather than as a
    // reference.
    const Tok* ref = doc.objects->getValue(doc.rootObjNum)->get(key);
    if (!ref || ref->type != TokType::Reference)
        return nullptr;
    return doc.objects->getValue(ref->intValue);
}

// The decoded contents of the streams an array of references names.
std::vector<std::string> streamsOf(const PdfMem& doc, const Tok* array) {
    std::vector<std::string> out;
    // A null array yields an empty list. An item that is not a stream, or that fails to decode,
    // gives ? in its place, so the list keeps its positions and the comparison fails visibly.
    for (int i = 0; array && i < array->itemCount(); ++i) {
        auto* stream =
            dynamic_cast<StreamDict*>(doc.objects->getObject(array->getItem(i)->intValue));
        MemBuffer decoded;
        if (stream && stream->decodeFilters(decoded, nullptr))
            out.emplace_back(decoded.text());
        else
            out.emplace_back("?");
    }
    return out;
}

int qpdfCheck(const vktest::TempDir& dir, const MemBuffer& bytes) {
    // The same doc.pdf in dir is rewritten on each call; qpdf --check exits with 0 when it finds
    // no errors, and its output is discarded.
    vktest::writeFileBytes(dir.str("doc.pdf"), {bytes.bytes().begin(), bytes.bytes().end()});
    return vktest::runCommand("qpdf --check " + dir.str("doc.pdf") + " >/dev/null 2>&1").exitCode;
}

} // namespace

TEST(DocumentSecurityStore, AppendedAfterTheWrittenBytesAndMergedWithAnEarlierStore) {
    vktest::TempDir dir("vk-dss");
    const std::vector<uint8_t> input = onePageDocument();
    PdfMem doc(input);
    PdfWriter writer(doc);
    MemBuffer output;
    // Writing first gives output a complete file; clearing every object's changed flag afterwards,
    // from object 1 up, marks that state as already written before the store is appended.
    ASSERT_TRUE(writer.write(output, false));
    for (int n = 1; n < doc.objects->count(); ++n)
        if (PdfObject* object = doc.objects->getObject(n))
            object->changed = false;
    const std::string written(output.text());

    ValidationData first;
    first.addCertificate(bytesOf("certificate A"));
    first.addCertificate(bytesOf("certificate B"));
    first.addCertificate(bytesOf("certificate A")); // kept once
    first.ocspResponses.push_back(bytesOf("ocsp 1"));
    UpdatePlan plan;
    // Objects are numbered 1 to count - 1; highestObjNum and prevOffset tell the update where the
    // existing numbering ends and where the previous cross-reference section starts.
    plan.highestObjNum = doc.objects->count() - 1;
    plan.prevOffset = doc.startxrefOffset;
    appendDocumentSecurityStore(doc, first, "KEY1", output, plan);
    // The appended store must leave every earlier byte as it was.
    EXPECT_EQ(output.text().substr(0, written.size()), written);
    EXPECT_GT(output.text().find("/Prev ", written.size()), written.size());
    EXPECT_EQ(qpdfCheck(dir, output), 0);

    // Read back as a loaded file, then a second signature's store on top of it.
    const std::vector<uint8_t> once(output.bytes().begin(), output.bytes().end());
    PdfMem loaded(once);
    const Tok* dss = catalogEntry(loaded, "/DSS");
    ASSERT_NE(dss, nullptr);
    // The certificate added twice appears once, and the certificates keep the order in which they
    // were first added.
    EXPECT_EQ(streamsOf(loaded, dss->get("/Certs")),
              (std::vector<std::string>{"certificate A", "certificate B"}));
    EXPECT_EQ(streamsOf(loaded, dss->get("/OCSPs")), (std::vector<std::string>{"ocsp 1"}));
    EXPECT_EQ(dss->get("/CRLs"), nullptr); // none given: no entry
    // The /VRI entries are keyed by the name passed in, KEY1 here, and KEY1's /Cert lists both
    // certificates.
    const Tok* vri = dss->get("/VRI");
    ASSERT_NE(vri, nullptr);
    ASSERT_NE(vri->get("/KEY1"), nullptr);
    EXPECT_EQ(streamsOf(loaded, vri->get("/KEY1")->get("/Cert")).size(), 2u);
    EXPECT_EQ(vri->get("/KEY1")->get("/CRL"), nullptr);

    // The second store is appended to a buffer that starts as a copy of the loaded file, with the
    // loaded document in append mode.
    loaded.appendMode = true;
    MemBuffer again{std::vector<uint8_t>(once)};
    ValidationData second;
    second.addCertificate(bytesOf("certificate C"));
    second.crls.push_back(bytesOf("crl 1"));
    UpdatePlan loadedPlan;
    loadedPlan.highestObjNum = loaded.objects->count() - 1;
    loadedPlan.prevOffset = loaded.startxrefOffset;
    appendDocumentSecurityStore(loaded, second, "KEY2", again, loadedPlan);
    // Again the file that was read in must stay a byte-for-byte prefix.
    EXPECT_EQ(again.text().substr(0, once.size()),
              std::string_view(reinterpret_cast<const char*>(once.data()), once.size()));
    EXPECT_EQ(qpdfCheck(dir, again), 0);

    const std::vector<uint8_t> twice(again.bytes().begin(), again.bytes().end());
    PdfMem reread(twice);
    const Tok* merged = catalogEntry(reread, "/DSS");
    ASSERT_NE(merged, nullptr);
    // Merging keeps the first store's certificates and OCSP response and adds certificate C after
    // them; /CRLs appears now because the second store supplied a CRL.
    EXPECT_EQ(streamsOf(reread, merged->get("/Certs")),
              (std::vector<std::string>{"certificate A", "certificate B", "certificate C"}));
    EXPECT_EQ(streamsOf(reread, merged->get("/OCSPs")), (std::vector<std::string>{"ocsp 1"}));
    EXPECT_EQ(streamsOf(reread, merged->get("/CRLs")), (std::vector<std::string>{"crl 1"}));
    const Tok* both = merged->get("/VRI");
    ASSERT_NE(both, nullptr);
    // KEY1's entry from the first store survives beside the new KEY2.
    EXPECT_NE(both->get("/KEY1"), nullptr);
    ASSERT_NE(both->get("/KEY2"), nullptr);
    EXPECT_EQ(streamsOf(reread, both->get("/KEY2")->get("/CRL")),
              (std::vector<std::string>{"crl 1"}));
}

// The argument is the /Contents hex string as written, angle brackets included; the result is
// upper-case hex.
TEST(DocumentSecurityStore, VriKeyIsTheSha1OfTheContentsBytes) {
    // SHA-1 of the three bytes "abc", as the /Contents string <616263> stands for them.
    EXPECT_EQ(vriKey("<616263>"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // The zero padding of the hole is part of the bytes.
    EXPECT_NE(vriKey("<61626300>"), vriKey("<616263>"));
}
