#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace pdflib {

namespace {
TraceSink& sinkSlot() {
    static TraceSink sink;
    return sink;
}
} // namespace

void trace(const char* fmt, ...) {
    TraceSink& sink = sinkSlot();
    if (!sink)
        return;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        text.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    sink(text);
}

TraceSink setTraceSink(TraceSink sink) {
    TraceSink previous = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return previous;
}

} // namespace pdflib
