// Secrets (passwords, passphrases, PINs, unencrypted key bytes) are overwritten before their
// memory is released: the one set of helpers for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pdflib {

// Zeros `size` bytes at `data` in a way the compiler keeps.
inline void wipeBytes(void* data, size_t size) noexcept {
    volatile auto* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// Overwrites every byte the container holds, up to its capacity (a secret that was shortened
// leaves its tail there), and empties it.
template <class Container>
void wipeContainer(Container& secret) noexcept {
    secret.resize(secret.capacity()); // never reallocates
    wipeBytes(secret.data(), secret.size() * sizeof(typename Container::value_type));
    secret.clear();
}

inline void wipeSecret(std::string& secret) noexcept {
    wipeContainer(secret);
}
inline void wipeSecret(std::u16string& secret) noexcept {
    wipeContainer(secret);
}
inline void wipeSecret(std::vector<uint8_t>& secret) noexcept {
    wipeContainer(secret);
}

// Appends one character to a secret being read; when the secret must grow, its old buffer is
// wiped, so no copy of a part of it is left behind in freed memory.
inline void appendSecretChar(std::string& secret, char c) {
    if (secret.size() == secret.capacity()) {
        std::string larger;
        larger.reserve(secret.capacity() * 2 + 64);
        larger.append(secret);
        wipeSecret(secret);
        secret.swap(larger);
    }
    secret.push_back(c);
}

// Holds a secret text and wipes it when it goes out of scope.
class WipedString {
public:
    explicit WipedString(std::string text) : m_text(std::move(text)) {}
    ~WipedString() { wipeSecret(m_text); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& get() const { return m_text; }

private:
    std::string m_text;
};

} // namespace pdflib
