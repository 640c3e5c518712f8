// The library's trace hook: diagnostics that are not user messages (a damaged section
// skipped, an object found by scanning). Discarded unless a sink is installed.
#pragma once

#include <functional>
#include <string>

namespace pdflib {

using TraceSink = std::function<void(const std::string&)>;

// printf-style; the format is always ours. Cheap when no sink is installed.
[[gnu::format(printf, 1, 2)]] void trace(const char* fmt, ...);

// Install a sink (an empty function removes it); returns the previous one. Process-wide.
TraceSink setTraceSink(TraceSink sink);

// Installs a sink for the lifetime of the object and restores the previous one after.
class ScopedTraceSink {
public:
    explicit ScopedTraceSink(TraceSink sink) : m_previous(setTraceSink(std::move(sink))) {}
    ~ScopedTraceSink() { setTraceSink(std::move(m_previous)); }
    ScopedTraceSink(const ScopedTraceSink&) = delete;
    ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

private:
    TraceSink m_previous;
};

} // namespace pdflib
