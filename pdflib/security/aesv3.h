// The AES-256 pieces of the standard security handler (revisions 5 and 6): the password hash
// that validates a password and unwraps the file key, raw AES-256 block operations for /UE and
// /Perms, and AES-256-CBC with a leading IV as used for strings and streams (/AESV3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pdflib::aesv3 {

using Key = std::array<uint8_t, 32>;

// The 32-byte hash of a password (UTF-8, at most 127 bytes are used) with an 8-byte salt and,
// for owner checks, the 48-byte /U (empty otherwise). Revision 5 is SHA-256 of the three;
// revision 6 is the iterated SHA-256/384/512 hash of ISO 32000-2.
Key passwordHash(int revision, std::string_view password, std::span<const uint8_t> salt,
                 std::span<const uint8_t> userEntry);

// AES-256-CBC over whole 16-byte blocks in place, no padding; a null iv means all zero bytes.
// Raises Ex when the length is not a multiple of 16 or the cipher fails.
void cbcNoPadding(bool encrypt, const Key& key, const uint8_t* iv, std::span<uint8_t> data);

// AES-256-CBC with PKCS#7 padding: the 16-byte iv followed by the cipher text.
std::vector<uint8_t> encrypt(const Key& key, std::span<const uint8_t, 16> iv,
                             std::span<const uint8_t> plain);

} // namespace pdflib::aesv3
