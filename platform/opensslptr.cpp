/*
 * Gives each forward-declared OpenSSL handle type its OpenSSL free function, wraps lent objects in
 * owning handles by taking a reference of their own, and turns this thread's OpenSSL error queue
 * into text. checkOpensslAt drains that queue into the message of the Ex it raises, so the errors
 * of one failure do not reach the next check.
 */
#include "platform/opensslptr.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/ex.h"

namespace platform {

void OpensslFree::operator()(BIO* p) const noexcept {
    BIO_free_all(p);
}
void OpensslFree::operator()(X509* p) const noexcept {
    X509_free(p);
}
void OpensslFree::operator()(X509_CRL* p) const noexcept {
    X509_CRL_free(p);
}
void OpensslFree::operator()(X509_STORE* p) const noexcept {
    X509_STORE_free(p);
}
void OpensslFree::operator()(X509_STORE_CTX* p) const noexcept {
    X509_STORE_CTX_free(p);
}
void OpensslFree::operator()(EVP_PKEY* p) const noexcept {
    EVP_PKEY_free(p);
}
void OpensslFree::operator()(EVP_PKEY_CTX* p) const noexcept {
    EVP_PKEY_CTX_free(p);
}
void OpensslFree::operator()(EVP_MD_CTX* p) const noexcept {
    EVP_MD_CTX_free(p);
}
void OpensslFree::operator()(OCSP_REQUEST* p) const noexcept {
    OCSP_REQUEST_free(p);
}
void OpensslFree::operator()(OCSP_RESPONSE* p) const noexcept {
    OCSP_RESPONSE_free(p);
}
void OpensslFree::operator()(OCSP_BASICRESP* p) const noexcept {
    OCSP_BASICRESP_free(p);
}
void OpensslFree::operator()(OCSP_CERTID* p) const noexcept {
    OCSP_CERTID_free(p);
}
void OpensslFree::operator()(PKCS12* p) const noexcept {
    PKCS12_free(p);
}
void OpensslFree::operator()(AUTHORITY_INFO_ACCESS* p) const noexcept {
    AUTHORITY_INFO_ACCESS_free(p);
}
void OpensslFree::operator()(CRL_DIST_POINTS* p) const noexcept {
    CRL_DIST_POINTS_free(p);
}
// sk_X509_pop_free calls X509_free on each certificate and then frees the stack itself.
void OpensslFree::operator()(STACK_OF(X509) * p) const noexcept {
    sk_X509_pop_free(p, X509_free);
}

// The reference count is raised before wrapping, so freeing the handle gives back only this
// reference and the lender's stays valid; null gives an empty handle.
UniqueX509 upRef(X509* cert) {
    if (cert != nullptr)
        X509_up_ref(cert);
    return UniqueX509(cert);
}

UniqueEvpPkey upRef(EVP_PKEY* key) {
    if (key != nullptr)
        EVP_PKEY_up_ref(key);
    return UniqueEvpPkey(key);
}

std::string takeOpensslErrors() {
    std::string text;
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = 0;
    // Each call removes the oldest entry, and 0 means the queue is empty. Example: entries A and
    // B, with text x on B, give "A; B (x)".
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
        // The extra data is added only when OpenSSL marks it as text and it is not empty.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text;
}

void clearOpensslErrors() {
    ERR_clear_error();
}

// On success the queue is left untouched; only a failure drains it.
void checkOpensslAt(const char* file, int line, bool ok, const char* what) {
    if (ok)
        return;
    std::string errors = takeOpensslErrors();
    std::string message = std::string(what) + " failed";
    if (!errors.empty())
        message += ": " + errors;
    throw pdflib::Ex(file, line, std::move(message));
}

} // namespace platform
