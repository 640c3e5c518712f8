#include "pdflib/crypto/certificatestore.h"

#include "platform/syserror.h"

namespace pdflib {

CertificateStore::CertificateStore() : CertificateStore(platform::certStoreRoot()) {}

CertificateStore::CertificateStore(const std::filesystem::path& root) {
    try {
        m_store = std::make_unique<platform::CertStore>(root);
    } catch (const Ex& e) {
        VK_THROW_SYS("CertOpenSystemStore", platform::syserr::kErrorAccessDenied);
    }
}

CertificateStore::~CertificateStore() = default;

} // namespace pdflib
