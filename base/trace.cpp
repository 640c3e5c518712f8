/*
 * Keeps one process-wide sink in a function-local static and hands it formatted or ready text;
 * with no sink installed nothing is formatted, and setTraceSink swaps the slot and returns the
 * sink it held.
 */
#include "base/trace.h"

#include <cstdarg>

#include "base/format.h"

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
    const std::string text = formatTextV(fmt, args);
    va_end(args);
    sink(text);
}

void traceText(std::string_view text) {
    TraceSink& sink = sinkSlot();
    if (sink)
        sink(std::string(text));
}

TraceSink setTraceSink(TraceSink sink) {
    TraceSink previous = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return previous;
}

} // namespace pdflib
