// Looking into a signed PDF from the outside: its /ByteRange, the CMS in its /Contents, and
// what the independent validators say about it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"

namespace vktest {

struct SignedParts {
    bool found = false;
    long long range[4] = {0, 0, 0, 0}; // the last /ByteRange of the file
    std::vector<uint8_t> cms;          // the DER in the hole, without its zero padding
};

// Reads the last /ByteRange and the hex text between its two ranges.
SignedParts signedParts(const std::string& file);

// Whether OpenSSL verifies the CMS of the file's signature (the one signedParts finds) over
// its two signed ranges, with rootPem as the trust anchor; `why` receives OpenSSL's words.
// Scratch files go into dir.
bool cmsVerifies(const std::string& file, const std::string& rootPem, const std::string& dir,
                 std::string& why);

// A fresh NSS database in dir that trusts rootPem for signing (pdfsig -nssdir sql:dir).
void makeNssDb(const std::string& dir, const std::string& rootPem, bool selfSigned = false);

} // namespace vktest
