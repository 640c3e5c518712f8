// Text conversion between the encodings the program meets.
//
// - Command-line arguments, file names and console output are UTF-8; the program works on
//   UTF-16 (std::u16string) internally.
// - The "system ANSI code page" and the "thread ANSI code page" are Windows-1252 on every
//   machine (fixed, not taken from the locale). Characters it cannot represent become '?'.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. Malformed sequences (bad lead or continuation bytes, overlong forms,
// encoded surrogates, values above U+10FFFF, truncated input) become U+FFFD, one per
// maximal bad subpart.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// UTF-16 to Windows-1252. A character outside the code page becomes '?' (a surrogate pair
// gives a single '?'). The five unassigned bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D round-trip
// with the control characters U+0081, U+008D, U+008F, U+0090 and U+009D.
std::string utf16ToAnsi(std::u16string_view text);

// Windows-1252 to UTF-16 (every byte maps to one character).
std::u16string ansiToUtf16(std::string_view text);

} // namespace platform
