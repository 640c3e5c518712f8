// The document security store (/DSS in the catalog): the validation data of a signature,
// its certificates, OCSP responses and CRLs, kept in the document itself so the signature
// can still be checked when the certificate's revocation services are gone. It is added
// after signing as an incremental update, outside the signature's byte range, with a /VRI
// entry naming the signature it was collected for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pdflib {

class Certificate;
class DigSig;
class MemBuffer;
class SegmentedBuffer;
class WriteBytes;
class PdfMem;
class Signature;

struct ValidationData {
    std::vector<std::vector<uint8_t>> certificates;  // DER, each once
    std::vector<std::vector<uint8_t>> ocspResponses; // DER OCSPResponse
    std::vector<std::vector<uint8_t>> crls;          // DER CertificateList

    // Adds a certificate unless the same bytes are there already.
    void addCertificate(std::span<const uint8_t> der);
};

// The chain's certificates and revocation data. Raises Ex unless the chain is trusted and
// every element below the root comes with an OCSP response or a CRL.
ValidationData chainValidationData(const Certificate& certificate);

// Adds the certificates a timestamp token (a ContentInfo holding SignedData) carries.
void addTimestampCertificates(ValidationData& data, std::span<const uint8_t> token);

// Refuses, before anything is written, a long-term signing that could not be completed:
// one without a timestamp server, or one whose chain lacks revocation data.
void checkLongTermRequirements(const Signature& signer, const Certificate* certificate);

// The /VRI key of a signature: the SHA-1 of the bytes of its /Contents string (the hole
// with its zero padding) as 40 upper-case hexadecimal characters. contentsSource is the
// string's source form, "<" to ">".
std::string vriKey(std::string_view contentsSource);

// Adds the data to the catalog's /DSS (made when missing), with a /VRI entry under key,
// and appends the update holding the changed and new objects to output, which must hold
// the document exactly as last written (the document's startxrefOffset names its last
// cross-reference section). Raises Ex on failure.
void appendDocumentSecurityStore(PdfMem& document, const ValidationData& data,
                                 const std::string& key, WriteBytes& output);

// After sig signed the document in output: collects the validation data of the signature
// (chain, revocation data, timestamp authority's certificates) and appends the store.
void appendLongTermValidation(PdfMem& document, DigSig& sig, SegmentedBuffer& output);

} // namespace pdflib
