// Certificate: the signer's certificate, selected in the user's store "My" by thumbprint,
// with its chain (signer first), the chain's revocation evidence and trust status, and
// the names and addresses the rest of the program asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pdflib/crypto/certificatestore.h"
#include "platform/certchain.h"

namespace pdflib {

using platform::ChainElement;
using platform::ChainOptions;
using platform::EvidenceKind;
using platform::RevocationInfo;
using platform::RevocationOutcome;

class Certificate {
public:
    // Opens the user's store.
    Certificate();
    // Uses the store under a given root folder (holding My, CA and Root).
    explicit Certificate(const std::filesystem::path& storeRoot);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Selects the certificate of My whose SHA-1, MD5 or signature hash the hexadecimal
    // text names, then builds its chain. Once per object.
    void selectByThumbprint(const std::u16string& thumbprint);
    // (Re)builds the chain of the selected certificate, revocation checks included.
    void buildChain();

    // Simple display name: the subject's CN, else OU, else O, else e-mail address.
    std::u16string getName() const;
    // "CN=…, O=…, C=…": the subject's attributes, most specific first.
    std::u16string getDistinguishedName() const;
    // SHA-1 of the certificate's DER as 40 upper-case hexadecimal characters.
    std::u16string getThumbprint() const;
    // OCSP responder address from Authority Information Access, or empty.
    std::string getOcspUrl() const;
    // Timestamp server address from the certificate's timestamp extension, or empty.
    std::string getTimestampUrl() const;

    bool isSelected() const { return m_selected != nullptr; }
    // The selected certificate (borrowed; null until selected).
    X509* selected() const { return m_selected.get(); }
    std::span<const uint8_t> selectedDer() const { return m_selectedDer; }
    // The file of My the certificate came from.
    const std::filesystem::path& selectedFile() const { return m_selectedFile; }
    const CertificateStore& store() const { return *m_store; }

    // The chain of the last build, signer first, each with its DER and revocation evidence
    // (DER OCSP response or CRL, and the outcome). Empty before a build.
    bool hasChain() const { return !m_chain.empty(); }
    const std::vector<ChainElement>& chain() const { return m_chain; }
    size_t chainCount() const { return m_chain.size(); }
    // DER of every chain certificate, signer first.
    std::vector<std::span<const uint8_t>> chainDer() const;
    // 0 when the chain is trusted, unrevoked and in date, otherwise the status code of the
    // most important problem (CERT_E_*/CRYPT_E_* values, see platform/certchain.h).
    uint32_t chainPolicyStatus() const { return m_policyStatus; }
    const std::string& chainPolicyMessage() const { return m_policyMessage; }
    // What the user can do about the policy status (empty when the status is 0).
    const std::string& chainPolicyAdvice() const { return m_policyAdvice; }
    // Every kind of problem of the last build, most important first (the first is the
    // policy status).
    const std::vector<platform::ChainProblem>& chainProblems() const { return m_problems; }

    // Chain-building settings (check time, timeouts); takes effect at the next build.
    void setChainOptions(const ChainOptions& options) { m_options = options; }

private:
    void requireSelected(const char* operation) const;

    std::unique_ptr<CertificateStore> m_store;
    platform::UniqueX509 m_selected;
    std::vector<uint8_t> m_selectedDer;
    std::filesystem::path m_selectedFile;
    std::vector<ChainElement> m_chain;
    uint32_t m_policyStatus = 0;
    std::string m_policyMessage;
    std::string m_policyAdvice;
    std::vector<platform::ChainProblem> m_problems;
    ChainOptions m_options;
};

// Text to hash bytes, two characters per byte: 'A'-'F' and 'a'-'f' count 10-15, any other
// character its code minus '0'; a last odd character is ignored.
std::vector<uint8_t> thumbprintBytes(const std::string& text);

// "CN=…, O=…, C=…": a name's attributes, last encoded first (most specific first), comma
// and blank between, no quoting, short labels (CN OU O L S C E STREET DC SERIALNUMBER G SN
// T, else OID.<dotted>); the values of a multi-valued one joined by " + ".
std::u16string distinguishedName(const X509_NAME* name);

} // namespace pdflib
