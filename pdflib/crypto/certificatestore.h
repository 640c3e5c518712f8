// CertificateStore: the user's personal certificate store "My" (with its CA and Root
// companions), opened from the Vellumkeep home folder.
#pragma once

#include <memory>
#include <string>

#include "platform/certstore.h"

namespace pdflib {

class CertificateStore {
public:
    // Opens the store under $VELLUMKEEP_HOME/store; raises Ex when it cannot.
    CertificateStore();
    // Opens the store at a given root folder (holding My, CA and Root).
    explicit CertificateStore(const std::filesystem::path& root);
    virtual ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    const std::u16string& name() const { return m_name; }
    bool isOpen() const { return m_store != nullptr; }
    const platform::CertStore& store() const { return *m_store; }

private:
    std::u16string m_name = u"My";
    std::unique_ptr<platform::CertStore> m_store;
};

} // namespace pdflib
