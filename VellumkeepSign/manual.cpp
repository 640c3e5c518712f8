/*
 * Turns the program's option table and two tables of the README into a man page and a bash
 * completion script. markdownTable finds the body rows under a heading, tableCells splits each row
 * at its unescaped bars, and roffText turns each cell's Markdown into man macro text. manualPage
 * walks the option table in order and writes one tagged paragraph per option, built from the
 * option's usage description, the README row that names it and its value hint's placeholder; it
 * then appends the failure table. bashCompletion groups the options that take values into case
 * branches by their hints and ends with name completion in both spellings.
 */
#include "VellumkeepSign/manual.h"

#include <cstdint>
#include <cstdio>

#include "VellumkeepSign/commandline.h"

namespace vksign {

namespace {

// What an option's value looks like: the word shown for it in the manual page, and what the
// completion offers for it (keywords, file names, or nothing for free text). Options not
// listed here (new ones) show "value" and complete to file names.
struct ValueHint {
    // Compared exactly with the option name as the table spells it, without slash or dashes.
    const char* name;
    // Shown in italics after the option tag, passed through roffName so that its dashes stay minus
    // signs.
    const char* placeholder;
    const char* words; // nullptr: file names; "": free text
};

// Entries with the same words text share one completion branch, because bashCompletion compares
// the word lists by content. For example, the seven show options, embed-revocation and incremental
// all fall into one "y n" case.
constexpr ValueHint kValueHints[] = {
    {"f", "file.pdf", nullptr},
    {"sha1", "thumbprint", ""},
    {"reason", "text", ""},
    {"location", "text", ""},
    {"page", "number", ""},
    {"image-file", "image", nullptr},
    {"show-cert-name", "y|n", "y n"},
    {"show-dist-name", "y|n", "y n"},
    {"show-location", "y|n", "y n"},
    {"show-reason", "y|n", "y n"},
    {"show-date-time", "y|n", "y n"},
    {"show-date", "y|n", "y n"},
    {"show-time", "y|n", "y n"},
    {"position", "place",
     "topleft topright bottomleft bottomright center centerleft centerright centertop "
     "centerbottom"},
    {"x", "points", ""},
    {"y", "points", ""},
    {"width", "points", ""},
    {"height", "points", ""},
    {"timestamp-url", "url", ""},
    {"certified-permission", "0|1|2|3", "0 1 2 3"},
    {"pass", "password", ""},
    {"embed-revocation", "y|n", "y n"},
    {"incremental", "y|n", "y n"},
    {"pades", "y|lt|lta|extend|n", "y lt lta extend n"},
    {"batch", "list", nullptr},
    {"jobs", "number", ""},
};

// A linear scan that returns the first entry whose name matches. Callers read only placeholder and
// words, so the fallback's name field is never used.
ValueHint valueHint(const std::string& name) {
    for (const auto& hint : kValueHints)
        if (name == hint.name)
            return hint;
    return {"value", "value", nullptr};
}

// The option names in table order, UTF-8.
std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    // consoleText turns each table name into UTF-8; the completion offers the names in this order.
    for (const auto& [name, spec] : optionTable())
        names.push_back(consoleText(name));
    return names;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a prefix longer than the text compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// Carriage returns are dropped only at the end, so a README with CRLF line endings reads like one
// with LF.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The cells of one table line: split at every '|' that is not escaped; "\|" is a '|'.
MarkdownRow tableCells(std::string_view line) {
    line = trimmed(line);
    // Dropping one outer bar at each end keeps the split from giving an empty first cell and an
    // empty last cell.
    if (startsWith(line, "|"))
        line.remove_prefix(1);
    // A closing bar with a backslash before it is an escaped bar in the last cell and stays. For
    // example, "| x | a \|" gives the cells "x" and "a |".
    if (!line.empty() && line.back() == '|' && !(line.size() > 1 && line[line.size() - 2] == '\\'))
        line.remove_suffix(1);
    MarkdownRow cells;
    std::string cell;
    for (size_t i = 0; i < line.size(); ++i) {
        // Only a backslash before a bar is an escape; any other backslash stays in the cell, and
        // roffText later writes it as \e.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.emplace_back(trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    // The text after the last bar is always a cell, so even an empty line gives one cell.
    cells.emplace_back(trimmed(cell));
    return cells;
}

// The separator line is one whose cells are all non-empty and made only of dashes, colons and
// blanks. Any empty cell makes the line a body row.
bool isDelimiterRow(const MarkdownRow& cells) {
    for (const auto& cell : cells)
        if (cell.empty() || cell.find_first_not_of("-: ") != std::string::npos)
            return false;
    return true;
}

// A name in bold for a manual page: minus signs that stay minus signs when copied.
std::string roffName(std::string_view name) {
    // For example, show-date becomes show\-date.
    std::string out;
    for (const char c : name)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The README row (cells) of option `name` in the option table, or nothing.
const MarkdownRow* optionRow(const std::vector<MarkdownRow>& rows, const std::string& name) {
    // The key has the slash and both backticks, e.g. `/show-date`; the closing backtick keeps
    // /show-date from matching the row of /show-date-time. Only the first cell is searched, and
    // the first matching row wins.
    const std::string key = "`/" + name + "`";
    for (const auto& row : rows)
        if (!row.empty() && row[0].find(key) != std::string::npos)
            return &row;
    return nullptr;
}

// A table cell as a sentence: first letter in capitals (a cell that begins with code stays
// as it is), a full stop at the end.
std::string sentence(std::string text) {
    // Only an ASCII lowercase first byte is raised. A backtick, digit or UTF-8 byte stays, so "the
    // page" becomes "The page." and "`/f` file" only gains a full stop.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    // An empty cell stays empty rather than becoming a lone full stop.
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

std::string hex(uint32_t value) {
    char text[16];
    // %04X pads to at least four hex digits, which is the form of groff's \[uXXXX] escape. For
    // example, code point 0xE9 gives "00E9"; the buffer fits any 32-bit value.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// The manual text in front of the option list, in the man macro language.
constexpr const char* kHead = R"(.TH VELLUMKEEPSIGN 1 "" "Vellumkeep @VERSION@" "User Commands"
.SH NAME
VellumkeepSign \- add a digital signature to a PDF file
.SH SYNOPSIS
.B VellumkeepSign
.B /f
.I file.pdf
.B /sha1
.I thumbprint
.RI [ option " " value ]...
.br
.B VellumkeepSign
.BI \-\-f " file.pdf"
.BI \-\-sha1 " thumbprint"
[\fB\-\-\fIoption\fR[\fB=\fR]\fIvalue\fR]...
.br
.B VellumkeepSign
.BR /help " | " \-\-help " | " \-h " | " /version " | " \-\-version
.SH DESCRIPTION
.B VellumkeepSign
adds one digital signature to an existing PDF file and writes the signed document back over
it. The signing certificate is named by its SHA\-1 thumbprint and taken from the user's
certificate store (see
.BR VellumkeepCerts (1))
or from a smart card, USB token or HSM through PKCS#11.
It prints \fBSuccess\fR and exits 0, or prints one message and exits 1; on failure the
document is left exactly as it was.
.PP
The signature is invisible unless both \fB/width\fR and \fB/height\fR are given; then a box
of that size shows the chosen text lines and an optional image. Documents that already carry
a signature get the new one as an incremental update, so earlier signatures stay valid.
.PP
Run without arguments for the list of options. Arguments are UTF\-8; messages go to standard
output in UTF\-8.
.SH OPTIONS
Every option is a name and a value. The name is written with a leading slash
(\fB/page 2\fR) or in the GNU manner (\fB\-\-page 2\fR or \fB\-\-page=2\fR); both spellings
may be mixed on one command line. A value is taken as it is, even when it begins with
\fB/\fR or \fB\-\-\fR. A name given twice keeps the later value. Names are case\-sensitive.
)";

// Follows the option list and ends with the heading of the failure list, whose entries manualPage
// appends from the README before kSeeAlso.
constexpr const char* kTail = R"(.SH ENVIRONMENT
.TP
.B VELLUMKEEP_HOME
The folder of the settings file and the certificate store; default
\fI${XDG_CONFIG_HOME:\-$HOME/.config}/vellumkeep\fR.
.TP
.B VELLUMKEEP_DEBUG
When set (to anything), diagnostics go to standard error, one line each with a
\fBdebug:\fR prefix. Standard output carries only the program's messages.
.TP
.B VELLUMKEEP_PKCS11_MODULE
Path of the PKCS#11 module for certificates on tokens; it wins over the setting
\fBpkcs11Module\fR. Default: p11\-kit's proxy module, which loads every module registered on
the system.
.TP
.BR SSL_CERT_FILE ", " SSL_CERT_DIR
The system's trusted roots (a bundle file and a hashed folder), as OpenSSL's defaults;
roots in the store's \fIRoot\fR folder are trusted besides them.
.TP
.BR http_proxy ", " https_proxy ", " no_proxy
Proxies for timestamp, OCSP and CRL requests.
.SH FILES
.TP
.I $VELLUMKEEP_HOME/registry
The settings file: an INI section \fB[Software\eVellumkeep]\fR with \fIname\fR=\fIvalue\fR
lines: \fBhashAlgo\fR (\fBsha256\fR, the default, or \fBsha1\fR), \fBpkcs11Module\fR,
\fBssp\fR, and \fBcertSizeCache\fR, which the program writes itself.
.TP
.I $VELLUMKEEP_HOME/store/My/
Your certificates (\fI.crt\fR, \fI.cer\fR, \fI.pem\fR, \fI.der\fR) and their private keys
(\fI.key\fR, \fI.pem\fR), matched by public key. Keep it mode 0700.
.TP
.I $VELLUMKEEP_HOME/store/CA/
Intermediate certificates.
.TP
.I $VELLUMKEEP_HOME/store/Root/
Roots you trust, besides the system's.
.SH EXIT STATUS
.TP
.B 0
The document was signed (\fBSuccess\fR), or the usage or version text was asked for (or
nothing was given to do).
.TP
.B 1
Any failure: a wrong command line or a failed signing. One message on standard output says
which; the document is left as it was.
.SH EXAMPLES
Sign with the certificate whose thumbprint \fBVellumkeepCerts /list\fR shows:
.PP
.RS
.EX
VellumkeepSign /f contract.pdf /sha1 3f2a0c1d5e6b7a8f9e0d1c2b3a4f5e6d7c8b9a0f
.EE
.RE
.PP
The same in GNU spelling, with the key's passphrase, a reason and a timestamp:
.PP
.RS
.EX
VellumkeepSign \-\-f contract.pdf \-\-sha1=3f2a0c1d5e6b7a8f9e0d1c2b3a4f5e6d7c8b9a0f \e
    \-\-pass secret \-\-reason "Approved" \-\-timestamp\-url http://tsa.example/tsr
.EE
.RE
.PP
A visible box in the bottom right corner with an image, the date and the time:
.PP
.RS
.EX
VellumkeepSign /f file.pdf /sha1 3f2a0c1d5e6b7a8f9e0d1c2b3a4f5e6d7c8b9a0f \e
    /image\-file sig.jpg /show\-date\-time y /position bottomright /width 200 /height 100
.EE
.RE
.SH WHEN SIGNING FAILS
Every failure prints one message on standard output and exits 1; the document is left
exactly as it was. The first line is the program's own text (scripts may match it); the
lines after it say what it means here. The message begins with:
)";

constexpr const char* kSeeAlso = R"(.SH SEE ALSO
.BR VellumkeepCerts (1),
.BR pdfsig (1),
.BR openssl (1)
)";

} // namespace

// Scans line by line. Nothing counts until a line starts with heading; after that, the first line
// beginning with '|' is taken as the header and skipped, later bar lines become rows, and the
// first other line after the table ends the scan. Blank or prose lines between the heading and the
// table are passed over.
std::vector<MarkdownRow> markdownTable(std::string_view markdown, std::string_view heading) {
    std::vector<MarkdownRow> rows;
    size_t pos = 0;
    bool found = false;
    bool inTable = false;
    while (pos < markdown.size()) {
        size_t end = markdown.find('\n', pos);
        if (end == std::string_view::npos)
            end = markdown.size();
        const std::string_view line = trimmed(markdown.substr(pos, end - pos));
        // On a last line with no newline, end + 1 passes the size, and that ends the loop.
        pos = end + 1;
        if (!found) {
            // Both sides are compared by prefix after trimming, so a longer heading line that
            // begins with the same text also matches. The heading line itself is never part of the
            // table.
            found = startsWith(line, heading);
            continue;
        }
        if (startsWith(line, "|")) {
            if (!inTable) {
                inTable = true; // the header row
                continue;
            }
            MarkdownRow cells = tableCells(line);
            // The separator line is dropped wherever it appears, not only as the second line.
            if (!isDelimiterRow(cells))
                rows.push_back(std::move(cells));
        } else if (inTable) {
            break;
        }
    }
    return rows;
}

// A single pass with two toggles: a backtick switches code and ** switches bold, each writing \fB
// or \fR. Inside code, ** and links are left as they are. Link text goes through a recursive call,
// so Markdown inside it is converted too.
std::string roffText(std::string_view markdown) {
    std::string out;
    bool code = false;
    bool bold = false;
    bool lineStart = true;
    for (size_t i = 0; i < markdown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(markdown[i]);
        // groff reads a '.' or '\'' at the start of an output line as a request; \& in front makes
        // it plain text. The very first character counts as a line start.
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        // Set after the check, so the guard applies to the character that follows a newline.
        lineStart = c == '\n';
        if (c == '`') {
            code = !code;
            // When code ends inside an open **bold**, the font goes back to bold rather than to
            // roman.
            out += code || bold ? "\\fB" : "\\fR";
        } else if (!code && c == '*' && i + 1 < markdown.size() && markdown[i + 1] == '*') {
            // Bold is switched only outside code, and both stars are consumed.
            bold = !bold;
            out += bold ? "\\fB" : "\\fR";
            ++i;
        } else if (!code && c == '[') {
            // [text](address): the text only.
            const size_t close = markdown.find("](", i);
            const size_t paren =
                close == std::string_view::npos ? close : markdown.find(')', close);
            // When no "](" with a later ")" follows, the '[' is copied as it is and the scan goes
            // on with the next character.
            if (paren == std::string_view::npos) {
                out += '[';
                continue;
            }
            // Only the link text is converted, and i jumps to the ')', so the address is dropped;
            // for example, [docs](addr) becomes docs.
            out += roffText(markdown.substr(i + 1, close - i - 1));
            i = paren;
        } else if (c == '\\') {
            // \e is groff's printable backslash, so backslashes from the README are not read as
            // escapes.
            out += "\\e";
        } else if (c == '-' && code) {
            // Outside code, '-' stays a hyphen; inside code it becomes a true minus, so copied
            // option names keep their dashes.
            out += "\\-";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // One UTF-8 sequence as a Unicode escape; a broken one as a question mark.
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            // The lead byte gives the length (0xF0 and up: 4, 0xE0: 3, 0xC0: 2, a stray
            // continuation byte: 0) and its payload bits; each continuation byte then adds six
            // bits. For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, written as
            // \[u00E9].
            uint32_t cp = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
            // A sequence cut short by the end of the text is invalid.
            bool valid = length != 0 && i + static_cast<size_t>(length) <= markdown.size();
            for (int k = 1; valid && k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(markdown[i + k]);
                valid = (next & 0xC0u) == 0x80u;
                cp = (cp << 6) | (next & 0x3Fu);
            }
            if (!valid) {
                // Only the lead byte is replaced. Any continuation bytes after it are then met as
                // leads of length 0 and also become '?'.
                out += '?';
                continue;
            }
            out += "\\[u" + hex(cp) + "]";
            // Skips the continuation bytes; the loop's ++i passes the lead byte.
            i += static_cast<size_t>(length) - 1;
        }
    }
    // Closes a font left open by an unbalanced backtick or ** so that it does not spill into the
    // following text of the page.
    if (code || bold)
        out += "\\fR";
    return out;
}

// Builds the page in this order: kHead with the version filled in, one .TP entry per option in
// optionTable order, kTail, one .TP entry per row of the README's failure table, then kSeeAlso.
std::string manualPage(std::string_view readme) {
    std::string page = kHead;
    const size_t at = page.find("@VERSION@");
    // 9 is the length of "@VERSION@", which kHead holds once, on its .TH line.
    page.replace(at, 9, VK_VERSION);

    // The option rows are read once here and looked up for each option by optionRow.
    const auto optionRows = markdownTable(readme, "Every option, with an example");
    for (const auto& [wideName, spec] : optionTable()) {
        const std::string name = consoleText(wideName);
        const std::string bold = roffName(name);
        page += ".TP\n";
        // The tag: both spellings; \% keeps groff from hyphenating the names.
        if (takesNoValue(wideName)) {
            // Options without a value get only their two spellings as the tag; help also lists -h.
            page += "\\fB\\%/" + bold + "\\fR, \\fB\\%\\-\\-" + bold + "\\fR";
            if (name == "help")
                page += ", \\fB\\-h\\fR";
            page += "\n";
        } else {
            // For page this gives \fB\%/page\fR \fInumber\fR,
            // \fB\%\-\-page\fR[\fB=\fR]\fInumber\fR.
            const std::string value = "\\fI" + roffName(valueHint(name).placeholder) + "\\fR";
            page += "\\fB\\%/" + bold + "\\fR " + value + ", \\fB\\%\\-\\-" + bold +
                    "\\fR[\\fB=\\fR]" + value + "\n";
        }
        // The README's meaning; where its row names several options, the usage text's own
        // line first says which one this is.
        const MarkdownRow* row = optionRow(optionRows, name);
        // The usage text's description of the option, made into a sentence.
        const std::string description = sentence(consoleText(spec.description));
        // A README row needs its name, example and meaning cells, in that order; a shorter row is
        // treated as absent and only the usage description is written.
        if (row != nullptr && row->size() >= 3) {
            // A second "`/" in the first cell, searched from position 1, means the row names more
            // than one option.
            if ((*row)[0].find("`/", 1) != std::string::npos)
                page += roffText(description) + "\n";
            page += roffText(sentence((*row)[2])) + "\n";
            // The example, where it shows this option (a shared row's may show another).
            const std::string& example = (*row)[1];
            const size_t at = example.find("/" + name);
            const size_t after = at == std::string::npos ? at : at + 1 + name.size();
            // The example is shown only when it has /name followed by a blank or a backtick, and
            // is more than the bare option. "`/page 2`" passes; "`/page`" and an example showing
            // only another option do not.
            if (after != std::string::npos && after < example.size() &&
                (example[after] == ' ' || example[after] == '`') && example != "`/" + name + "`")
                page += "For example: " + roffText(example) + ".\n";
        } else {
            page += roffText(description) + "\n";
        }
        // "Required." is added only when the README row does not already say required, so it
        // appears at most once.
        if (spec.required && (row == nullptr || (*row)[2].find("required") == std::string::npos))
            page += "Required.\n";
    }

    page += kTail;
    // Each failure row gives the message, its meaning and what to do; rows with fewer than three
    // cells are skipped.
    for (const auto& row : markdownTable(readme, "## When signing fails")) {
        if (row.size() < 3)
            continue;
        page += ".TP\n" + roffText(row[0]) + "\n" + roffText(sentence(row[1])) + "\n";
        page += "What to do: " + roffText(sentence(row[2])) + "\n";
    }
    page += kSeeAlso;
    return page;
}

// The script first corrects cur and prev for --name=value, where bash splits '=' off as a word of
// its own. A case on prev then offers values for the option just typed and returns. Otherwise a
// case on cur offers option names: the dash spelling when cur starts with '-', the slash spelling
// in every other case.
std::string bashCompletion() {
    std::string script = "# bash completion for VellumkeepSign, made from its option table.\n"
                         "_vellumkeepsign() {\n"
                         "    local cur prev\n"
                         "    cur=${COMP_WORDS[COMP_CWORD]}\n"
                         "    prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
                         "    # --name=value: the '=' is a word of its own for bash.\n"
                         "    if [[ $cur == = ]]; then\n"
                         "        cur=\n"
                         "    elif [[ $prev == = && $COMP_CWORD -gt 1 ]]; then\n"
                         "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
                         "    fi\n"
                         "    case $prev in\n";
    // Values: keywords, free text (nothing offered) or file names.
    std::vector<std::pair<std::string, std::string>> keywordCases; // words, patterns
    // Each string collects the " | "-joined case patterns of one branch.
    std::string freeText;
    std::string files;
    for (const auto& [wideName, spec] : optionTable()) {
        if (takesNoValue(wideName))
            continue;
        const std::string name = consoleText(wideName);
        const std::string pattern = "/" + name + " | --" + name;
        const ValueHint hint = valueHint(name);
        // A null words pointer means file names, an empty string means free text, and any other
        // text is a keyword list, handled by the block below.
        std::string* target = hint.words == nullptr ? &files
                              : *hint.words == 0    ? &freeText
                                                    : nullptr;
        if (target == nullptr) {
            // The first option with a given word list opens a branch, and later options with the
            // same list join its patterns, so branch order follows the table.
            bool merged = false;
            for (auto& [words, patterns] : keywordCases)
                if (words == hint.words) {
                    patterns += " | " + pattern;
                    merged = true;
                }
            if (!merged)
                keywordCases.emplace_back(hint.words, pattern);
            continue;
        }
        *target += (target->empty() ? "" : " | ") + pattern;
    }
    // Keyword branches come first, then free text (an empty COMPREPLY, so nothing is offered),
    // then file names. Each branch returns, so the name completion below does not run.
    for (const auto& [words, patterns] : keywordCases)
        script += "    " + patterns + ")\n        COMPREPLY=($(compgen -W \"" + words +
                  "\" -- \"$cur\"))\n        return\n        ;;\n";
    if (!freeText.empty())
        script += "    " + freeText + ")\n        COMPREPLY=()\n        return\n        ;;\n";
    // compopt -o filenames lets bash mark folders and quote file names; any error from compopt is
    // discarded.
    if (!files.empty())
        script += "    " + files +
                  ")\n        compopt -o filenames 2>/dev/null\n"
                  "        COMPREPLY=($(compgen -f -- \"$cur\"))\n        return\n        ;;\n";
    std::string slashNames;
    std::string dashNames;
    for (const auto& name : optionNames()) {
        slashNames += (slashNames.empty() ? "/" : " /") + name;
        dashNames += (dashNames.empty() ? "--" : " --") + name;
    }
    // -h is a spelling of help that is not in the option table, so it is added by hand to the dash
    // list only.
    dashNames += " -h";
    script += "    esac\n"
              "    case $cur in\n"
              "    -*)\n"
              "        COMPREPLY=($(compgen -W \"" +
              dashNames +
              "\" -- \"$cur\"))\n"
              "        ;;\n"
              "    *)\n"
              "        COMPREPLY=($(compgen -W \"" +
              slashNames +
              "\" -- \"$cur\"))\n"
              "        ;;\n"
              "    esac\n"
              "}\n"
              "complete -F _vellumkeepsign VellumkeepSign\n";
    return script;
}

} // namespace vksign
