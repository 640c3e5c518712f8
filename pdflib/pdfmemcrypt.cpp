// The reader's side of the security handler: where the decryptor is created for a document
// whose trailer has /Encrypt, and where it is told which object it works on.
#include "pdflib/ex.h"
#include "pdflib/pdfmem.h"
#include "pdflib/streamdict.h"
#include "pdflib/tokparser.h"

namespace pdflib {

// Creates `decryptor` from the trailer's /Encrypt (encryptObjNum, or the direct dictionary
// m_encryptDict) and the first /ID string (fileId1), authenticates with the empty user
// password and attaches it to the parser so strings are decrypted while parsing. Returns
// false when the empty password is not accepted (the document then needs a password).
bool PdfMem::openSecurityHandler() {
    VK_THROW("encrypted documents are not supported by this build");
}

// The object whose strings and streams are processed next.
void PdfMem::setCryptObject(int n) {
    (void)n;
}

// Decrypts the raw data of a stream just loaded from the file (not cross-reference streams,
// nor metadata streams when the handler leaves metadata in clear), and updates /Length
// when the length changes.
void PdfMem::decryptStreamData(StreamDict& stream) {
    (void)stream;
}

// Strings are decrypted while parsing objects from the file, but not inside object streams
// (the stream as a whole was decrypted).
void PdfMem::attachStringDecryptor(bool on) {
    (void)on;
}

} // namespace pdflib
