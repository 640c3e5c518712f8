// The command line: the option table, parsing into the parameter map, the usage text and
// the fatal message routine.
//
// Arguments are name/value pairs; each name is written with a leading slash (/name value),
// or in the GNU manner (--name value, --name=value; -h asks for the usage). All names,
// values and messages are UTF-16 inside the program and UTF-8 on the console.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vksign {

// One entry of the option table.
struct OptionSpec {
    std::u16string name; // without the leading slash
    bool required = false;
    std::u16string description;
};

// Both maps are ordered by the names' UTF-16 code units (a prefix sorts first), which is
// the order of the usage listing and of the check for required options.
using OptionTable = std::map<std::u16string, OptionSpec>;
using ParameterMap = std::map<std::u16string, std::u16string>;

// The fixed option table, built once before main() runs.
const OptionTable& optionTable();

// True for the options that take no value and end the parsing: help and version.
bool takesNoValue(std::u16string_view name);

// The usage text, UTF-8.
std::string usageText();

// The answer to /version: the program's name and version, then the version of the OpenSSL
// library in use, one line each (UTF-8).
std::string versionText();

// Writes the usage text to standard output (does not end the process).
void printUsage();

// Writes text verbatim (never used as a format) and a line feed to standard output, then
// ends the process with exit code 1.
[[noreturn]] void fatalMessage(std::u16string_view text);

// What parsing decided.
struct ParseResult {
    enum class Action {
        Run,     // params holds every required option
        Usage,   // print the usage, exit code 0
        Version, // print the version text, exit code 0
        Fatal,   // print message and a line feed, exit code 1
    };
    Action action = Action::Run;
    ParameterMap params;
    std::u16string message;
};

// Parses the argument vector (args[0], the program path, is ignored) without printing or
// exiting. "--name value" and "--name=value" mean "/name value" (same names, same
// messages); a value is taken verbatim, so one that begins with "/" or "--" stays a value.
// /help, --help and -h ask for the usage, /version and --version for the version text.
ParseResult parseArguments(std::span<const std::u16string> args);

// Parses the argument vector; prints the usage and exits 0, or issues the fatal message
// and exits 1, when the command line asks for it; otherwise returns the parameter map.
ParameterMap parseCommandLine(std::span<const std::u16string> args);

// The value of option `name`, or an empty text when it was not given.
std::u16string optionValue(const ParameterMap& params, std::u16string_view name);

// y|n flag: true exactly when the first character is 'y', 'Y' or '1'.
bool flagValue(std::u16string_view value);

// Integer value: an empty value gives defaultValue. Otherwise decimal conversion as the C
// runtime does for wide text: leading white space (tab, line feed, vertical tab, form
// feed, carriage return, space) is skipped, one optional '+' or '-' is taken, and ASCII
// digits are read up to the first non-digit; no digits give 0. A number beyond the 32-bit
// range is clamped to INT32_MAX or INT32_MIN.
int32_t integerValue(std::u16string_view value, int32_t defaultValue);

// Console output: UTF-16 text as UTF-8.
std::string consoleText(std::u16string_view text);

// Writes bytes to standard output and flushes it.
void writeStdout(std::string_view bytes);

} // namespace vksign
