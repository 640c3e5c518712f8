// The library's trace hook: diagnostics that are not user messages (a damaged section
// skipped, an object found by scanning, a lock or registry problem). Every layer traces
// through here; the lines go to whatever sink the host program installs (VellumkeepSign
// installs platform/debug's standard-error sink when VELLUMKEEP_DEBUG is set) and are
// discarded while none is installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pdflib {

using TraceSink = std::function<void(const std::string&)>;

// printf-style; the format is always ours. Cheap when no sink is installed.
[[gnu::format(printf, 1, 2)]] void trace(const char* fmt, ...);
// One line of ready text.
void traceText(std::string_view text);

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
