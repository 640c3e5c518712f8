// Diagnostics that are not user messages, and fatal assertions.
//
// The standard-error sink of the trace hook (base/trace.h): one line per call with a
// "debug: " prefix, and only when the environment variable VELLUMKEEP_DEBUG is set (to
// anything, even empty); otherwise nothing is written. Standard output is left to the
// front end's messages. Programs call installDebugTraceSink() once at start.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when VELLUMKEEP_DEBUG is present in the environment (checked on every call).
bool debugEnabled();

// Writes "debug: <text>" and a line feed to standard error when debugging is enabled.
// Trailing line feeds of text are dropped and inner ones become blanks, so every call
// stays one line. The line goes out in a single write.
void debugOutput(std::string_view text);

// When debugging is enabled, installs debugOutput as the trace hook's sink (replacing any
// other) and returns true; otherwise leaves the hook alone and returns false.
bool installDebugTraceSink();

// Ends the process after an internal consistency failure: writes "Assert failed" and
// "file <file>, line <line>" to standard error, then aborts.
[[noreturn]] void assertFailed(const char* file, int line);

} // namespace platform

// Fatal assertion; active in every build type (not tied to NDEBUG).
#define VK_ASSERT(condition)                                                                       \
    ((condition) ? static_cast<void>(0) : ::platform::assertFailed(__FILE__, __LINE__))
