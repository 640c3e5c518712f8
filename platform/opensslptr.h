// Owning handles for OpenSSL objects (unique_ptr with stateless deleters) and the one
// place where an OpenSSL failure becomes an Ex carrying the library's error queue.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform {

template <auto Free>
struct OpensslDeleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using UniqueBio = std::unique_ptr<BIO, OpensslDeleter<BIO_free_all>>;
using UniqueX509 = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using UniqueX509Crl = std::unique_ptr<X509_CRL, OpensslDeleter<X509_CRL_free>>;
using UniqueX509Store = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE_free>>;
using UniqueX509StoreCtx = std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX_free>>;
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using UniqueEvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpensslDeleter<EVP_PKEY_CTX_free>>;
using UniqueEvpMdCtx = std::unique_ptr<EVP_MD_CTX, OpensslDeleter<EVP_MD_CTX_free>>;
using UniqueOcspRequest = std::unique_ptr<OCSP_REQUEST, OpensslDeleter<OCSP_REQUEST_free>>;
using UniqueOcspResponse = std::unique_ptr<OCSP_RESPONSE, OpensslDeleter<OCSP_RESPONSE_free>>;
using UniqueOcspBasicResp = std::unique_ptr<OCSP_BASICRESP, OpensslDeleter<OCSP_BASICRESP_free>>;
using UniqueOcspCertId = std::unique_ptr<OCSP_CERTID, OpensslDeleter<OCSP_CERTID_free>>;
using UniquePkcs12 = std::unique_ptr<PKCS12, OpensslDeleter<PKCS12_free>>;
using UniqueAuthorityInfoAccess =
    std::unique_ptr<AUTHORITY_INFO_ACCESS, OpensslDeleter<AUTHORITY_INFO_ACCESS_free>>;
using UniqueCrlDistPoints = std::unique_ptr<CRL_DIST_POINTS, OpensslDeleter<CRL_DIST_POINTS_free>>;

// Stack of X509 that frees its certificates too.
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// Keep an object that OpenSSL only lends (get0): take a reference of our own.
inline UniqueX509 upRef(X509* cert) {
    if (cert != nullptr)
        X509_up_ref(cert);
    return UniqueX509(cert);
}
inline UniqueEvpPkey upRef(EVP_PKEY* key) {
    if (key != nullptr)
        EVP_PKEY_up_ref(key);
    return UniqueEvpPkey(key);
}

// Drains OpenSSL's error queue of this thread into one line ("" when empty).
std::string takeOpensslErrors();
// Discards the error queue.
void clearOpensslErrors();

// Raises Ex "<what> failed: <queue>" (the queue is cleared) unless ok. Use through the
// macro, which names the calling source line.
void checkOpensslAt(const char* file, int line, bool ok, const char* what);
#define VK_CHECK_OPENSSL(ok, what) ::platform::checkOpensslAt(__FILE__, __LINE__, (ok), (what))

} // namespace platform
