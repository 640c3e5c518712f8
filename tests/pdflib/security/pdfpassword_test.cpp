// Passwords typed as UTF-8 text, prepared for each revision of the standard security handler.
#include "pdflib/security/pdfpassword.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pdflib;

TEST(PdfPassword, PreparedForEachRevision) {
    const std::string a200(200, 'a');
    struct Case {
        int revision;
        std::string typed;
        std::vector<std::string> candidates; // in the order they are tried
        bool problem;
    } cases[] = {
        {4, "secret", {"secret"}, false},
        // Latin-1 characters become one byte each; the UTF-8 bytes are tried next.
        {4, "g\xC3\xABheim", {"g\xEBheim", "g\xC3\xABheim"}, false},
        // PDFDocEncoding's own characters: euro sign, bullet, l with stroke.
        {2,
         "\xE2\x82\xAC\xE2\x80\xA2\xC5\x82",
         {"\xA0\x80\x9B", "\xE2\x82\xAC\xE2\x80\xA2\xC5\x82"},
         false},
        // No byte for a CJK character: only the UTF-8 bytes remain, and the reason is kept.
        {3, "\xE4\xB8\xAD", {"\xE4\xB8\xAD"}, true},
        {6, "secret", {"secret"}, false},
        // SASLprep: compatibility forms (ROMAN NUMERAL NINE), soft hyphen mapped to nothing,
        // no-break space mapped to a space.
        {6, "\xE2\x85\xA8", {"IX", "\xE2\x85\xA8"}, false},
        {5,
         "a\xC2\xAD"
         "b\xC2\xA0"
         "c",
         {"ab c", "a\xC2\xAD"
                  "b\xC2\xA0"
                  "c"},
         false},
        // VULGAR FRACTION ONE SEVENTH came after Unicode 3.2: unassigned in its tables, it
        // stays as typed (later tables would decompose it to "1/7").
        {6, "\xE2\x85\x90", {"\xE2\x85\x90"}, false},
        // Prohibited: a control character; a right-to-left letter mixed with a left-to-right
        // one; bytes that are not UTF-8.
        {6,
         "a\x07"
         "b",
         {"a\x07"
          "b"},
         true},
        {6,
         "\xD8\xA7"
         "a",
         {"\xD8\xA7"
          "a"},
         true},
        {6, "\xFF", {"\xFF"}, true},
        // At most 127 bytes.
        {6, a200, {a200.substr(0, 127)}, false},
    };
    for (const auto& c : cases) {
        const PreparedPassword p = preparePassword(c.revision, c.typed);
        EXPECT_EQ(p.candidates, c.candidates) << "case R" << c.revision << " " << c.typed;
        EXPECT_EQ(!p.problem.empty(), c.problem) << "case R" << c.revision << " " << c.typed;
    }
}
