// Checking a detached CMS signature made by this program against the certificate it was made
// with, independently of the code that built it: the signer is that certificate, the
// signature over the signed attributes verifies with its public key, and the message digest
// attribute is there to be compared with the digest of the signed bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/crypto/hasher.h"

namespace pdflib {

struct CmsSignerFacts {
    DigestAlgorithm digest = DigestAlgorithm::Sha256;
    std::vector<uint8_t> messageDigest;
};

// Parses der (a ContentInfo with SignedData and one signer; trailing bytes are ignored) and
// checks its signer against certificateDer. Raises Ex saying what does not hold.
CmsSignerFacts checkCmsSigner(std::span<const uint8_t> der,
                              std::span<const uint8_t> certificateDer);

} // namespace pdflib
