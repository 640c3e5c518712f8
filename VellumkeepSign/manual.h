// The manual page and the bash completion of VellumkeepSign. Both are made at build time
// from the option table (every option, in table order) and from the README's option and
// failure tables (what each option and each failure message means), so the usage text, the
// README and the manual page cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vksign {

// One row of a Markdown table, its cells with the outer blanks removed.
using MarkdownRow = std::vector<std::string>;

// The body rows (not the header, not the |---| line) of the first table after the line
// that starts with heading (a "## …" line or any other text); empty when there is none.
std::vector<MarkdownRow> markdownTable(std::string_view markdown, std::string_view heading);

// UTF-8 Markdown text (`code`, **bold**, [text](address)) as text in the man macro language:
// code in bold with real minus signs, every character outside ASCII as a \[uXXXX] escape,
// backslashes escaped, and a line that would begin with a control character guarded.
std::string roffText(std::string_view markdown);

// The whole manual page VellumkeepSign.1 (man macros), given the README's text.
std::string manualPage(std::string_view readme);

// The bash completion script for VellumkeepSign: the option names in both spellings, and
// the values of the options whose values are keywords.
std::string bashCompletion();

} // namespace vksign
