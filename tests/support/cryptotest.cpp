/*
 * Implements the shell and environment helpers. runCommand passes a command line to runProcess
 * through sh -c with standard error redirected into standard output, and ScopedEnv saves one
 * variable's old value and puts it back when destroyed.
 */
#include "support/cryptotest.h"

#include "support/process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vktest {

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A quote cannot appear inside single quotes, so it closes the quoting, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

CommandResult runCommand(const std::string& commandLine) {
    const ProcessResult run = runProcess({"/bin/sh", "-c", commandLine + " 2>&1"});
    CommandResult result;
    result.exitCode = run.exitCode;
    result.output = run.out;
    return result;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        m_had = true;
        m_old = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

} // namespace vktest
