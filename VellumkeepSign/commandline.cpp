/*
 * Holds the option table and turns the argument vector into a parameter map. parseArguments reads
 * names written /name, --name or --name=value and checks each against the table. It then checks
 * the required options and returns an action instead of printing. parseCommandLine acts on that
 * action: it prints the usage or version and exits 0, exits 1 through fatalMessage, or returns the
 * map. The other helpers read option values as flags or integers and write UTF-8 text to standard
 * output, flushing after each write.
 */
#include "VellumkeepSign/commandline.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <openssl/crypto.h>

#include "platform/text.h"

namespace vksign {

namespace {

OptionTable buildOptionTable() {
    // In declaration order; the map sorts them.
    const OptionSpec entries[] = {
        {u"f", true, u"PDF filename"},
        {u"sha1", true,
         u"SHA1 thumbprint identifying this certificate.  Use VellumkeepCerts /list to find."},
        {u"reason", false, u"Reason for signing."},
        {u"location", false, u"Location"},
        {u"page", false, u"The page number to put the signature on."},
        {u"image-file", false, u"The image file. Can be JPEG, BMP, GIF, PNG."},
        {u"show-cert-name", false, u"Text appearance - show certficate name, y|n"},
        {u"show-dist-name", false, u"Text appearance - show certficate distinguished name, y|n"},
        {u"show-location", false, u"Text appearance - show location,  y|n"},
        {u"show-reason", false, u"Text appearance - show reason, y|n"},
        {u"show-date-time", false, u"Text appearance - show date time, y|n"},
        {u"show-date", false, u"Text appearance - show date, y|n"},
        {u"show-time", false, u"Text appearance - show time, y|n"},
        {u"text", false,
         u"Text appearance - your own text in place of the detail lines; {name} {dn} {reason} "
         u"{location} {date} {time} {datetime} are filled in, \\n starts a new line."},
        {u"font", false,
         u"Text appearance - TrueType or OpenType (TrueType outlines) font file to use instead "
         u"of Arial."},
        {u"position", false,
         u"Valid values are: topleft, topright, bottomleft, bottomright, center, centerleft, "
         u"centerright, centertop, centerbottom."},
        {u"x", false, u"Horizontal position in points.  If 'position' is set, works as an offset."},
        {u"y", false, u"Vertical position in points.  If 'position' is set, works as an offset."},
        {u"width", false, u"Width in points."},
        {u"height", false, u"Height in points."},
        {u"timestamp-url", false, u"URL of a RFC 3161 compliant timestamping server."},
        {u"certified-permission", false,
         u"0 - not certified (default), 1 - changes not allowed, 2 - changes to forms allowed, "
         u"3, - changes to annotations  allowed."},
        {u"pass", false, u"Private key password"},
        {u"pass-from", false,
         u"Read the private key password (or token PIN) from env:NAME, file:PATH, fd:N or "
         u"stdin, keeping it out of the process list."},
        {u"document-password", false,
         u"Password (user or owner) that opens an encrypted document; it is then signed as an "
         u"incremental update that keeps its encryption."},
        {u"document-password-from", false,
         u"Read the document password from env:NAME, file:PATH, fd:N or stdin."},
        {u"embed-revocation", false,
         u"Embed the revocation status (OCSP, CRL) of the certificate chain, y|n (default y); n "
         u"signs without it, e.g. when the certificate's revocation servers cannot be reached."},
        {u"incremental", false,
         u"Append the signature as an incremental update, keeping the original bytes, y|n"},
        {u"pades", false,
         u"PAdES baseline signature: y - B-B (B-T with timestamp-url), lt - B-LT (validation "
         u"data of the signer and the timestamp authority in the document), lta - B-LTA (B-LT, "
         u"then a document timestamp), extend - renew a signed document: validation data of "
         u"every signature and a new document timestamp, no new signature (no sha1 needed), "
         u"n - no (default)"},
        {u"batch", false,
         u"Sign every PDF named in this list file (one path a line, - for standard input; "
         u"empty lines and lines starting with # are skipped) instead of /f."},
        {u"jobs", false,
         u"With batch: documents signed at once (default: the number of processors)."},
        {u"verify", false,
         u"Check every signature of this PDF file and what changed after it; changes nothing "
         u"(no f or sha1 needed). Exit code 0 when all are valid, 1 otherwise, 2 when the file "
         u"cannot be read."},
        {u"offline", false,
         u"With verify: y - use only the revocation data in the file, fetch nothing, y|n"},
        {u"verify-format", false, u"With verify: text (default) or json"},
        {u"help", false, u"Help"},
        {u"version", false, u"Version"},
    };
    OptionTable table;
    // emplace leaves an existing key untouched, so a name listed twice would keep its first entry.
    for (const auto& entry : entries)
        table.emplace(entry.name, entry);
    return table;
}

// Built during static initialisation, before main() runs.
const OptionTable g_optionTable = buildOptionTable();

// Tab (9) through carriage return (13) takes in line feed, vertical tab and form feed, the white
// space integerValue skips.
bool isWideSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

} // namespace

const OptionTable& optionTable() {
    return g_optionTable;
}

bool takesNoValue(std::u16string_view name) {
    return name == u"help" || name == u"version";
}

std::string consoleText(std::u16string_view text) {
    return platform::utf16ToUtf8(text);
}

// The flush runs on every call, empty text included, so each line shows at once even when standard
// output is a pipe.
void writeStdout(std::string_view bytes) {
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

std::string usageText() {
    std::u16string text = u"USAGE:\nVellumkeepSign /f filename.pdf /sha1 thumbprint\n"
                          u"Every option may also be written --name value or --name=value "
                          u"(-h for help).\n"
                          u"parameters: \n";
    // Entries come in the map's order, sorted by the names' code units, not in the order
    // buildOptionTable lists them.
    for (const auto& [name, spec] : optionTable()) {
        // The name right-aligned in a field of 22 characters.
        if (name.size() < 22)
            text.append(22 - name.size(), u' ');
        text += name;
        text += u"  - ";
        text += spec.description;
        text += spec.required ? u", required.\n" : u"\n";
    }
    text += u"e.g.\nVellumkeepSign /f file.pdf /sha1 aabbccddeeff00112233445566114455\n"
            u"VellumkeepSign /f file.pdf /sha1 aabbccddeeff00112233445566114455 /image-file "
            u"sig.jpg /show-date-time y /position bottomright /width 200 /height 100\n"
            u"VellumkeepSign /f file.pdf /sha1 aabbccddeeff00112233445566114455 /width 220 "
            u"/height 60 /text \"Digitally signed by {name}\\nDate: {datetime}\"\n";
    return consoleText(text);
}

std::string versionText() {
    return std::string("VellumkeepSign ") + VK_VERSION + "\n" + OpenSSL_version(OPENSSL_VERSION) +
           "\n";
}

void printUsage() {
    writeStdout(usageText());
}

void fatalMessage(std::u16string_view text) {
    writeStdout(consoleText(text) + "\n");
    std::exit(1);
}

ParseResult parseArguments(std::span<const std::u16string> args) {
    ParseResult result;
    // Both lambdas clear params so that a Usage, Version or Fatal result carries none of the
    // options already read; each returns a copy of result.
    const auto fatal = [&result](std::u16string message) {
        result.action = ParseResult::Action::Fatal;
        result.message = std::move(message);
        result.params.clear();
        return result;
    };
    const auto finish = [&result](ParseResult::Action action) {
        result.action = action;
        result.params.clear();
        return result;
    };
    // Index 0 is the program path.
    size_t i = 1;
    while (i < args.size()) {
        const std::u16string& arg = args[i];
        // The name, and the value written into the same argument (--name=value).
        std::u16string name;
        std::optional<std::u16string> inlineValue;
        // A lone "/" gives an empty name, which is not in the table and so is reported as unknown.
        if (!arg.empty() && arg.front() == u'/') {
            name = arg.substr(1);
        } else if (arg.size() > 2 && arg.starts_with(u"--")) {
            name = arg.substr(2);
            // Only the first '=' splits: "--text=a=b" gives name "text" and value "a=b", and
            // "--pass=" gives an empty value.
            if (const size_t equals = name.find(u'='); equals != std::u16string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
        } else if (arg == u"-h") {
            return finish(ParseResult::Action::Usage);
        } else {
            ++i; // not a name: skipped silently
            continue;
        }
        // help and version are checked before the table lookup and before any value is taken, so
        // they end parsing wherever they stand.
        if (name == u"help")
            return finish(ParseResult::Action::Usage);
        if (name == u"version")
            return finish(ParseResult::Action::Version);
        // The message already ends in a line feed, and fatalMessage adds another.
        if (!optionTable().contains(name))
            return fatal(u"unknown paramater: " + name + u"\n");
        if (inlineValue) {
            // A repeated option overwrites the earlier one: the last value given wins.
            result.params[name] = std::move(*inlineValue);
            i += 1;
            continue;
        }
        if (i + 1 >= args.size())
            return fatal(u"no value for last parameter");
        // The next argument is taken whatever it looks like, so "/reason /page" sets reason to
        // "/page".
        result.params[name] = args[i + 1];
        i += 2;
    }
    // With no option at all (no arguments, or only skipped ones) the usage is shown instead of
    // failing on required options.
    if (result.params.empty()) {
        result.action = ParseResult::Action::Usage;
        return result;
    }
    // A renewal adds no signature: it needs no certificate.
    const auto pades = result.params.find(u"pades");
    std::u16string level = pades == result.params.end() ? u"" : pades->second;
    // Only ASCII letters are lowered, so "EXTEND" and "Extend" both count as a renewal.
    for (char16_t& c : level)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    // Checking signatures needs neither a file to sign nor a certificate.
    const bool verify = result.params.contains(u"verify");
    for (const auto& [name, spec] : optionTable()) {
        // With verify every required option is passed over; with pades extend only sha1 is.
        if ((name == u"sha1" && level == u"extend") || verify)
            continue;
        // A batch names its documents in its list.
        if (name == u"f" && result.params.contains(u"batch"))
            continue;
        // Required options are checked in name order, so when both f and sha1 are missing the
        // message names f.
        if (spec.required && !result.params.contains(name))
            return fatal(u"required parameter /" + name + u" '" + spec.description +
                         u"' not present");
    }
    return result;
}

ParameterMap parseCommandLine(std::span<const std::u16string> args) {
    ParseResult result = parseArguments(args);
    // fatalMessage does not return, so the Fatal case never falls through to Run.
    switch (result.action) {
    case ParseResult::Action::Usage:
        printUsage();
        std::exit(0);
    case ParseResult::Action::Version:
        writeStdout(versionText());
        std::exit(0);
    case ParseResult::Action::Fatal:
        fatalMessage(result.message);
    case ParseResult::Action::Run:
        break;
    }
    return std::move(result.params);
}

std::u16string optionValue(const ParameterMap& params, std::u16string_view name) {
    // The map uses the default comparator, which has no lookup by string view, so a std::u16string
    // key is built for find.
    const auto it = params.find(std::u16string(name));
    return it == params.end() ? std::u16string() : it->second;
}

bool flagValue(std::u16string_view value) {
    // Only the first character counts: "yes", "Y" and "1" give true; "n", "0" and "true" give
    // false.
    return !value.empty() && (value[0] == u'y' || value[0] == u'Y' || value[0] == u'1');
}

int32_t integerValue(std::u16string_view value, int32_t defaultValue) {
    if (value.empty())
        return defaultValue;
    size_t i = 0;
    while (i < value.size() && isWideSpace(value[i]))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
        negative = value[i] == u'-';
        ++i;
    }
    // Past the 32-bit range the result is clamped, as the runtime's conversion does.
    const uint64_t limit = negative ? uint64_t{INT32_MAX} + 1 : uint64_t{INT32_MAX};
    uint64_t magnitude = 0;
    // Reading stops at the first non-digit: " 12abc" gives 12, and "abc" or a lone "-" gives 0.
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(value[i] - u'0');
        // The check runs after every digit, so magnitude stays below ten times the limit and the
        // 64-bit value cannot overflow however many digits follow.
        if (magnitude > limit)
            return negative ? INT32_MIN : INT32_MAX;
    }
    // The negation is done in 64 bits, so a magnitude of 2147483648 is still representable before
    // the cast yields INT32_MIN.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
}

} // namespace vksign
