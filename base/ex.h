// The library's exception: the raising source file and line, a message, and a kind for the
// callers that act on what went wrong (most errors are General: they are only reported).
#pragma once

#include <exception>
#include <string>

namespace pdflib {

enum class ExKind {
    General,
    // "]" with no array open in object syntax (a reader may drop the bracket and go on).
    StrayArrayEnd,
    // The encryption dictionary lacks, or has unusable, entries every standard handler has.
    DamagedEncryption,
    // The standard security handler with a key length, version or revision not read here.
    UnsupportedEncryption,
    // A security handler other than the standard one (subject(): its /Filter name, when
    // known).
    OtherSecurityHandler,
};

class Ex : public std::exception {
public:
    Ex(const char* file, int line, std::string message, ExKind kind = ExKind::General,
       std::string subject = {});

    // printf-style construction; the format is always ours, never user data.
    [[gnu::format(printf, 3, 4)]] static Ex format(const char* file, int line, const char* fmt,
                                                   ...);

    const std::string& file() const { return m_file; }
    int line() const { return m_line; }
    const std::string& message() const { return m_message; }
    ExKind kind() const { return m_kind; }
    // What the error is about, for a caller that shows it apart from the message; may be
    // empty.
    const std::string& subject() const { return m_subject; }

    // "[base name:line] message", with a line feed unless the message ends with one.
    const std::string& text() const { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_file;
    int m_line;
    std::string m_message;
    ExKind m_kind;
    std::string m_subject;
    std::string m_text;
};

// Base name of a source path: the part after the last slash or backslash.
std::string sourceBaseName(const std::string& path);

} // namespace pdflib

// Raise an Ex naming this source file and line. VK_THROW takes a finished message;
// VK_THROWF formats one printf-style (the format must be a literal of ours); VK_THROW_KIND
// also gives the kind (an ExKind enumerator's name).
#define VK_THROW(message) throw ::pdflib::Ex(__FILE__, __LINE__, (message))
#define VK_THROW_KIND(kind, message)                                                               \
    throw ::pdflib::Ex(__FILE__, __LINE__, (message), ::pdflib::ExKind::kind)
#define VK_THROWF(...) throw ::pdflib::Ex::format(__FILE__, __LINE__, __VA_ARGS__)
