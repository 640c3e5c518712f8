/*
 * Formats printf-style text into a std::string in two passes: one measures the result, the other
 * writes it.
 */
#include "base/format.h"

#include <cstdio>
#include <vector>

namespace pdflib {

std::string formatTextV(const char* fmt, va_list args) {
    if (fmt == nullptr)
        return {};
    va_list copy;
    va_copy(copy, args);
    // The measuring pass uses a copy because vsnprintf consumes the va_list. A null format, or an
    // empty or failing result, gives empty text.
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed <= 0)
        return {};
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string formatText(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = formatTextV(fmt, args);
    va_end(args);
    return text;
}

} // namespace pdflib
