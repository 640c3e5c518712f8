/*
 * Named string values are kept in an INI-style text file in a per-user folder, with names grouped
 * under bracketed key paths. Reads parse the whole file without any lock and return the last
 * match. Writes and deletes go through modify: it takes an exclusive flock on a separate lock
 * file, reads and parses the file again, lets an edit build the new lines, and replaces the file
 * with mode 0600. Key paths and names are matched without regard to ASCII case. Values are escaped
 * so that they fit on one line. Lines the parser does not recognise are written back unchanged.
 */
#include "platform/registry.h"
#include "platform/filereplace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/trace.h"

namespace platform {

namespace {

constexpr const char* kFileName = "registry";
// The lock lives in its own file because the registry file is replaced on every write.
constexpr const char* kLockName = "registry.lock";

// A file descriptor closed on scope exit.
class Fd {
public:
    // This owns one descriptor. Copying is deleted so that the descriptor is closed only once.
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Only A to Z are folded. Every other byte, including non-ASCII text, must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Only spaces and tabs count as blanks here.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Backslash, CR, LF and NUL become two-character escapes, so a value always fits on one line. For
// example, "a", LF, "b" is stored as a, backslash, n, b.
std::string escapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// This is the reverse of escapeValue. An unknown escape, or a backslash at the very end, is kept
// as written.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            const char e = value[i + 1];
            const char* mapped = e == '\\' ? "\\" : e == 'n' ? "\n" : e == 'r' ? "\r" : nullptr;
            if (mapped) {
                out += *mapped;
                ++i;
                continue;
            }
            if (e == '0') {
                out += '\0';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// One line of the file, split into what the parser recognised.
struct Line {
    // The original line without its line ending. Edits copy it back unchanged.
    std::string text;
    enum Kind { Other, Section, Value } kind = Other;
    std::string section; // for Section: the key path
    std::string name;    // for Value
    std::string value;   // for Value, still escaped
};

// A trailing CR is removed, so CRLF files parse the same as LF files. A final newline does not
// produce an empty last line, and empty content gives no lines.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Sections are tested first, so a trimmed line in brackets is a section even if it contains '='.
// The name is trimmed, but the value is everything after the first '='. For example, "  Pin =
// 12=3" gives the name "Pin" and the value " 12=3", leading space included.
Line classify(std::string text) {
    Line line;
    line.text = std::move(text);
    const std::string_view t = trimBlanks(line.text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        line.kind = Line::Section;
        line.section = trimBlanks(t.substr(1, t.size() - 2));
        return line;
    }
    if (t.empty() || t.front() == ';' || t.front() == '#')
        return line;
    const std::string_view whole = line.text;
    const size_t eq = whole.find('=');
    if (eq == std::string_view::npos)
        return line;
    line.kind = Line::Value;
    line.name = trimBlanks(whole.substr(0, eq));
    line.value = whole.substr(eq + 1);
    return line;
}

// Reads the whole registry file; nothing when it is missing or unreadable.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    // A read interrupted by a signal is retried. Any other read error returns nothing rather than
    // partial content.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

std::vector<Line> parse(const std::string& content) {
    std::vector<Line> lines;
    for (auto& text : splitLines(content))
        lines.push_back(classify(std::move(text)));
    return lines;
}

// Brackets and line breaks are refused, and so are outer blanks, which classify would trim. This
// way the header written for a key path reads back as the same key path.
bool validKeyPath(std::string_view keyPath) {
    return !trimBlanks(keyPath).empty() && trimBlanks(keyPath) == keyPath &&
           keyPath.find_first_of("[]\n\r") == std::string_view::npos;
}

// A name may not contain '=', since the first '=' ends the name. It may not start with ';', '#' or
// '[', which could make classify read the line as a comment or a section.
bool validName(std::string_view name) {
    return !name.empty() && trimBlanks(name) == name &&
           name.find_first_of("=\n\r") == std::string_view::npos && name.front() != ';' &&
           name.front() != '#' && name.front() != '[';
}

// Replaces the registry file with content (private to its user: it may hold a PIN).
bool replaceFile(const std::filesystem::path& home, const std::string& content) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    const auto result =
        writeFileAtomically((home / kFileName).string(), {bytes, content.size()}, 0600);
    if (!result.ok)
        pdflib::traceText("registry: " + result.message);
    return result.ok;
}

// Runs edit on the parsed file under the lock and writes the result back when edit says
// the file changed.
template <typename Edit>
bool modify(Edit&& edit) {
    const std::filesystem::path home = vellumkeepHome();
    if (home.empty())
        return false;
    std::error_code ec;
    // create_directories returns true only when it made the folder, so an existing folder keeps
    // its permissions.
    if (std::filesystem::create_directories(home, ec))
        ::chmod(home.c_str(), S_IRWXU); // a new home folder is private to its user
    if (ec) {
        pdflib::traceText("registry: cannot create " + home.string() + ": " + ec.message());
        return false;
    }
    Fd lock(::open((home / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return false;
    // This blocks until no other process holds the lock. A wait interrupted by a signal is
    // retried.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    // The file is read again under the lock, so a change written by another process in the
    // meantime is kept.
    const auto content = readFile(home / kFileName);
    if (!content && std::filesystem::exists(home / kFileName, ec)) {
        // Present but unreadable: rewriting it would lose the values it holds.
        pdflib::traceText("registry: cannot read " + (home / kFileName).string());
        return false;
    }
    // A missing file counts as empty.
    std::vector<Line> lines = parse(content.value_or(std::string()));
    std::vector<std::string> out;
    // An edit that reports no change writes nothing and still counts as success.
    if (!edit(lines, out))
        return true; // nothing changed
    std::string text;
    for (const auto& l : out) {
        text += l;
        text += '\n';
    }
    return replaceFile(home, text); // the lock goes when `lock` closes
}

} // namespace

// The folder is chosen in this order: VELLUMKEEP_HOME when non-empty; XDG_CONFIG_HOME when it is
// an absolute path; then HOME, or the password entry's home folder, followed by
// .config/vellumkeep. Without any of them the path is empty and nothing is stored.
std::filesystem::path vellumkeepHome() {
    if (const char* home = std::getenv("VELLUMKEEP_HOME"); home && *home)
        return std::filesystem::path(home);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "vellumkeep";
    const char* userHome = std::getenv("HOME");
    if (!userHome || !*userHome) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
            userHome = pw->pw_dir;
    }
    if (!userHome || !*userHome)
        return {};
    return std::filesystem::path(userHome) / ".config" / "vellumkeep";
}

std::filesystem::path registryFilePath() {
    const auto home = vellumkeepHome();
    return home.empty() ? home : home / kFileName;
}

// No lock is taken here. Repeated sections with the same key path all count, and the last matching
// line in the file wins.
std::optional<std::string> registryReadString(std::string_view keyPath, std::string_view name) {
    const auto path = registryFilePath();
    if (path.empty())
        return std::nullopt;
    const auto content = readFile(path);
    if (!content)
        return std::nullopt;
    std::optional<std::string> result;
    bool inKey = false;
    for (const Line& line : parse(*content)) {
        if (line.kind == Line::Section)
            inKey = equalsIgnoreCase(line.section, keyPath);
        else if (inKey && line.kind == Line::Value && equalsIgnoreCase(line.name, name))
            result = unescapeValue(line.value); // a later duplicate wins
    }
    return result;
}

// Names and key paths that would not parse back the same are refused before the file is touched.
bool registryWriteString(std::string_view keyPath, std::string_view name, std::string_view value) {
    if (!validKeyPath(keyPath) || !validName(name))
        return false;
    // This line is used only when the name is new; an existing value keeps the spelling stored in
    // the file.
    const std::string newLine = std::string(name) + "=" + escapeValue(value);
    return modify([&](const std::vector<Line>& lines, std::vector<std::string>& out) {
        bool inKey = false, done = false;
        for (const Line& line : lines) {
            if (line.kind == Line::Section) {
                inKey = equalsIgnoreCase(line.section, keyPath);
            } else if (inKey && line.kind == Line::Value && equalsIgnoreCase(line.name, name)) {
                // The first match is rewritten where it stands. Matches later in the file, in the
                // same or a repeated section, are removed, so exactly one line remains.
                if (!done) // keep the stored spelling of the name
                    out.push_back(line.name + "=" + escapeValue(value));
                done = true;
                continue; // later duplicates are dropped
            }
            out.push_back(line.text);
        }
        if (done)
            return true;
        // A new value goes after the last value line of the key's first section; a new key
        // goes at the end of the file.
        std::optional<size_t> insertAt;
        // This finds the first section with the key path, then moves the insertion point past each
        // value line until the next section starts. For example, with "[A]", "x=1", "; note",
        // "[B]", insertAt is 2, and the new line goes between x=1 and the comment.
        for (size_t i = 0; i < out.size(); ++i) {
            const Line line = classify(out[i]);
            if (line.kind == Line::Section) {
                if (insertAt)
                    break;
                if (equalsIgnoreCase(line.section, keyPath))
                    insertAt = i + 1;
            } else if (insertAt && line.kind == Line::Value) {
                insertAt = i + 1;
            }
        }
        if (insertAt) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insertAt), newLine);
        } else {
            // One blank line separates the new section from the previous text, unless the file is
            // empty or already ends with a blank line.
            if (!out.empty() && !trimBlanks(out.back()).empty())
                out.emplace_back();
            out.push_back("[" + std::string(keyPath) + "]");
            out.push_back(newLine);
        }
        return true;
    });
}

bool registryDeleteValue(std::string_view keyPath, std::string_view name) {
    // This also avoids creating the folder and lock file when there is nothing to remove. modify
    // checks again under the lock.
    if (!registryReadString(keyPath, name))
        return true; // nothing to remove; don't create the home folder for it
    return modify([&](const std::vector<Line>& lines, std::vector<std::string>& out) {
        bool inKey = false, removed = false;
        for (const Line& line : lines) {
            if (line.kind == Line::Section)
                inKey = equalsIgnoreCase(line.section, keyPath);
            else if (inKey && line.kind == Line::Value && equalsIgnoreCase(line.name, name)) {
                removed = true;
                continue;
            }
            out.push_back(line.text);
        }
        // When another process removed the value first, nothing is written.
        return removed;
    });
}

} // namespace platform
