#include "pdflib/crypto/certificatestore.h"

#include "platform/syserror.h"

namespace pdflib {

CertificateStore::CertificateStore() : CertificateStore(platform::certStoreRoot()) {}

CertificateStore::CertificateStore(const std::filesystem::path& root) {
    try {
        m_store = std::make_unique<platform::CertStore>(root);
    } catch (const Ex& e) {
        // The system text first, then why the folders could not be opened.
        VK_THROW(
            platform::systemErrorText("CertOpenSystemStore", platform::syserr::kErrorAccessDenied) +
            "\n" + e.message());
    }
}

CertificateStore::~CertificateStore() = default;

} // namespace pdflib
