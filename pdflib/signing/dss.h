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

#include "pdflib/document/appendupdate.h"

namespace platform {
class CertStore;
}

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

// Adds the validation data of the authority that signed a timestamp token: the token's
// certificates, the chain of the authority's certificate (issuers from the token, the store
// or fetched) and the revocation data of every element below its root, fetched now. Raises
// Ex when an element has none, is revoked, or the chain does not reach a root: a verifier
// without network could not validate the timestamp.
void addTimestampValidationData(ValidationData& data, std::span<const uint8_t> token,
                                const platform::CertStore& store);

// Adds what a verifier needs for a signature found in a document (renewal): the
// certificates of its CMS, its signer's chain (issuers from the CMS, the store or fetched)
// with the revocation data fetched now for every element below the root, and the same for
// the signature timestamp in its unsigned attributes. What cannot be had (a value that is
// not a CMS, a revocation service that does not answer) is left out with a trace: a
// renewal keeps what it can.
void addSignatureValidationData(ValidationData& data, std::span<const uint8_t> cms,
                                const platform::CertStore& store);

// Refuses, before anything is written, a long-term signing that could not be completed:
// one without a timestamp server, or one whose chain lacks revocation data.
void checkLongTermRequirements(const Signature& signer, const Certificate* certificate);

// The /VRI key of a signature: the SHA-1 of the bytes of its /Contents string (the hole
// with its zero padding) as 40 upper-case hexadecimal characters. contentsSource is the
// string's source form, "<" to ">".
std::string vriKey(std::string_view contentsSource);

// Adds the data to the catalog's /DSS (made when missing), with a /VRI entry under key,
// and appends the update holding the changed and new objects to output, which must hold
// the document exactly as last written. Raises Ex on failure.
// `plan` describes how the update continues output; returns the plan for the next one.
// The second form adds several signatures' data at once, one /VRI entry each, every item
// stored once.
struct VriEntry {
    std::string key;
    ValidationData data;
};
UpdatePlan appendDocumentSecurityStore(PdfMem& document, const std::vector<VriEntry>& entries,
                                       WriteBytes& output, const UpdatePlan& plan);
UpdatePlan appendDocumentSecurityStore(PdfMem& document, const ValidationData& data,
                                       const std::string& key, WriteBytes& output,
                                       const UpdatePlan& plan);

// After sig signed the document in output: collects the validation data of the signature
// (chain, revocation data, the timestamp authority's chain and revocation data) and appends
// the store.
UpdatePlan appendLongTermValidation(PdfMem& document, DigSig& sig, SegmentedBuffer& output,
                                    const UpdatePlan& plan);

} // namespace pdflib
