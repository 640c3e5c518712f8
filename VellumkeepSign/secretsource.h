// Secrets from outside the command line, as OpenSSL's -passin names them: "env:NAME" (an
// environment variable), "file:PATH" (the file's first line), "fd:N" (the next line of an
// open file descriptor) and "stdin" (the next line of standard input). Several secrets from
// the same descriptor take one line each, in the order they are read.
#pragma once

#include <string>
#include <string_view>

namespace vksign {

// The secret source names (UTF-8), or false and why not in problem. Lines are read a byte
// at a time, so nothing after the line is taken from a descriptor; a trailing carriage
// return goes with the line feed.
bool readSecret(std::string_view source, std::string& secret, std::string& problem);

} // namespace vksign
