// Certificates and private keys on smart cards, USB tokens and HSMs, reached through a
// PKCS#11 module.
//
// The module is, in this order: the environment variable VELLUMKEEP_PKCS11_MODULE, the
// settings value "pkcs11Module" under Software\Vellumkeep (see registry.h), else p11-kit's
// proxy module when it is installed (it loads every module the system has registered).
// Without any of them there is no token support. The module is loaded on first use, once
// per process: a run that never asks for a token certificate never loads it.
//
// A certificate object on a token counts as one of the user's certificates when a private
// key object with the same CKA_ID is on the token, or when the token hides its private
// objects until the user logs in (the key is then looked for after login).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/opensslptr.h"

namespace platform {

// Where the module comes from.
enum class Pkcs11ModuleSource { None, Environment, Settings, Default };

struct Pkcs11ModuleChoice {
    std::string path; // empty when there is no module
    Pkcs11ModuleSource source = Pkcs11ModuleSource::None;
};

// The module this process would load (nothing is loaded).
Pkcs11ModuleChoice pkcs11ModuleChoice();

struct TokenCertificate {
    UniqueX509 cert;
    std::vector<uint8_t> der;
    std::string tokenLabel;
    // True when the private key object was seen without logging in; false when the token
    // hides it until login.
    bool keySeen = false;
};

// "token:<label>": how a token certificate's place is shown to the user.
std::string tokenPlace(const std::string& tokenLabel);

// The certificates of every token present, in slot order. Loads the module on first use.
// A module chosen by the user (environment or settings) that fails to load raises Ex with
// a message naming it; the default proxy failing to load just means no tokens.
std::vector<TokenCertificate> tokenCertificates();

// The number of slots with an initialised token (loads the module); 0 without a module.
int tokenCount();

// The private key, on a token, of one certificate. Signing goes through the token: the key
// never leaves it. The module stays loaded while a TokenKey lives.
class TokenKey {
public:
    virtual ~TokenKey() = default;

    const std::string& tokenLabel() const { return m_label; }

    // True when the key can be used without logging in (or the session is logged in).
    virtual bool isOpen() const = 0;

    // Logs in with the user PIN (once per process and token; later calls on a logged-in
    // token do nothing) and opens the key. A wrong or locked PIN, a removed token or a key
    // missing after login raise Ex with a message naming the token (never the PIN).
    virtual void login(const std::string& pin) = 0;

    // The key as an OpenSSL key whose private operations run on the token (borrowed);
    // null until open.
    virtual EVP_PKEY* evpKey() const = 0;

protected:
    std::string m_label;
};

// The key of the token certificate with this DER encoding, or null when no token holds the
// certificate (loads the module on first use, like tokenCertificates()).
std::unique_ptr<TokenKey> findTokenKey(std::span<const uint8_t> certDer);

// The message for a signing attempt with a token key that is not logged in.
std::string tokenPinNeededMessage(const std::string& tokenLabel);

} // namespace platform
