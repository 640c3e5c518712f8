/*
 * Checks that neither JBIG2 nor JPEG 2000 decoding is available: each call must throw pdflib::Ex
 * with its own message, raised from decoderhooks.cpp.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/ex.h"
#include "pdflib/filters/decoderhooks.h"

TEST(DecoderHooks, NeitherDecoderIsSupported) {
    const std::vector<uint8_t> data = {0x97, 0x4A, 0x42, 0x32};
    try {
        pdflib::jbig2Decode(data, {});
        // Reached only if the call did not throw.
        FAIL() << "jbig2Decode returned";
    } catch (const pdflib::Ex& e) {
        EXPECT_EQ(e.message(), "unsupported jbig2 decoder");
        // Only the base name is compared, so the check holds wherever the source tree lies.
        EXPECT_EQ(pdflib::sourceBaseName(e.file()), "decoderhooks.cpp");
    }
    try {
        pdflib::jpeg2000Decode(data);
        FAIL() << "jpeg2000Decode returned";
    } catch (const pdflib::Ex& e) {
        EXPECT_EQ(e.message(), "unsupported jpeg2000Decode decoder");
        EXPECT_EQ(pdflib::sourceBaseName(e.file()), "decoderhooks.cpp");
    }
}
