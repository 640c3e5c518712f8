// Secrets (passwords, passphrases, PINs) are overwritten before their memory is released.
#pragma once

#include <string>

namespace pdflib {

// Overwrites the bytes of secret (in a way the compiler keeps) and empties it.
inline void wipeSecret(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    secret.clear();
}

} // namespace pdflib
