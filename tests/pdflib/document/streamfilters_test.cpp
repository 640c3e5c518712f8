/*
 * Checks StreamDict::decodeFilters against fixture data: the helpers build Tok dictionaries, wrap
 * bytes in a StreamDict and decode into a MemBuffer with no document, comparing the result with
 * expected fixture output. The tests separate three outcomes: decoding succeeds, a bad chain or
 * bad parameters make it return false, and malformed encoded data or unsupported decoders raise
 * Ex. A process-wide decoded-size limit is exercised by saving and restoring it. compressFlate,
 * setLength and XObjectDict construction are checked through the dictionaries they leave behind
 * and by decoding their output back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/ex.h"
#include "base/hex.h"
#include "base/membuffer.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/document/streamfilters.h"
#include "pdflib/document/xobjectdict.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/syntax/tokwriter.h"
#include "support/filterfixtures.h"

using namespace pdflib;
using vktest::bytesOf;
using vktest::filterFixture;

namespace {

TokPtr name(const char* n) {
    return Tok::makeName(n);
}
TokPtr integer(int v) {
    return Tok::makeInt(v);
}

// The fold expression adds the items in argument order, so array(a, b) yields [a b].
template <typename... Items>
TokPtr array(Items... items) {
    auto a = Tok::makeArray();
    (a->addItem(std::move(items)), ...);
    return a;
}

// Ends the recursion once no key/value pairs remain.
void addEntries(Tok&) {}

// Consumes one key/value pair and recurses on the rest; a trailing key without a value matches no
// overload and does not compile.
template <typename... Rest>
void addEntries(Tok& d, const char* key, TokPtr value, Rest... rest) {
    d.addEntry(key, std::move(value));
    addEntries(d, std::move(rest)...);
}

// dict("/Key", value, "/Key2", value2, ...)
template <typename... Entries>
TokPtr dict(Entries... entries) {
    auto d = Tok::makeDict();
    addEntries(*d, std::move(entries)...);
    return d;
}

// Every stream gets object number 7; the bytes replace the stream data without being checked
// against /Length.
std::unique_ptr<StreamDict> stream(TokPtr d, std::vector<uint8_t> bytes) {
    auto s = std::make_unique<StreamDict>(7, std::move(d));
    s->data = MemBuffer(std::move(bytes));
    return s;
}

// Copies the buffer so it can be compared with fixture vectors and with the stream's own input.
std::vector<uint8_t> toVector(const MemBuffer& b) {
    return {b.data(), b.data() + b.size()};
}

// Appends the '>' end-of-data marker that ASCIIHexDecode input ends with.
std::string hex(const std::vector<uint8_t>& v) {
    return pdflib::hexEncode(v) + ">";
}

// Complements each byte; the tiff2pdf dictionary below has no /BlackIs1, so its expected pixels
// are fax_noise.out with every bit flipped.
std::vector<uint8_t> invert(std::vector<uint8_t> v) {
    for (auto& b : v)
        b = static_cast<uint8_t>(~b);
    return v;
}

// Serialises through TokWriter so tests can compare the exact written layout, spacing and newlines
// included.
std::string serialise(const Tok* t) {
    MemBuffer b;
    TokWriter w(b);
    w.write(t);
    return std::string(b.text());
}

} // namespace

// Runs twice, once with no /Filter and once with an empty /Filter array; both must give a view of
// the stream's own bytes and no copy.
TEST(DecodeFilters, WithoutFiltersTheResultIsAViewOfTheStreamData) {
    for (int withEmptyArray = 0; withEmptyArray < 2; ++withEmptyArray) {
        auto d = dict("/Length", integer(3));
        if (withEmptyArray)
            d->addEntry("/Filter", Tok::makeArray());
        auto s = stream(std::move(d), bytesOf("abc"));
        MemBuffer out;
        ASSERT_TRUE(s->decodeFilters(out, nullptr));
        EXPECT_FALSE(out.ownsData());
        EXPECT_EQ(out.data(), s->data.data());
        EXPECT_EQ(out.text(), "abc");
    }
}

TEST(DecodeFilters, ChainsOfRealEncoderData) {
    struct Case {
        const char* what;
        std::function<TokPtr()> makeDict;
        std::vector<uint8_t> input;
        std::vector<uint8_t> expected;
    };
    // Read once and shared by the two predictor cases.
    const auto xref = filterFixture("qpdf_xref.bin");
    const Case cases[] = {
        {"flate", [] { return dict("/Filter", name("/FlateDecode")); },
         filterFixture("text_l9.zlib"), filterFixture("text.out")},
        {"short flate name", [] { return dict("/Filter", name("/Fl")); },
         filterFixture("text_l1.zlib"), filterFixture("text.out")},
        {"abbreviated keys", [] { return dict("/F", array(name("/A85"), name("/Fl"))); },
         filterFixture("text_l9_zlib.a85"), filterFixture("text.out")},
        {"ascii85 then flate",
         [] { return dict("/Filter", array(name("/ASCII85Decode"), name("/FlateDecode"))); },
         filterFixture("text_l9_zlib.a85"), filterFixture("text.out")},
        {"flate with png predictor",
         [] {
             // A single parameter dictionary applies to the single filter: predictor 12 over rows
             // of 4 columns.
             return dict("/Filter", name("/FlateDecode"), "/DecodeParms",
                         dict("/Predictor", integer(12), "/Columns", integer(4)));
         },
         xref, filterFixture("qpdf_xref.out")},
        {"each filter its own parameters",
         [] {
             // The parameter array runs parallel to the filter array: null for the hex stage, the
             // predictor dictionary for the flate stage.
             return dict(
                 "/Filter", array(name("/ASCIIHexDecode"), name("/FlateDecode")), "/DecodeParms",
                 array(Tok::makeNull(), dict("/Predictor", integer(12), "/Columns", integer(4))));
         },
         bytesOf(hex(xref)), filterFixture("qpdf_xref.out")},
        {"lzw with tiff predictor",
         [] {
             // A TIFF predictor over 64 columns of 3 colours, with /EarlyChange given explicitly.
             return dict("/Filter", name("/LZWDecode"), "/DecodeParms",
                         dict("/Predictor", integer(2), "/Columns", integer(64), "/Colors",
                              integer(3), "/EarlyChange", integer(1)));
         },
         filterFixture("grad_lzw_pred2.bin"), filterFixture("grad_rgb.out")},
        {"jpeg", [] { return dict("/Filter", name("/DCTDecode")); }, filterFixture("grad_base.jpg"),
         filterFixture("grad_base.out")},
        {"ascii85 then fax with the second parameters",
         [] {
             // The image size is read from the stream dictionary, while the fax parameters come
             // from the second array entry, matching the second filter.
             return dict("/Width", integer(77), "/Height", integer(40), "/Filter",
                         array(name("/ASCII85Decode"), name("/CCITTFaxDecode")), "/DecodeParms",
                         array(Tok::makeNull(), dict("/K", integer(-1), "/Columns", integer(77),
                                                     "/BlackIs1", Tok::makeBool(true))));
         },
         [] {
             // ASCII85 (Python) of the G4 data (libtiff)
             return filterFixture("fax_noise_g4.a85");
         }(),
         filterFixture("fax_noise.out")},
        {"fax image as tiff2pdf writes it (tiff2pdf_noise.dict)",
         [] {
             // Keys in a different order, /Rows in the parameters and no /BlackIs1, which is why
             // the expected output is inverted.
             return dict("/BitsPerComponent", integer(1), "/ColorSpace", name("/DeviceGray"),
                         "/DecodeParms",
                         dict("/Columns", integer(77), "/K", integer(-1), "/Rows", integer(40)),
                         "/Filter", name("/CCITTFaxDecode"), "/Height", integer(40), "/Width",
                         integer(77));
         },
         filterFixture("tiff2pdf_noise.bin"), invert(filterFixture("fax_noise.out"))},
    };
    // Each case decodes without a document; a real filter must produce a buffer that owns its
    // data, and the stream's input must stay unchanged.
    for (const auto& c : cases) {
        auto s = stream(c.makeDict(), c.input);
        MemBuffer out;
        ASSERT_TRUE(s->decodeFilters(out, nullptr)) << c.what;
        EXPECT_TRUE(out.ownsData()) << c.what;
        EXPECT_EQ(toVector(out), c.expected) << c.what;
        EXPECT_EQ(toVector(s->data), c.input) << c.what; // the stream is unchanged
    }
}

TEST(DecodeFilters, FailuresReturnFalse) {
    // Shared valid zlib data; the first case keeps only its first 100 bytes to make a truncated
    // stream.
    const auto zlibText = filterFixture("text_l9.zlib");
    struct Case {
        const char* what;
        std::function<TokPtr()> makeDict;
        std::vector<uint8_t> input;
    };
    const Case cases[] = {
        {"truncated flate",
         [] { return dict("/Filter", name("/FlateDecode")); },
         {zlibText.begin(), zlibText.begin() + 100}},
        {"short hex name is unknown", [] { return dict("/Filter", name("/AHx")); }, bytesOf("41>")},
        {"unknown filter", [] { return dict("/Filter", name("/RunLengthDecode")); },
         bytesOf("\x80")},
        {"names are case-sensitive", [] { return dict("/Filter", name("/flatedecode")); },
         zlibText},
        {"filter that is no name", [] { return dict("/Filter", integer(3)); }, zlibText},
        {"second stage fails",
         [] { return dict("/Filter", array(name("/ASCIIHexDecode"), name("/FlateDecode"))); },
         bytesOf("0102>")},
        {"fax without height",
         [] { return dict("/Width", integer(8), "/Filter", name("/CCITTFaxDecode")); },
         {0x80}},
        {"fax parameters that are no dictionary",
         [] {
             // /CCF is accepted as a filter name here; the integer /DecodeParms is what makes the
             // case fail.
             return dict("/Width", integer(8), "/Height", integer(1), "/Filter", name("/CCF"),
                         "/DecodeParms", integer(4));
         },
         {0x80}},
        {"jbig2 parameters that are no dictionary",
         [] { return dict("/Filter", name("/JBIG2Decode"), "/DecodeParms", integer(1)); },
         {0x00}},
        {"jbig2 globals that are no reference",
         [] {
             // /JBIG2Globals must be a reference, so a plain integer is rejected.
             return dict("/Filter", name("/JBIG2Decode"), "/DecodeParms",
                         dict("/JBIG2Globals", integer(1)));
         },
         {0x00}},
        {"crypt without a document", [] { return dict("/Filter", name("/Crypt")); },
         bytesOf("abc")},
        {"unusable predictor",
         [] {
             // Zero columns leave the predictor no row width to work with, so the chain fails.
             return dict("/Filter", name("/FlateDecode"), "/DecodeParms",
                         dict("/Predictor", integer(12), "/Columns", integer(0)));
         },
         zlibText},
    };
    // These all report failure by returning false rather than throwing, and leave the stream data
    // as it was.
    for (const auto& c : cases) {
        auto s = stream(c.makeDict(), c.input);
        MemBuffer out;
        EXPECT_FALSE(s->decodeFilters(out, nullptr)) << c.what;
        EXPECT_EQ(toVector(s->data), c.input) << c.what;
    }
}

// Unlike the cases above, bad characters and the JPX and JBIG2 decoders raise Ex with these
// messages; the JBIG2 cases above show that parameter errors return false before this point.
TEST(DecodeFilters, FormatErrorsAndHooksRaise) {
    struct Case {
        const char* filter;
        std::vector<uint8_t> input;
        const char* message;
    };
    const Case cases[] = {
        {"/ASCII85Decode", bytesOf("87cUv~>"), "bad character in ascii85 decode"},
        {"/ASCIIHexDecode", bytesOf("41x2"), "bad character in asciihex5 decode"},
        {"/JPXDecode", {0, 0, 0, 12}, "unsupported jpeg2000Decode decoder"},
        {"/JBIG2Decode", {0, 0, 0, 12}, "unsupported jbig2 decoder"},
    };
    for (const auto& c : cases) {
        auto s = stream(dict("/Filter", name(c.filter)), c.input);
        MemBuffer out;
        try {
            s->decodeFilters(out, nullptr);
            ADD_FAILURE() << "no exception for " << c.filter;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << c.filter;
        }
    }
}

TEST(DecodeFilters, DecompressionBombFailsAtTheLimit) {
    // The limit is process-wide, so it is saved here and restored before the final checks.
    const size_t saved = maxDecodedSize();
    // A 1 MiB limit against 4 MiB of zeros, which deflate to a small input, so only the limit
    // stops the decode.
    setMaxDecodedSizeForTesting(1 << 20);
    std::vector<uint8_t> zeros(4 << 20, 0);
    MemBuffer packed;
    {
        // A temporary stream is used only for its deflate output, which is copied out before it is
        // destroyed.
        StreamDict tmp(1, nullptr);
        tmp.compressFlate(zeros.data(), zeros.size());
        packed = MemBuffer(toVector(tmp.data));
    }
    auto s = stream(dict("/Filter", name("/FlateDecode")), toVector(packed));
    MemBuffer out;
    EXPECT_FALSE(s->decodeFilters(out, nullptr));
    // With the limit restored, the same stream decodes to the full 4 MiB.
    setMaxDecodedSizeForTesting(saved);
    EXPECT_TRUE(s->decodeFilters(out, nullptr));
    EXPECT_EQ(out.size(), 4 << 20);
}

// A /Crypt stage is decrypted by the document's security handler: without a document it fails.
TEST(DecodeFilters, CryptStageNeedsADocument) {
    // The same input as the "crypt without a document" failure case, kept as a separate named
    // test.
    auto s = stream(dict("/Filter", name("/Crypt")), bytesOf("abc"));
    MemBuffer out;
    EXPECT_FALSE(s->decodeFilters(out, nullptr));
}

TEST(CompressFlate, DeflatesAndSetsLengthAndFilter) {
    const auto text = filterFixture("text.out");
    // /Length starts as a reference to object 12 and the dictionary carries a JPEG filter with
    // parameters, all of which compressFlate must replace.
    auto d = dict("/Length", Tok::makeRef(12), "/Filter", name("/DCTDecode"), "/DecodeParms",
                  dict("/ColorTransform", integer(0)));
    auto s = std::make_unique<StreamDict>(7, std::move(d));
    // Registers the /Length token as a reference, so the test can check that compressFlate drops
    // it when the length becomes a direct number.
    s->references.add(s->value->get("/Length"));
    s->compressFlate(text.data(), text.size());

    Tok* length = s->value->get("/Length");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length->type, TokType::Number);
    EXPECT_EQ(length->intValue, s->data.size());
    EXPECT_EQ(s->references.count(), 0u); // the reference to 12 is gone
    EXPECT_TRUE(s->value->get("/Filter")->equals(TokType::Name, "/FlateDecode"));
    EXPECT_EQ(s->value->get("/DecodeParms"), nullptr);
    MemBuffer out;
    ASSERT_TRUE(s->decodeFilters(out, nullptr));
    EXPECT_EQ(toVector(out), text);
}

TEST(CompressFlate, EmptyInputGivesAnEmptyStream) {
    // With no dictionary, compressFlate must still create one holding /Length, since the test
    // reads it straight away.
    StreamDict s(3, nullptr);
    s.compressFlate(nullptr, 0);
    EXPECT_EQ(s.value->get("/Length")->intValue, s.data.size());
    MemBuffer out;
    ASSERT_TRUE(s.decodeFilters(out, nullptr));
    EXPECT_EQ(out.size(), 0);
}

TEST(SetLength, AddsOrReplacesTheLength) {
    // The second setLength replaces the entry instead of adding a second /Length.
    StreamDict s(3, dict());
    s.setLength(5);
    EXPECT_EQ(serialise(s.value.get()), "<</Length 5 >>\n");
    s.setLength(9);
    EXPECT_EQ(serialise(s.value.get()), "<</Length 9 >>\n");
}

TEST(XObjectDict, BuildsACompressedFormXObject) {
    const std::string content = "q 1 0 0 1 10 10 cm BT /F1 12 Tf (Signed) Tj ET Q\n";
    const double bbox[4] = {0, 0, 200, 50.5};
    // The bbox includes 50.5 to show that numbers are written with three decimals; the content is
    // deflated and the object is marked changed.
    XObjectDict x(21, nullptr, bbox, reinterpret_cast<const uint8_t*>(content.data()),
                  content.size());
    EXPECT_TRUE(x.changed);
    EXPECT_EQ(x.objNum, 21);
    EXPECT_EQ(x.value->get("/Length")->intValue, x.data.size());
    // Written last-added first: the append order reversed.
    EXPECT_EQ(serialise(x.value.get()),
              "<<\n/Resources <</ProcSet [/PDF ]>>\n/Matrix [1 0 0 1 0 0 ]\n"
              "/FormType 1 \n/Filter /FlateDecode \n"
              "/BBox [0.000 0.000 200.000 50.500 ]\n/Subtype /Form \n"
              "/Type /XObject \n/Length " +
                  std::to_string(x.data.size()) + " \n>>\n");
    MemBuffer out;
    ASSERT_TRUE(x.decodeFilters(out, nullptr));
    EXPECT_EQ(out.text(), content);

    // A 90-degree rotation matrix replaces the default identity matrix; only the start of the
    // written /Matrix is checked.
    const double m[6] = {0, 1, -1, 0, 0, 0};
    // No content and length 0, so only the dictionary matters here.
    XObjectDict rotated(22, Tok::makeMatrix(m), bbox, nullptr, 0);
    EXPECT_NE(serialise(rotated.value.get()).find("/Matrix [0.000 1.000 -1.000 0.000"),
              std::string::npos)
        << serialise(rotated.value.get());
}
