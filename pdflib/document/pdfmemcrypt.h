// Decryption hook-up (PdfMem's reading of encrypted documents).
//
// Takes: the trailer's /Encrypt (an object number or a direct dictionary) and the first /ID
// string. Gives: PdfMem::decryptor, opened with the empty user password (or needsPassword
// when that fails); strings decrypted while objects are parsed from the file (not inside
// object streams, which are decrypted whole), stream data decrypted as it is loaded, and the
// /Crypt stage of the stream filter chain. Raises the damaged-encryption message for a
// dictionary no standard handler could use.
//
// Defined here: PdfMem::generationOf, openSecurityHandler, setCryptObject,
// decryptStreamData, attachStringDecryptor.
#pragma once

#include "pdflib/document/pdfmem.h"
