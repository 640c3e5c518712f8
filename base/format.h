// printf-style formatting into a std::string: the one place the library turns a format and
// its arguments into text (Ex messages, trace lines).
#pragma once

#include <cstdarg>
#include <string>

namespace pdflib {

// The whole formatted text, however long. The format is always a literal of ours.
[[gnu::format(printf, 1, 2)]] std::string formatText(const char* fmt, ...);
// The same over a va_list (which is left for the caller to va_end).
[[gnu::format(printf, 1, 0)]] std::string formatTextV(const char* fmt, va_list args);

} // namespace pdflib
