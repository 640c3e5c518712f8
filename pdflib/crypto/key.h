// PrivateKey: the private key of the selected certificate, found in the store "My", opened
// (with its passphrase when encrypted) and used to sign. The key of a certificate on a
// hardware token stays on the token: its PIN logs in, and signing runs there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pdflib/crypto/hasher.h"

// OpenSSL's name of a key, declared as its headers declare it; only key.cpp opens them.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace platform {
class TokenKey;
}

namespace pdflib {

class Certificate;

enum class KeyType { None, Rsa, Ec, Other };

class PrivateKey {
public:
    PrivateKey();
    virtual ~PrivateKey();
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    // Forgets the key.
    void clear();

    // Finds the key of the certificate selected in certificate: an unencrypted key in My
    // whose public key matches opens at once; an encrypted one (named after the
    // certificate's thumbprint or file) waits for its passphrase; the key of a certificate
    // on a token waits for the token's PIN unless the token needs no login. None:
    // system-error Ex.
    void aquireCertificatePrivateKey(const Certificate& certificate);

    // The key's passphrase (the PIN). An encrypted key is opened at once; false when the
    // passphrase does not open a key of the certificate. An already open key accepts any.
    // For a token key the PIN logs in to the token; a wrong or locked PIN raises Ex naming
    // the token.
    bool setPin(const std::string& pin);

    bool isAcquired() const { return m_acquired; }
    // True when the key can sign now.
    bool isOpen() const;
    // True when the key found is stored encrypted.
    bool isEncrypted() const { return m_encrypted; }
    // From the certificate's public key (known before the key is opened).
    KeyType keyType() const { return m_type; }
    int keyBits() const { return m_bits; }
    // The open key (borrowed), or null.
    EVP_PKEY* evpKey() const;

    // Signs data: digest with algorithm, then RSA PKCS#1 v1.5 (DigestInfo) or ECDSA (DER
    // ECDSA-Sig-Value), most significant byte first. Raises Ex when the key is not open.
    std::vector<uint8_t> sign(DigestAlgorithm algorithm, std::span<const uint8_t> data) const;
    // The same over a finished digest value.
    std::vector<uint8_t> signDigest(DigestAlgorithm algorithm,
                                    std::span<const uint8_t> digest) const;

private:
    void requireOpen() const;
    void useTokenKey(std::shared_ptr<platform::TokenKey> token, X509* cert);
    void rememberCertificate(X509* cert);

    bool m_acquired = false;
    bool m_encrypted = false;
    KeyType m_type = KeyType::None;
    int m_bits = 0;
    // The open key and the certificate it belongs to (OpenSSL handles, in key.cpp).
    struct Handles;
    std::unique_ptr<Handles> m_handles;
    // Encrypted key files that may hold the key, most likely first.
    std::vector<std::vector<uint8_t>> m_candidates;
    // The key on a token, when the certificate's key is there.
    std::shared_ptr<platform::TokenKey> m_token;
    // A token signs one thing at a time in its session: documents signed at once with its key
    // take turns.
    mutable std::mutex m_tokenSigning;
};

} // namespace pdflib
