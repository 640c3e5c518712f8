// Decryption hook-up (PdfMem's reading of encrypted documents).
//
// Takes: the trailer's /Encrypt (an object number or a direct dictionary), the first /ID
// string and the password the document was opened with. Gives: PdfMem::decryptor, opened
// with that password as user or owner password (without one, the empty password as either),
// or needsPassword (and passwordProblem) when it fails; strings decrypted while objects are
// parsed from the file (not inside object streams, which are decrypted whole), stream data
// decrypted as it is loaded, and the /Crypt stage of the stream filter chain. Raises the
// damaged-encryption message for a dictionary no standard handler could use, and the
// other-handler message (with the handler's name) for another security handler.
//
// Defined here: PdfMem::generationOf, openSecurityHandler, tryPassword, setCryptObject,
// decryptStreamData, attachStringDecryptor.
#pragma once

#include "pdflib/document/pdfmem.h"
