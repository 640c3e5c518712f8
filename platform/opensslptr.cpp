#include "platform/opensslptr.h"

#include <openssl/err.h>

#include "base/ex.h"

namespace platform {

std::string takeOpensslErrors() {
    std::string text;
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = 0;
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text;
}

void clearOpensslErrors() {
    ERR_clear_error();
}

void checkOpensslAt(const char* file, int line, bool ok, const char* what) {
    if (ok)
        return;
    std::string errors = takeOpensslErrors();
    std::string message = std::string(what) + " failed";
    if (!errors.empty())
        message += ": " + errors;
    throw pdflib::Ex(file, line, std::move(message));
}

} // namespace platform
