// The filter chain inside a document: parameters given by reference are resolved there.
#include <gtest/gtest.h>

#include <string>

#include "base/membuffer.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/streamdict.h"
#include "support/filterfixtures.h"
#include "support/minipdf.h"

using namespace pdflib;
using vktest::filterFixture;

namespace {

// A small PDF whose objects 5 and 6 hold the same predictor stream, its /DecodeParms given
// by reference (5) and as a reference inside an array (6); 7 is a fax image whose /Width
// and /Height are references.
std::vector<uint8_t> makePdf() {
    const auto xref = filterFixture("qpdf_xref.bin");
    const auto fax = filterFixture("fax_noise_g4.bin");
    const std::string rawXref(xref.begin(), xref.end());
    const std::string rawFax(fax.begin(), fax.end());
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
        "<< /Predictor 12 /Columns 4 >>",
        "<< /Filter /FlateDecode /DecodeParms 4 0 R /Length " + std::to_string(xref.size()) +
            " >>\nstream\n" + rawXref + "\nendstream",
        "<< /Filter [/FlateDecode] /DecodeParms [4 0 R] /Length " + std::to_string(xref.size()) +
            " >>\nstream\n" + rawXref + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 0 R /Height 9 0 R /BitsPerComponent 1"
        " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 77 /BlackIs1 true >> /Length " +
            std::to_string(fax.size()) + " >>\nstream\n" + rawFax + "\nendstream",
        "77",
        "40",
    };
    const std::string pdf = vktest::buildPdf(objects, "/Root 1 0 R", "%PDF-1.5\n");
    return {pdf.begin(), pdf.end()};
}

} // namespace

TEST(DecodeFiltersInDocument, ResolvesIndirectParametersAndImageSize) {
    PdfMem doc(makePdf());
    for (const int n : {5, 6}) {
        auto* stream = dynamic_cast<StreamDict*>(doc.getObject(n));
        ASSERT_NE(stream, nullptr) << n;
        MemBuffer out;
        ASSERT_TRUE(stream->decodeFilters(out, &doc)) << n;
        EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()),
                  filterFixture("qpdf_xref.out"))
            << n;
        // Without the document the reference cannot be followed: no predictor is undone.
        ASSERT_TRUE(stream->decodeFilters(out, nullptr)) << n;
        EXPECT_NE(std::vector<uint8_t>(out.data(), out.data() + out.size()),
                  filterFixture("qpdf_xref.out"))
            << n;
    }
    auto* fax = dynamic_cast<StreamDict*>(doc.getObject(7));
    ASSERT_NE(fax, nullptr);
    MemBuffer out;
    ASSERT_TRUE(fax->decodeFilters(out, &doc));
    EXPECT_EQ(out.size(), 10 * 40);
    EXPECT_FALSE(fax->decodeFilters(out, nullptr)); // /Width and /Height unresolved
}
