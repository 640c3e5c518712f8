// Runs a program to completion and captures what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vktest {

struct ProcessResult {
    int exitCode = -1; // the exit status, or 128 + signal number when a signal ended it
    std::string out;   // standard output bytes
    std::string err;   // standard error bytes
    long peakKb = 0;   // the program's peak resident memory in kB (wait4's ru_maxrss)
};

// Starts argv[0] (a path) with the arguments argv[1..] exactly as given (no shell), the
// current environment with `env` applied on top (the value kUnsetEnv removes a variable),
// standard input from /dev/null, and waits for it. Throws std::runtime_error when the program
// cannot be started.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// The marker value that removes a variable in runProcess's env list.
inline const std::string kUnsetEnv = "\x01unset";

} // namespace vktest
