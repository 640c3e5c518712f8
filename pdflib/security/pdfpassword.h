// How a password typed as UTF-8 text becomes the bytes the standard security handler hashes.
// Revisions 5 and 6 take the text prepared with SASLprep (stringprep's Unicode 3.2 tables)
// and cut to 127 bytes; revisions 2 to 4 take one byte per character (Latin-1, and the
// PDFDocEncoding bytes of the few characters it adds, such as the bullet or the euro sign).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace pdflib {

struct PreparedPassword {
    // The byte strings to try, most likely first. Besides the prepared form, the text's own
    // UTF-8 bytes are tried when they differ (some producers store them unprepared).
    std::vector<std::string> candidates;
    // Why the text has no prepared form (empty when it has one): a character that revisions
    // 2 to 4 cannot hold, a character SASLprep prohibits, text that is not UTF-8.
    std::string problem;
};

PreparedPassword preparePassword(int revision, std::string_view utf8);

// The bytes of text for revisions 2 to 4; false when a character has no such byte.
bool passwordToPdfDocEncoding(std::string_view utf8, std::string& bytes);
// The SASLprep form of text, cut to 127 bytes; false (and the library's reason in problem)
// when the profile refuses the text.
bool passwordSaslPrep(std::string_view utf8, std::string& prepared, std::string& problem);

} // namespace pdflib
