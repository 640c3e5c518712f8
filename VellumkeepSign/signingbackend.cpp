// The backend of this build: the document reader is not part of it yet, so every open
// reports failure and nothing is ever signed or written.
#include "VellumkeepSign/signingbackend.h"

#include "pdflib/ex.h"

namespace vksign {

namespace {

class UnavailableBackend final : public SigningBackend {
public:
    bool open(const std::u16string&) override {
        m_lastError = u"reading PDF documents is not available in this build";
        return false;
    }
    std::u16string lastError() const override { return m_lastError; }
    void selectCertificate(const std::u16string&) override {
        VK_THROW("certificate selection is not available in this build");
    }
    void acquireKey() override { VK_THROW("private keys are not available in this build"); }
    bool setPin(const std::string&) override { return false; }
    bool addSignature(std::unique_ptr<pdflib::SignatureAppearance>,
                      const SignerSettings&) override {
        m_lastError = u"signing is not available in this build";
        return false;
    }
    bool save(const std::u16string&) override {
        m_lastError = u"writing PDF documents is not available in this build";
        return false;
    }

private:
    std::u16string m_lastError;
};

} // namespace

std::unique_ptr<SigningBackend> makeSigningBackend() {
    return std::make_unique<UnavailableBackend>();
}

} // namespace vksign
