// The backend on the PDF library: the document facade, the certificate selected in the
// user's store and its private key.
#include "VellumkeepSign/signingbackend.h"

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/pdf.h"

namespace vksign {

namespace {

class LibraryBackend final : public SigningBackend {
public:
    bool open(const std::u16string& path) override { return m_pdf.open(path); }

    void setIncrementalUpdate(bool on) override { m_pdf.setIncrementalUpdate(on); }

    std::u16string lastError() const override { return pdflib::Pdf::lastError(); }

    void selectCertificate(const std::u16string& thumbprint) override {
        m_certificate = std::make_unique<pdflib::Certificate>();
        m_certificate->selectByThumbprint(thumbprint);
    }

    void acquireKey() override {
        if (!m_certificate)
            VK_THROW("no certificate selected");
        m_key = std::make_unique<pdflib::PrivateKey>();
        m_key->aquireCertificatePrivateKey(*m_certificate);
    }

    bool setPin(const std::string& pin) override { return m_key && m_key->setPin(pin); }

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
        if (settings.certify)
            signer->certifyPermission = settings.certifyPermission;
        const pdflib::Certificate* certificate = m_certificate.get();
        if (!m_pdf.addSignature(std::move(appearance), std::move(signer), std::move(m_certificate),
                                std::move(m_key)))
            return false;
        // The document keeps the certificate; the decision it made allowed signing.
        if (certificate != nullptr)
            m_notice = pdflib::checkSigningTrust(*certificate, settings.embedRevocation);
        return true;
    }

    std::string notice() const override { return m_notice; }

    bool save(const std::u16string& path) override { return m_pdf.save(path); }

    bool renew(const std::u16string& path, const std::string& servers) override {
        return m_pdf.renewValidationData(path, servers);
    }

private:
    pdflib::Pdf m_pdf;
    std::unique_ptr<pdflib::Certificate> m_certificate;
    std::unique_ptr<pdflib::PrivateKey> m_key;
    std::string m_notice;
};

} // namespace

std::unique_ptr<SigningBackend> makeSigningBackend() {
    return std::make_unique<LibraryBackend>();
}

} // namespace vksign
