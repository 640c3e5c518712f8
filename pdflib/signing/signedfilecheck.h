// The check a signed file passes before it may replace the document: read back from the file
// system (not from the buffer it was written from), it must hold what the program promises.
// - /ByteRange is [0 a b c] with a and b the ends of the /Contents hole ("<" to one past ">")
//   and b + c the end of the signed revision, so every byte of it but the hole is signed;
// - the digest of the two ranges equals the message digest in the CMS of the hole;
// - the CMS signature verifies with the signing certificate's public key (which also catches
//   a key or token that returned a wrong signature);
// - when the signature was appended, the file begins with the original file unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdflib/crypto/hasher.h"

namespace pdflib {

// The digest of a written file's signed bytes (and the comparison of its beginning with the
// original file), read back from the file.
struct SignedBytesDigest {
    DigestAlgorithm digest = DigestAlgorithm::Sha256;
    std::vector<uint8_t> value;
    std::string problem; // what did not hold, when something did not
};

struct SignedFileLayout {
    int64_t fileSize = 0;    // the whole written file
    int64_t byteRangeAt = 0; // the "[" of the /ByteRange array
    int64_t holeStart = 0;   // the "<" of /Contents
    int64_t holeEnd = 0;     // one past its ">"
    int64_t signedEnd = 0;   // end of the signed revision (later updates may follow it)
    // The file the signature was appended to (its first originalSize bytes must begin the
    // written file); empty for a document written anew.
    std::string originalPath;
    int64_t originalSize = 0;
    // The signing certificate, for a CMS signature made here; empty for other signatures
    // (a raw signature, one made outside this library), whose digest and signature are then
    // not checked.
    std::span<const uint8_t> certificateDer;
    // Taken as soon as every signed byte was in the file, beside the signing's own digest of
    // them (digestSignedBytes): after that, only the hole is written there again. Without it,
    // or for another digest algorithm than the signature's, the check reads them itself.
    std::optional<SignedBytesDigest> signedBytes;
};

// Reads the signed ranges of layout (all but the hole, up to signedEnd) back through fd and
// digests them, comparing the original file with their beginning on the way.
SignedBytesDigest digestSignedBytes(int fd, const SignedFileLayout& layout, DigestAlgorithm digest);

// Reads the written file through fd and checks it against layout. Empty when everything
// holds, else what does not.
std::string checkSignedFile(int fd, const SignedFileLayout& layout);

} // namespace pdflib
