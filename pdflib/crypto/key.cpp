/*
 * Opens the private key belonging to a selected Certificate and signs digests with it through
 * EVP_PKEY. aquireCertificatePrivateKey picks the source: a token key when the certificate has no
 * file, else the matching key file of My. An encrypted file key gathers other encrypted files as
 * candidates, and a certificate with no key in My falls back to a token. When the key is encrypted
 * or the token needs a login, setPin must succeed before sign or signDigest. Until then
 * requireOpen throws a message chosen by why the key is not open.
 */
#include "pdflib/crypto/key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "platform/certstore.h"
#include "platform/opensslptr.h"
#include "platform/pkcs11store.h"
#include "platform/syserror.h"

namespace pdflib {

struct PrivateKey::Handles {
    platform::UniqueEvpPkey key;
    platform::UniqueX509 cert;
};

PrivateKey::PrivateKey() : m_handles(std::make_unique<Handles>()) {}

PrivateKey::~PrivateKey() {
    // The key is released in the destructor body, before any member such as the token is
    // destroyed.
    m_handles->key.reset(); // a token key goes before the token session it runs on
}

bool PrivateKey::isOpen() const {
    return m_handles->key != nullptr;
}

EVP_PKEY* PrivateKey::evpKey() const {
    return m_handles->key.get();
}

void PrivateKey::clear() {
    m_acquired = false;
    m_encrypted = false;
    m_type = KeyType::None;
    m_bits = 0;
    m_handles->key.reset();
    m_handles->cert.reset();
    m_candidates.clear();
    m_token.reset();
}

void PrivateKey::aquireCertificatePrivateKey(const Certificate& certificate) {
    if (m_acquired)
        VK_THROW("Crypt provider already acquired - aquireCertificatePrivateKey()");
    if (!certificate.isSelected())
        VK_THROW_SYS("CryptAcquireCertificatePrivateKey", platform::syserr::kCryptENotFound);
    X509* cert = certificate.selected();

    // A certificate that came from no file of My is on a token, and so is its key.
    if (certificate.selectedFile().empty()) {
        // findTokenKey may return null; useTokenKey then throws the no-key error.
        useTokenKey(platform::findTokenKey(certificate.selectedDer()), cert);
        return;
    }
    const auto keys = certificate.store().store().keyFiles();
    const platform::StoreKeyFile* match =
        platform::CertStore::findKey(keys, cert, certificate.selectedFile());
    std::vector<std::vector<uint8_t>> candidates;
    // The matched encrypted key goes first, so setPin tries it before the other encrypted files.
    if (match != nullptr && match->encrypted)
        candidates.push_back(match->bytes);
    if (match == nullptr || match->encrypted) {
        // Any other encrypted key may be the one: the passphrase will tell.
        for (const auto& entry : keys)
            if (entry.encrypted && &entry != match)
                candidates.push_back(entry.bytes);
    }
    if (match == nullptr && candidates.empty()) {
        // The certificate may be in My while its key is on a token.
        if (auto token = platform::findTokenKey(certificate.selectedDer())) {
            useTokenKey(std::move(token), cert);
            return;
        }
        VK_THROW_SYS("CryptAcquireCertificatePrivateKey", platform::syserr::kCryptENoKeyProperty);
    }

    rememberCertificate(cert);
    // An unencrypted matched key that is already loaded is used at once. Otherwise the candidates
    // wait for setPin.
    if (match != nullptr && match->key) {
        m_handles->key = platform::upRef(match->key.get());
        m_encrypted = false;
    } else {
        m_encrypted = true;
        m_candidates = std::move(candidates);
    }
    m_acquired = true;
}

void PrivateKey::useTokenKey(std::shared_ptr<platform::TokenKey> token, X509* cert) {
    if (!token)
        VK_THROW_SYS("CryptAcquireCertificatePrivateKey", platform::syserr::kCryptENoKeyProperty);
    m_token = std::move(token);
    rememberCertificate(cert);
    if (m_token->isOpen())
        m_handles->key = platform::upRef(m_token->evpKey());
    // A token not yet logged in gives no key; the object then counts as encrypted until setPin
    // logs in.
    m_encrypted = !m_handles->key;
    m_acquired = true;
}

void PrivateKey::rememberCertificate(X509* cert) {
    m_handles->cert = platform::upRef(cert);
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    const int id = publicKey != nullptr ? EVP_PKEY_get_base_id(publicKey) : EVP_PKEY_NONE;
    // The type and size come from the certificate's public key, so they are known before the
    // private key is opened.
    m_type = id == EVP_PKEY_RSA ? KeyType::Rsa : id == EVP_PKEY_EC ? KeyType::Ec : KeyType::Other;
    m_bits = publicKey != nullptr ? EVP_PKEY_get_bits(publicKey) : 0;
}

bool PrivateKey::setPin(const std::string& pin) {
    if (!m_acquired)
        return false;
    // An open key needs no PIN, so true is returned without using pin.
    if (m_handles->key)
        return true;
    if (m_token) {
        m_token->login(pin); // raises Ex naming the token when the PIN is not taken
        m_handles->key = platform::upRef(m_token->evpKey());
        return m_handles->key != nullptr;
    }
    // Each candidate is decrypted with pin, and the first whose public key matches the certificate
    // is kept. With no match the candidates stay for another try and false is returned.
    for (const auto& bytes : m_candidates) {
        auto loaded = platform::loadPrivateKey(bytes, &pin);
        if (loaded.status == platform::KeyLoadStatus::Ok &&
            platform::publicKeyMatches(m_handles->cert.get(), loaded.key.get())) {
            m_handles->key = std::move(loaded.key);
            m_candidates.clear();
            return true;
        }
    }
    return false;
}

void PrivateKey::requireOpen() const {
    if (m_handles->key)
        return;
    // The message depends on the state: a token waiting for its PIN, an encrypted file key not yet
    // unlocked, or no key at all.
    if (m_token)
        VK_THROW(platform::tokenPinNeededMessage(m_token->tokenLabel()));
    if (m_acquired && m_encrypted)
        VK_THROW_SYS("CryptSignHash", platform::syserr::kNteBadKeyState);
    VK_THROW_SYS("CryptSignHash", platform::syserr::kNteNoKey);
}

std::vector<uint8_t> PrivateKey::sign(DigestAlgorithm algorithm,
                                      std::span<const uint8_t> data) const {
    requireOpen();
    return signDigest(algorithm, digestOf(algorithm, data));
}

std::vector<uint8_t> PrivateKey::signDigest(DigestAlgorithm algorithm,
                                            std::span<const uint8_t> digest) const {
    requireOpen();
    // The digest length must fit the algorithm; SHA-256, for example, needs exactly 32 bytes.
    if (digest.size() != digestLength(algorithm))
        VK_THROW_SYS("CryptSignHash", platform::syserr::kNteBadAlgid);
    // The mutex is locked only for token keys, serialising signing on the token among callers of
    // this object.
    std::unique_lock turn(m_tokenSigning, std::defer_lock);
    if (m_token)
        turn.lock();
    platform::UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(m_handles->key.get(), nullptr));
    VK_CHECK_OPENSSL(ctx != nullptr, "EVP_PKEY_CTX_new");
    VK_CHECK_OPENSSL(EVP_PKEY_sign_init(ctx.get()) == 1, "EVP_PKEY_sign_init");
    if (EVP_PKEY_get_base_id(m_handles->key.get()) == EVP_PKEY_RSA)
        VK_CHECK_OPENSSL(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
                         "EVP_PKEY_CTX_set_rsa_padding");
    // Setting the digest makes the signature cover the digest together with its algorithm, and
    // PKCS#1 v1.5 padding is used for RSA keys.
    VK_CHECK_OPENSSL(EVP_PKEY_CTX_set_signature_md(ctx.get(), digestMd(algorithm)) == 1,
                     "EVP_PKEY_CTX_set_signature_md");
    size_t length = 0;
    // The first call only reports the maximum size; the second signs. The resize keeps the actual
    // length, which can be smaller.
    VK_CHECK_OPENSSL(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1,
                     "EVP_PKEY_sign (length)");
    std::vector<uint8_t> signature(length);
    VK_CHECK_OPENSSL(
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) == 1,
        "EVP_PKEY_sign");
    signature.resize(length);
    return signature;
}

} // namespace pdflib
