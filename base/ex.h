// The library's exception: the raising source file and line, and a message.
#pragma once

#include <exception>
#include <string>

namespace pdflib {

class Ex : public std::exception {
public:
    Ex(const char* file, int line, std::string message);

    // printf-style construction; the format is always ours, never user data.
    [[gnu::format(printf, 3, 4)]] static Ex format(const char* file, int line, const char* fmt,
                                                   ...);

    const std::string& file() const { return m_file; }
    int line() const { return m_line; }
    const std::string& message() const { return m_message; }

    // "[base name:line] message", with a line feed unless the message ends with one.
    const std::string& text() const { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_file;
    int m_line;
    std::string m_message;
    std::string m_text;
};

// Base name of a source path: the part after the last slash or backslash.
std::string sourceBaseName(const std::string& path);

} // namespace pdflib

// Raise an Ex naming this source file and line. VK_THROW takes a finished message;
// VK_THROWF formats one printf-style (the format must be a literal of ours).
#define VK_THROW(message) throw ::pdflib::Ex(__FILE__, __LINE__, (message))
#define VK_THROWF(...) throw ::pdflib::Ex::format(__FILE__, __LINE__, __VA_ARGS__)
