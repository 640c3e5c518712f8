// Reading a secret from the user's terminal: the prompt goes to the terminal (never to
// standard output, which carries the program's messages) and what is typed is not echoed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True when standard input is a terminal.
bool stdinIsTerminal();

// Writes prompt to the controlling terminal (standard error when there is none to open),
// switches echo off, reads one line and switches echo back on, also when SIGINT, SIGTERM or
// SIGHUP ends the process meanwhile. The line without its line feed; nothing when standard
// input is no terminal or the input ended before a line.
std::optional<std::string> readSecretFromTerminal(std::string_view prompt);

} // namespace platform
