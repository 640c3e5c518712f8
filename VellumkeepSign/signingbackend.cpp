// The backend on the PDF library: the document facade, the certificate selected in the
// user's store and its private key.
#include "VellumkeepSign/signingbackend.h"

#include <cerrno>
#include <cstring>

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/pdf.h"
#include "platform/certchain.h"
#include "platform/text.h"

namespace vksign {

namespace {

constexpr std::u16string_view kNotPdf =
    u"It is not a PDF file: there is no %PDF- header in its first 1024 bytes.";

// A backend made by the default constructor owns its size cache and selects its own certificate
// and key. One made by forAnotherDocument shares the first backend's certificate, key and cache,
// so the store is searched and the key unlocked only once; in it, selectCertificate, acquireKey
// and setPin do nothing.
class LibraryBackend final : public SigningBackend {
public:
    // m_ownSizes is declared before m_sizes, so the pointer m_sizes takes is to a constructed
    // cache when the document receives it.
    LibraryBackend() { m_pdf.setSizeCache(m_sizes); }
    // A backend that signs with credentials opened by another one, and measures signature
    // sizes into its cache.
    LibraryBackend(std::shared_ptr<pdflib::Certificate> certificate,
                   std::shared_ptr<pdflib::PrivateKey> key, pdflib::SizeCache* sizes)
        : m_sizes(sizes), m_certificate(std::move(certificate)), m_key(std::move(key)),
          m_shared(true) {
        m_pdf.setSizeCache(m_sizes);
    }

    void setDocumentPassword(std::string password) override {
        m_pdf.setDocumentPassword(std::move(password));
    }

    bool open(const std::u16string& path) override { return m_pdf.open(path); }

    std::u16string openFailureReason() const override { return describeOpenFailure(m_pdf); }

    void setIncrementalUpdate(bool on) override { m_pdf.setIncrementalUpdate(on); }

    std::u16string lastError() const override { return m_pdf.lastError(); }

    void selectCertificate(const std::u16string& thumbprint) override {
        // A shared backend ignores the thumbprint; its certificate came from the first document,
        // and m_thumbprint stays empty.
        if (m_shared)
            return;
        m_certificate = std::make_shared<pdflib::Certificate>();
        m_certificate->selectByThumbprint(thumbprint);
        m_thumbprint = thumbprint;
    }

    void acquireKey() override {
        if (m_shared)
            return;
        if (!m_certificate)
            VK_THROW("no certificate selected");
        m_key = std::make_shared<pdflib::PrivateKey>();
        // The key is found through the selected certificate. Whether it still needs a PIN is asked
        // afterwards through keyNeedsPin.
        m_key->aquireCertificatePrivateKey(*m_certificate);
    }

    bool setPin(const std::string& pin) override {
        // A shared key was unlocked already, so any PIN is accepted. Otherwise the call fails when
        // no key was acquired or the key rejects the PIN.
        return m_shared || (m_key && m_key->setPin(pin));
    }

    bool keyNeedsPin() const override {
        // A PIN is asked for only when this backend owns the key and the key is acquired, still
        // closed and encrypted.
        return !m_shared && m_key && m_key->isAcquired() && !m_key->isOpen() &&
               m_key->isEncrypted();
    }

    std::unique_ptr<SigningBackend> forAnotherDocument() override {
        // Only an open key can be shared; without one the caller gets nullptr.
        if (!m_certificate || !m_key || !m_key->isOpen())
            return nullptr;
        return std::make_unique<LibraryBackend>(m_certificate, m_key, m_sizes);
    }

    std::string checkTrust(bool embedRevocation) override {
        if (!m_certificate)
            VK_THROW("no certificate selected");
        return pdflib::checkSigningTrust(*m_certificate, embedRevocation);
    }

    time_t chainLapse() const override {
        return m_certificate ? platform::chainEvidenceLapse(m_certificate->chain()) : 0;
    }

    // The fresh certificate replaces the current one only after checkSigningTrust returns, so if
    // the check throws, the old certificate stays. The check's text is not used.
    void renewChain(bool embedRevocation) override {
        auto renewed = std::make_shared<pdflib::Certificate>();
        renewed->selectByThumbprint(m_thumbprint);
        (void)pdflib::checkSigningTrust(*renewed, embedRevocation);
        m_certificate = std::move(renewed);
    }

    std::u16string certificateName() const override {
        return m_certificate ? m_certificate->getName() : std::u16string();
    }

    bool addSignature(std::unique_ptr<pdflib::SignatureAppearance> appearance,
                      const SignerSettings& settings) override {
        auto signer = std::make_unique<pdflib::Signature>();
        signer->subFilter = settings.subFilter;
        signer->timestampServers = settings.timestampServers;
        signer->timestampWanted = settings.timestamp;
        signer->embedRevocation = settings.embedRevocation;
        signer->certify = settings.certify;
        signer->longTermValidation = settings.longTermValidation;
        signer->archiveTimestamp = settings.archiveTimestamp;
        // An empty digest leaves the Signature's own default in place.
        if (!settings.digestAlgorithm.empty())
            signer->digestAlgorithm = settings.digestAlgorithm;
        signer->storedPin = settings.storedPin;
        signer->sizeCache = m_sizes;
        // The permission is set only when certifying.
        if (settings.certify)
            signer->certifyPermission = settings.certifyPermission;
        // The trust notice below is computed for this certificate, the one handed to the document.
        const pdflib::Certificate* certificate = m_certificate.get();
        // The document shares them: another document of the run may sign with them too.
        if (!m_pdf.addSignature(std::move(appearance), std::move(signer), m_certificate, m_key))
            return false;
        // The document keeps the certificate; the decision it made allowed signing.
        if (certificate != nullptr)
            m_notice = pdflib::checkSigningTrust(*certificate, settings.embedRevocation);
        return true;
    }

    std::string notice() const override { return m_notice; }

    std::vector<pdflib::SignatureFieldInfo> signatureFields() override {
        // There is no document before a successful open, and then both field lists are empty.
        return m_pdf.document() ? pdflib::signatureFieldInfos(*m_pdf.document())
                                : std::vector<pdflib::SignatureFieldInfo>{};
    }

    std::vector<std::string> unsignedSignatureFields() override {
        return m_pdf.document() ? pdflib::unsignedSignatureFields(*m_pdf.document())
                                : std::vector<std::string>{};
    }

    bool save(const std::u16string& path) override { return m_pdf.save(path); }

    bool renew(const std::u16string& path, const std::string& servers) override {
        return m_pdf.renewValidationData(path, servers);
    }

private:
    // The sizes of earlier signatures and timestamp responses (the settings file's
    // "certSizeCache"), read when first needed.
    pdflib::SizeCache m_ownSizes;
    pdflib::SizeCache* m_sizes = &m_ownSizes; // a batch's documents share the run's
    pdflib::Pdf m_pdf;
    std::shared_ptr<pdflib::Certificate> m_certificate;
    std::shared_ptr<pdflib::PrivateKey> m_key;
    std::u16string m_thumbprint;
    bool m_shared = false; // the certificate and key are another backend's
    // Set only by a successful addSignature; empty before that.
    std::string m_notice;
};

} // namespace

// Read failures are told apart by their errno, then the missing header, password problems and
// unsupported security handlers by the error code. Any other code is checked for encryption damage
// by error kind, then for kDamaged, and otherwise the library's own message is returned.
std::u16string describeOpenFailure(const pdflib::Pdf& pdf) {
    using pdflib::Pdf;
    const std::u16string& error = pdf.lastError();
    switch (pdf.errorCode()) {
    case Pdf::kCannotRead:
        if (pdf.openSystemError() == ENOENT)
            return u"The file does not exist.";
        if (pdf.openSystemError() == EISDIR)
            return u"It is a folder, not a file.";
        if (pdf.openSystemError() == ENODATA) // an empty file has no header
            return std::u16string(kNotPdf);
        return u"The file cannot be read: " +
               platform::utf8ToUtf16(std::strerror(pdf.openSystemError())) + u".";
    case Pdf::kNoHeader:
        return std::u16string(kNotPdf);
    case Pdf::kPasswordNeeded:
        return u"It is protected by a password: give it with /document-password or "
               u"/document-password-from.";
    case Pdf::kWrongPassword:
        // The library's detail is appended only when it gave one.
        if (!error.empty())
            return u"The password given does not open it: " + error + u".";
        return u"The password given does not open it.";
    case Pdf::kUnsupportedSecurity:
        if (!pdf.securityHandlerName().empty())
            return u"It is encrypted with the security handler " +
                   platform::ansiToUtf16(pdf.securityHandlerName()) +
                   u", which is not supported (only the standard one is).";
        return u"It is encrypted with a security handler that is not supported.";
    default:
        break;
    }
    // These checks run for every code that falls out of the switch, so an encryption kind takes
    // precedence over kDamaged.
    if (pdf.lastErrorKind() == pdflib::ExKind::DamagedEncryption)
        return u"It is damaged beyond repair: its encryption dictionary is damaged.";
    if (pdf.lastErrorKind() == pdflib::ExKind::UnsupportedEncryption)
        return u"Its encryption is not supported: " + error;
    if (pdf.errorCode() == Pdf::kDamaged)
        return u"It is damaged beyond repair: no document catalog or page could be found.";
    // Any other failure passes the library's message through unchanged, even when it is empty.
    return error;
}

std::unique_ptr<SigningBackend> makeSigningBackend() {
    // Each call gives a new backend with its own size cache and no certificate selected.
    return std::make_unique<LibraryBackend>();
}

} // namespace vksign
