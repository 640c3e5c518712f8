// Owning handles for OpenSSL objects (unique_ptr with stateless deleters) and the one
// place where an OpenSSL failure becomes an Ex carrying the library's error queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// OpenSSL's own type names, declared as its headers declare them, so that this header (and
// every header that includes it) needs no OpenSSL header: the handles only name the types.
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;
typedef struct X509_name_st X509_NAME;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct ocsp_request_st OCSP_REQUEST;
typedef struct ocsp_response_st OCSP_RESPONSE;
typedef struct ocsp_basic_response_st OCSP_BASICRESP;
typedef struct ocsp_cert_id_st OCSP_CERTID;
typedef struct PKCS12_st PKCS12;
struct stack_st_X509;
struct stack_st_ACCESS_DESCRIPTION; // AUTHORITY_INFO_ACCESS
struct stack_st_DIST_POINT;         // CRL_DIST_POINTS

namespace platform {

// Frees any of the handles below with its OpenSSL free function (opensslptr.cpp).
struct OpensslFree {
    void operator()(BIO* p) const noexcept;
    void operator()(X509* p) const noexcept;
    void operator()(X509_CRL* p) const noexcept;
    void operator()(X509_STORE* p) const noexcept;
    void operator()(X509_STORE_CTX* p) const noexcept;
    void operator()(EVP_PKEY* p) const noexcept;
    void operator()(EVP_PKEY_CTX* p) const noexcept;
    void operator()(EVP_MD_CTX* p) const noexcept;
    void operator()(OCSP_REQUEST* p) const noexcept;
    void operator()(OCSP_RESPONSE* p) const noexcept;
    void operator()(OCSP_BASICRESP* p) const noexcept;
    void operator()(OCSP_CERTID* p) const noexcept;
    void operator()(PKCS12* p) const noexcept;
    void operator()(stack_st_ACCESS_DESCRIPTION* p) const noexcept;
    void operator()(stack_st_DIST_POINT* p) const noexcept;
    // A stack of X509 frees its certificates too.
    void operator()(stack_st_X509* p) const noexcept;
};

using UniqueBio = std::unique_ptr<BIO, OpensslFree>;
using UniqueX509 = std::unique_ptr<X509, OpensslFree>;
using UniqueX509Crl = std::unique_ptr<X509_CRL, OpensslFree>;
using UniqueX509Store = std::unique_ptr<X509_STORE, OpensslFree>;
using UniqueX509StoreCtx = std::unique_ptr<X509_STORE_CTX, OpensslFree>;
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, OpensslFree>;
using UniqueEvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpensslFree>;
using UniqueEvpMdCtx = std::unique_ptr<EVP_MD_CTX, OpensslFree>;
using UniqueOcspRequest = std::unique_ptr<OCSP_REQUEST, OpensslFree>;
using UniqueOcspResponse = std::unique_ptr<OCSP_RESPONSE, OpensslFree>;
using UniqueOcspBasicResp = std::unique_ptr<OCSP_BASICRESP, OpensslFree>;
using UniqueOcspCertId = std::unique_ptr<OCSP_CERTID, OpensslFree>;
using UniquePkcs12 = std::unique_ptr<PKCS12, OpensslFree>;
using UniqueAuthorityInfoAccess = std::unique_ptr<stack_st_ACCESS_DESCRIPTION, OpensslFree>;
using UniqueCrlDistPoints = std::unique_ptr<stack_st_DIST_POINT, OpensslFree>;
using UniqueX509Stack = std::unique_ptr<stack_st_X509, OpensslFree>;

// Keep an object that OpenSSL only lends (get0): take a reference of our own.
UniqueX509 upRef(X509* cert);
UniqueEvpPkey upRef(EVP_PKEY* key);

// Drains OpenSSL's error queue of this thread into one line ("" when empty).
std::string takeOpensslErrors();
// Discards the error queue.
void clearOpensslErrors();

// Raises Ex "<what> failed: <queue>" (the queue is cleared) unless ok. Use through the
// macro, which names the calling source line.
void checkOpensslAt(const char* file, int line, bool ok, const char* what);
#define VK_CHECK_OPENSSL(ok, what) ::platform::checkOpensslAt(__FILE__, __LINE__, (ok), (what))

} // namespace platform
