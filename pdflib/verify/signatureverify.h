// Checking the signatures of a document, as its recipient would: for every signature and
// document timestamp (oldest first) whether its bytes are intact, who signed it and whether
// that signer is trusted and not revoked, its timestamp, the PAdES level it reaches, and what
// the revisions appended after it changed (revisioncompare.h). Reads only: neither the file
// nor the document is changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pdflib/verify/revisioncompare.h"

namespace platform {
class CertStore;
}

namespace pdflib {

class PdfMem;

struct VerifyOptions {
    // Fetch revocation data (OCSP, CRL) and missing issuers now, besides the file's own.
    bool online = true;
    // The password that opened the document (UTF-8), to read its earlier revisions.
    std::string documentPassword;
    // The store whose Root folder (besides the system's roots) is trusted; none: only the
    // system's roots.
    const platform::CertStore* store = nullptr;
};

enum class RevocationStatus { Good, Revoked, Unknown };
const char* revocationStatusName(RevocationStatus status);

// One revision appended after a signature: the bytes it spans and what it changed.
struct LaterRevision {
    int64_t start = 0;
    int64_t end = 0;
    bool readable = true; // false: the revision could not be read (problem says why)
    std::string problem;
    RevisionComparison comparison;
    bool allowed() const { return readable && comparison.allowed(); }
};

struct SignatureReport {
    std::string field; // fully qualified field name
    bool documentTimestamp = false;
    std::string subFilter;   // with its "/"
    std::string signer;      // the signing certificate's subject
    std::string signingTime; // /M, as "YYYY-MM-DD hh:mm:ss +hh:mm"; empty when none
    std::vector<int64_t> byteRange;
    int64_t signedEnd = 0; // end of the revision the signature covers

    // Integrity: each empty when it holds, else what does not.
    std::string rangeProblem;
    std::string digestProblem;
    std::string signatureProblem;

    // Trust: the signer's chain to a trusted root, in date at the signing time.
    bool trusted = false;
    std::string trustProblem; // the reason, empty when trusted
    std::string trustAdvice;  // what the user can do about it
    std::string root;         // the root's subject, when the chain reaches one

    RevocationStatus revocation = RevocationStatus::Unknown;
    std::string revocationSource; // where the answer came from
    std::string revocationTime;   // when revoked
    bool revokedBeforeSigning = false;

    // The signature timestamp (or, for a document timestamp, its own token).
    bool hasTimestamp = false;
    std::string timestampProblem; // empty when the token verifies and its imprint matches
    std::string timestampAuthority;
    std::string timestampTime; // "YYYY-MM-DD hh:mm:ss UTC"

    std::string padesLevel; // "B-B", "B-T", "B-LT", "B-LTA"; empty for other signatures
    // The permission of a certifying signature (the catalog's /Perms /DocMDP): 1 no changes,
    // 2 form filling and signing, 3 also annotations; 0 for other signatures.
    int certification = 0;

    std::vector<LaterRevision> later; // empty: the signature covers the whole document

    bool intact() const {
        return rangeProblem.empty() && digestProblem.empty() && signatureProblem.empty();
    }
    bool changesAllowed() const;
    bool valid() const;
};

struct VerifyReport {
    std::vector<SignatureReport> signatures; // oldest first
    int validCount() const;
};

// Checks every signature of document (opened from file, the whole file's bytes).
VerifyReport verifyDocument(PdfMem& document, std::span<const uint8_t> file,
                            const VerifyOptions& options);

} // namespace pdflib
