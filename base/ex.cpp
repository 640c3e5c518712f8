/*
 * Builds the library exception's stored text from its source location and message, and provides
 * the printf-style factory used by VK_THROWF.
 */
#include "base/ex.h"

#include <cstdarg>

#include "base/format.h"

namespace pdflib {

std::string sourceBaseName(const std::string& path) {
    const auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

Ex::Ex(const char* file, int line, std::string message, ExKind kind, std::string subject)
    : m_file(file ? file : ""), m_line(line), m_message(std::move(message)), m_kind(kind),
      m_subject(std::move(subject)) {
    m_text = "[" + sourceBaseName(m_file) + ":" + std::to_string(m_line) + "] " + m_message;
    if (m_message.empty() || m_message.back() != '\n')
        m_text += '\n';
}

Ex Ex::format(const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string message = formatTextV(fmt, args);
    va_end(args);
    return Ex(file, line, std::move(message));
}

} // namespace pdflib
