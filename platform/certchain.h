// Chain building with revocation checking, on OpenSSL.
//
// The chain is built from the store's My and CA folders (untrusted) up to a root in the
// Root folder or the system trust store (trusted); an issuer found nowhere is fetched from
// the certificate's "CA issuers" address when it has one. An untrusted or incomplete chain still
// yields the certificates found, signer first. Every element but a self-signed root has
// its revocation checked: OCSP at the certificate's responder (Authority Information
// Access), else the CRL at its distribution point, both over HTTP. The raw evidence (DER
// OCSP response or CRL) is kept per element, with its outcome.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/opensslptr.h"

namespace platform {

enum class RevocationOutcome {
    NotChecked, // a self-signed root, or checking was not asked for
    Good,       // a source answered: not revoked
    Revoked,    // a source answered: revoked
    NoSource,   // the certificate names no OCSP responder and no CRL distribution point
    Offline,    // sources exist but none gave a usable answer
};
const char* revocationOutcomeName(RevocationOutcome outcome);

enum class EvidenceKind { None, Ocsp, Crl };

struct RevocationInfo {
    RevocationOutcome outcome = RevocationOutcome::NotChecked;
    EvidenceKind kind = EvidenceKind::None;
    std::vector<uint8_t> data; // DER OCSPResponse or DER CertificateList
    std::string url;           // where data came from
    std::string message;       // what went wrong, for messages
};

struct ChainElement {
    UniqueX509 cert;
    std::vector<uint8_t> der;
    RevocationInfo revocation;
    int verifyError = 0;           // first OpenSSL X509_V_ERR_* seen for this element, 0 when none
    std::vector<int> verifyErrors; // every X509_V_ERR_* seen for this element, in order
    // The certificate's signature verifies with its own key (worked out for the top of the
    // chain only; false elsewhere).
    bool selfSigned = false;
};

// One problem of a chain: a status (see ChainResult::policyStatus), the element it concerns,
// and the texts for the user.
struct ChainProblem {
    uint32_t status = 0;
    size_t index = 0;
    std::string message; // the status's text, the certificate's subject and the detail
    std::string advice;  // what the user can do about it
};

struct ChainOptions {
    bool checkRevocation = true;
    // Fetch an issuer missing from the store at the certificate's "CA issuers" address
    // (Authority Information Access), as the system chain engines do.
    bool fetchMissingIssuers = true;
    long timeoutMs = 30000;
    time_t atTime = 0; // 0: now
    // More certificates that may serve as issuers, besides the store's (borrowed; a
    // timestamp token's certificates, say).
    std::vector<X509*> extraIssuers;
};

struct ChainResult {
    std::vector<ChainElement> elements; // signer first
    // 0 when trusted, unrevoked and in date; otherwise one of CERT_E_CHAINING,
    // CERT_E_UNTRUSTEDROOT, TRUST_E_CERT_SIGNATURE, CERT_E_EXPIRED, CRYPT_E_REVOKED,
    // CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK (in that priority).
    uint32_t policyStatus = 0;
    std::string policyMessage; // empty when the status is 0
    std::string policyAdvice;  // what the user can do about it; empty when the status is 0
    // Every kind of problem found, most important first (at most one per status); the first
    // one is the policy status. A status hidden behind a more important one (an expired
    // certificate that is also untrusted) is still listed.
    std::vector<ChainProblem> problems;
};

inline constexpr uint32_t kTrustECertSignature = 0x80096004;

ChainResult buildCertificateChain(X509* leaf, const CertStore& store,
                                  const ChainOptions& options = {});

// When a chain's revocation evidence stops being current and must be fetched again: the
// earliest of the OCSP responses' and CRLs' nextUpdate, a day after thisUpdate for an OCSP
// response without one (the longest such a response is taken), and the certificates' own
// notAfter (a certificate past it must not sign). 0 when nothing ever lapses.
time_t chainEvidenceLapse(const std::vector<ChainElement>& elements);

// Address helpers read from extensions (empty when absent).
std::vector<std::string> ocspUrls(X509* cert);
std::vector<std::string> crlUrls(X509* cert);

} // namespace platform
