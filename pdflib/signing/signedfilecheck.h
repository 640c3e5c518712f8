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
#include <span>
#include <string>

namespace pdflib {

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
};

// Reads the written file through fd and checks it against layout. Empty when everything
// holds, else what does not.
std::string checkSignedFile(int fd, const SignedFileLayout& layout);

} // namespace pdflib
