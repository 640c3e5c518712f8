// The operations the signing run needs from the PDF library, behind one small interface:
// the document facade (open, add signature, save, last-error text), the certificate
// selected by thumbprint and its private key.
//
// makeSigningBackend() returns the implementation this build links.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "pdflib/appearance/signatureappearance.h"

namespace pdflib {
class Pdf;
}

namespace vksign {

// The signer settings the front end decides; the backend copies them into the library's
// signer object (which starts from its own defaults).
struct SignerSettings {
    std::string subFilter = "/adbe.pkcs7.detached";
    // Timestamp server addresses separated by blanks, in the thread ANSI code page
    // (Windows-1252); empty for no timestamp.
    std::string timestampServers;
    bool timestamp = false;          // on exactly when timestampServers is non-empty
    bool embedRevocation = true;     // CRLs and OCSP responses go into the signature
    bool certify = false;            // a certifying (DocMDP) signature
    int32_t certifyPermission = 0;   // 1, 2 or 3 when certify is on, else 0
    bool longTermValidation = false; // PAdES B-LT: validation data appended after signing
    bool archiveTimestamp = false;   // PAdES B-LTA: then a document timestamp
    // From the user's settings file, read once for the run: the digest algorithm ("hashAlgo")
    // and the key PIN stored there ("ssp"; empty for none, wiped by the caller after use).
    std::string digestAlgorithm;
    std::string storedPin;
};

class SigningBackend {
public:
    virtual ~SigningBackend() = default;

    // The password (UTF-8) that opens an encrypted document, tried by the next open().
    virtual void setDocumentPassword(std::string password) { (void)password; }

    // Reads the whole document. False on failure (lastError() tells why); never raises.
    virtual bool open(const std::u16string& path) = 0;

    // After a failed open: one line that says why (the file is missing, a folder,
    // unreadable, not a PDF, protected by a password, ...); empty when nothing more is known.
    virtual std::u16string openFailureReason() const { return {}; }

    // Save unsigned documents as incremental updates too (signed ones always are).
    virtual void setIncrementalUpdate(bool on) { (void)on; }

    // The last-error text of the most recent failing operation.
    virtual std::u16string lastError() const = 0;

    // Finds the certificate with this SHA-1 thumbprint (hex text, passed on unchanged) in
    // the user's store and builds its chain. Raises pdflib::Ex when it is not there.
    virtual void selectCertificate(const std::u16string& thumbprint) = 0;

    // Acquires the selected certificate's private key. Raises pdflib::Ex when unavailable.
    virtual void acquireKey() = 0;

    // Sets the key's PIN (narrow text in the system ANSI code page). False when rejected.
    virtual bool setPin(const std::string& pin) = 0;

    // True when the acquired key waits for its passphrase or PIN.
    virtual bool keyNeedsPin() const { return false; }
    // The selected certificate's display name (for a passphrase prompt).
    virtual std::u16string certificateName() const { return {}; }

    // Adds the signature with these settings, the selected certificate and its key;
    // ownership of the appearance passes to the document. False on failure (lastError()).
    virtual bool addSignature(std::unique_ptr<pdflib::SignatureAppearance> appearance,
                              const SignerSettings& signer) = 0;

    // Writes the signed document to path. False on failure (lastError()); never raises.
    virtual bool save(const std::u16string& path) = 0;

    // Renews the opened signed document's validation data and adds a document timestamp
    // from `servers`, writing it to path (no signature is added). False on failure
    // (lastError()); never raises.
    virtual bool renew(const std::u16string& path, const std::string& servers) {
        (void)path;
        (void)servers;
        return false;
    }

    // For a run over many documents: a backend for one more document that signs with this
    // backend's certificate and key, selected and opened already (one login, one passphrase,
    // one chain); selectCertificate, acquireKey and setPin do nothing there. Null when this
    // backend has no key open to share.
    virtual std::unique_ptr<SigningBackend> forAnotherDocument() { return nullptr; }
    // The trust decision addSignature makes, made once for the run: raises pdflib::Ex with
    // the refusal when the selected chain may not sign, else returns what notice() would say.
    virtual std::string checkTrust(bool embedRevocation) {
        (void)embedRevocation;
        return {};
    }
    // When the selected chain's revocation evidence (or a certificate) lapses, 0 for never.
    virtual time_t chainLapse() const { return 0; }
    // Builds the chain anew (fetching its revocation evidence again) and decides on it as
    // checkTrust does; backends made by forAnotherDocument afterwards use it. Raises
    // pdflib::Ex on a refusal (the old chain is then kept for nothing: it has lapsed).
    virtual void renewChain(bool embedRevocation) { (void)embedRevocation; }

    // What the user should know about a signature that was added (one line, such as a
    // revocation status that could not be checked); empty when there is nothing to say.
    virtual std::string notice() const { return {}; }
};

std::unique_ptr<SigningBackend> makeSigningBackend();

// Why the document facade could not open a file, as one line for the user (the reason line
// under "Could not open file").
std::u16string describeOpenFailure(const pdflib::Pdf& pdf);

} // namespace vksign
