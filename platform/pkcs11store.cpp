/*
 * Finds signing certificates and their private keys on PKCS#11 tokens through libp11.
 * pkcs11ModuleChoice picks a module path from the environment, then the settings, then a built-in
 * proxy. ModuleHolder loads that module with its slot list on the first call to tokenCertificates,
 * tokenCount or findTokenKey, and keeps it for the run. findTokenKey matches a certificate by its
 * DER bytes and returns a Pkcs11Key that shares the module and opens the key at once or after
 * login with a PIN. libp11 failures are read from OpenSSL's error queue and cleared from it.
 */
#include "platform/pkcs11store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <p11-kit/pkcs11.h>

#include "base/ex.h"
#include "platform/certstore.h"
#include "platform/debug.h"
#include "platform/registry.h"

#ifndef VK_P11_PROXY_MODULE
// Empty unless set at build time; pkcs11ModuleChoice then offers no default module.
#define VK_P11_PROXY_MODULE ""
#endif

namespace platform {

namespace {

constexpr char kSettingsKey[] = "Software\\Vellumkeep";
constexpr char kSettingsValue[] = "pkcs11Module";
constexpr char kEnvironmentVariable[] = "VELLUMKEEP_PKCS11_MODULE";

// Where the user is told to fix the module choice.
std::string moduleOrigin(Pkcs11ModuleSource source) {
    // None, and any value outside the enumeration, fall through to "no setting".
    switch (source) {
    case Pkcs11ModuleSource::Environment:
        return std::string("the environment variable ") + kEnvironmentVariable;
    case Pkcs11ModuleSource::Settings:
        return std::string("the settings value ") + kSettingsValue + " in " +
               registryFilePath().string();
    case Pkcs11ModuleSource::Default:
        return "the default p11-kit proxy";
    case Pkcs11ModuleSource::None:
        break;
    }
    return "no setting";
}

// The PKCS#11 return value behind libp11's last error (0 when there is none), with the
// error queue emptied.
unsigned long takeTokenError() {
    // The newest entry is read before the queue is cleared; login compares its reason field with
    // the CKR_ codes.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    return error == 0 ? 0 : static_cast<unsigned long>(ERR_GET_REASON(error));
}

std::string tokenName(const std::string& label) {
    return "\"" + label + "\"";
}

// A loaded module with its slot list. Released when the last user lets go of it.
struct Module {
    PKCS11_CTX* ctx = nullptr;
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;
    std::string path;

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Slots are released before their context is unloaded and freed. The queue is cleared so that
    // errors from teardown do not show up in a later check.
    ~Module() {
        if (slots != nullptr)
            PKCS11_release_all_slots(ctx, slots, slotCount);
        if (ctx != nullptr) {
            PKCS11_CTX_unload(ctx);
            PKCS11_CTX_free(ctx);
        }
        ERR_clear_error();
    }

    std::span<PKCS11_SLOT> slotList() const { return {slots, slotCount}; }
};

// The module of this process: loaded on first use, kept for the rest of the run.
class ModuleHolder {
public:
    ModuleHolder() {
        // Initialised before this holder exists, OpenSSL is cleaned up only after the
        // holder (and the module's keys) are gone at exit.
        OPENSSL_init_crypto(0, nullptr);
    }

    // The module, or null when there is none. Raises Ex when a module the user chose does
    // not load (each time it is asked for).
    std::shared_ptr<Module> get() {
        // Loading is tried once per process, even when it fails. With no choice (an empty path),
        // m_module stays null and m_error stays empty, so get returns null without raising.
        if (!m_tried) {
            m_tried = true;
            m_choice = pkcs11ModuleChoice();
            if (!m_choice.path.empty())
                m_module = load();
        }
        // A failing default module leaves m_error empty (fail only logs it), so get returns null
        // quietly; a module the user chose raises on every call.
        if (!m_module && !m_error.empty())
            VK_THROW(m_error);
        return m_module;
    }

private:
    std::shared_ptr<Module> load() {
        auto module = std::make_shared<Module>();
        module->path = m_choice.path;
        module->ctx = PKCS11_CTX_new();
        if (module->ctx == nullptr) {
            ERR_clear_error();
            return fail("cannot create a PKCS#11 context");
        }
        // A missing file is told apart before the loader tries it (and prints its own
        // complaint). The slot list of a loaded module is read at once: a module that cannot
        // list its slots is as useless as one that does not load.
        std::error_code ec;
        // The error_code overload does not throw: a path that cannot be examined counts as
        // missing.
        const bool present = std::filesystem::is_regular_file(module->path, ec);
        if (!present || PKCS11_CTX_load(module->ctx, module->path.c_str()) != 0) {
            ERR_clear_error();
            // The context is freed here and nulled so that the Module's destructor does not unload
            // a module that never loaded.
            PKCS11_CTX_free(module->ctx);
            module->ctx = nullptr;
            return fail(present ? "it is not a PKCS#11 module or it failed to start"
                                : "the file does not exist");
        }
        if (PKCS11_enumerate_slots(module->ctx, &module->slots, &module->slotCount) != 0) {
            ERR_clear_error();
            // Nulled so the destructor releases no slot list; it still unloads and frees the
            // context when the returned null drops the last reference.
            module->slots = nullptr;
            module->slotCount = 0;
            return fail("it cannot list its slots");
        }
        // Modules tear down their own static data at exit, after everything constructed
        // before them: this guard, made once the module runs, lets go of the module first.
        struct ReleaseAtExit {
            ModuleHolder& holder;
            ~ReleaseAtExit() { holder.m_module.reset(); }
        };
        // Built only on the first successful load, after the module's own static data, so it is
        // destroyed before that data at exit. holder() is constructed before it, so its reference
        // to the holder stays valid until then.
        static const ReleaseAtExit release{*this};
        return module;
    }

    // A default module that fails only means there is no token support, so it is logged. A failing
    // user choice is stored for get to raise, together with how to change the choice.
    std::shared_ptr<Module> fail(const std::string& reason) {
        const std::string text = "Cannot load the PKCS#11 module " + m_choice.path + " (from " +
                                 moduleOrigin(m_choice.source) + "): " + reason;
        if (m_choice.source == Pkcs11ModuleSource::Default) {
            debugOutput(text); // no module asked for: no token support
        } else {
            m_error = text + ". Set " + kEnvironmentVariable + " or the settings value " +
                      kSettingsValue + " to the module of your token, or unset it.";
        }
        return nullptr;
    }

    bool m_tried = false;
    Pkcs11ModuleChoice m_choice;
    std::shared_ptr<Module> m_module;
    std::string m_error;
};

// Constructed on its first call; the language makes that construction happen once, even across
// threads.
ModuleHolder& holder() {
    static ModuleHolder instance;
    return instance;
}

// Slots without a token, or with an uninitialised one, are skipped by every search and count.
bool usableToken(const PKCS11_SLOT& slot) {
    return slot.token != nullptr && slot.token->initialized != 0;
}

// A null ID gives an empty span whatever the length, so a missing ID compares equal to an empty
// one.
std::span<const uint8_t> idOf(const unsigned char* id, size_t length) {
    return {id, id == nullptr ? 0 : length};
}

// The four-iterator form also compares lengths: 01 02 does not match 01.
bool sameId(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The private key objects of a token visible in its session now.
std::span<PKCS11_KEY> visibleKeys(PKCS11_TOKEN* token) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    // A failed enumeration reads like a token with no keys. A token that hides private objects
    // until login lists none before login.
    if (PKCS11_enumerate_keys(token, &keys, &count) != 0) {
        ERR_clear_error();
        return {};
    }
    return {keys, keys == nullptr ? 0 : count};
}

PKCS11_KEY* keyWithId(PKCS11_TOKEN* token, std::span<const uint8_t> id) {
    // Only private key objects count; the first one with the ID is taken.
    for (auto& key : visibleKeys(token))
        if (key.isPrivate != 0 && sameId(idOf(key.id, key.id_len), id))
            return &key;
    return nullptr;
}

std::span<PKCS11_CERT> certificatesOf(PKCS11_TOKEN* token) {
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    if (PKCS11_enumerate_certs(token, &certs, &count) != 0) {
        ERR_clear_error();
        return {};
    }
    return {certs, certs == nullptr ? 0 : count};
}

class Pkcs11Key final : public TokenKey {
public:
    // The shared module keeps the slot array, which m_slot points into, alive for as long as this
    // key lives. open can throw from here when a visible key cannot be used.
    Pkcs11Key(std::shared_ptr<Module> module, PKCS11_SLOT* slot, std::vector<uint8_t> id)
        : m_module(std::move(module)), m_slot(slot), m_id(std::move(id)) {
        m_label = slot->token->label != nullptr ? slot->token->label : "";
        // Keys that need no login (or a session already logged in) open at once.
        if (PKCS11_KEY* key = keyWithId(slot->token, m_id))
            open(key);
    }

    bool isOpen() const override { return m_key != nullptr; }
    EVP_PKEY* evpKey() const override { return m_key.get(); }

    void login(const std::string& pin) override {
        if (m_key)
            return;
        PKCS11_TOKEN* token = m_slot->token;
        if (token == nullptr)
            VK_THROW("The token " + tokenName(m_label) +
                     " is no longer present: insert it and sign again");
        // A locked PIN is reported before any login is tried.
        if (token->userPinLocked != 0)
            VK_THROW(lockedMessage());
        int loggedIn = 0;
        // When the state cannot be read, it counts as not logged in and a login is tried.
        if (PKCS11_is_logged_in(m_slot, 0, &loggedIn) != 0) {
            ERR_clear_error();
            loggedIn = 0;
        }
        if (loggedIn == 0 && PKCS11_login(m_slot, 0, pin.c_str()) != 0) {
            const unsigned long rv = takeTokenError();
            switch (rv) {
            // Another session's login is as good as this one: the key lookup follows.
            case CKR_USER_ALREADY_LOGGED_IN:
                break;
            case CKR_PIN_INCORRECT:
            case CKR_PIN_INVALID:
            case CKR_PIN_LEN_RANGE:
                VK_THROW("Wrong PIN for the token " + tokenName(m_label) +
                         ": give the token's user PIN with /pass" + triesLeftNote());
            case CKR_PIN_LOCKED:
                VK_THROW(lockedMessage());
            case CKR_PIN_EXPIRED:
                VK_THROW("The user PIN of the token " + tokenName(m_label) +
                         " has expired: change it with the token's own tools, then sign with "
                         "the new PIN in /pass");
            case CKR_TOKEN_NOT_PRESENT:
            case CKR_DEVICE_REMOVED:
                VK_THROW("The token " + tokenName(m_label) +
                         " is no longer present: insert it and sign again");
            default:
                VK_THROWF("Cannot log in to the token %s (PKCS#11 error 0x%lx): check the token "
                          "and the PIN given with /pass",
                          tokenName(m_label).c_str(), rv);
            }
        }
        // After login the token may show private objects it hid before, so the key is looked up
        // again.
        PKCS11_KEY* key = keyWithId(token, m_id);
        if (key == nullptr)
            VK_THROW("The token " + tokenName(m_label) +
                     " holds no private key with the ID of the selected certificate");
        open(key);
    }

private:
    void open(PKCS11_KEY* key) {
        // libp11 returns a new EVP_PKEY for the token key; the handle owns it, and null is
        // refused.
        m_key.reset(PKCS11_get_private_key(key));
        if (!m_key) {
            ERR_clear_error();
            VK_THROW("The private key of the selected certificate on the token " +
                     tokenName(m_label) + " cannot be used for signing");
        }
    }

    std::string lockedMessage() const {
        return "The user PIN of the token " + tokenName(m_label) +
               " is locked after too many wrong PINs: unblock it with the token's own tools "
               "(its security officer PIN or PUK), then sign with /pass";
    }

    std::string triesLeftNote() const {
        const PKCS11_TOKEN* token = m_slot->token;
        // The final-try flag is checked first because it is the stronger warning.
        if (token != nullptr && token->userPinFinalTry != 0)
            return " (one try left before the PIN locks)";
        if (token != nullptr && token->userPinCountLow != 0)
            return " (few tries left before the PIN locks)";
        return {};
    }

    std::shared_ptr<Module> m_module;
    PKCS11_SLOT* m_slot;
    std::vector<uint8_t> m_id;
    UniqueEvpPkey m_key;
};

} // namespace

Pkcs11ModuleChoice pkcs11ModuleChoice() {
    // An empty variable counts as unset and so does an empty settings value; the proxy is used
    // only if its file exists. With none of these, the empty choice means no module.
    if (const char* value = std::getenv(kEnvironmentVariable); value != nullptr && *value != 0)
        return {value, Pkcs11ModuleSource::Environment};
    if (auto value = registryReadString(kSettingsKey, kSettingsValue); value && !value->empty())
        return {*value, Pkcs11ModuleSource::Settings};
    const std::string proxy = VK_P11_PROXY_MODULE;
    std::error_code ec;
    if (!proxy.empty() && std::filesystem::exists(proxy, ec))
        return {proxy, Pkcs11ModuleSource::Default};
    return {};
}

// Tokens are named by their label, not by a file path.
std::string tokenPlace(const std::string& tokenLabel) {
    return "token:" + tokenLabel;
}

std::vector<TokenCertificate> tokenCertificates() {
    std::vector<TokenCertificate> result;
    const std::shared_ptr<Module> module = holder().get();
    if (!module)
        return result;
    for (auto& slot : module->slotList()) {
        if (!usableToken(slot))
            continue;
        PKCS11_TOKEN* token = slot.token;
        // Keys are listed once per token and compared with every certificate ID.
        const auto keys = visibleKeys(token);
        for (const auto& cert : certificatesOf(token)) {
            if (cert.x509 == nullptr)
                continue;
            const auto id = idOf(cert.id, cert.id_len);
            const bool keySeen = std::any_of(keys.begin(), keys.end(), [&](const PKCS11_KEY& k) {
                return k.isPrivate != 0 && sameId(idOf(k.id, k.id_len), id);
            });
            // Without a key in sight the certificate is only a candidate when the token
            // hides its private objects until login.
            if (!keySeen && token->loginRequired == 0)
                continue;
            TokenCertificate entry;
            // libp11 still owns cert.x509, so the entry takes a reference of its own.
            entry.cert = upRef(cert.x509);
            entry.der = certificateDer(cert.x509);
            entry.tokenLabel = token->label != nullptr ? token->label : "";
            entry.keySeen = keySeen;
            result.push_back(std::move(entry));
        }
    }
    return result;
}

int tokenCount() {
    // Like the other lookups, this can raise when the module the user chose does not load.
    const std::shared_ptr<Module> module = holder().get();
    if (!module)
        return 0;
    const auto slots = module->slotList();
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), usableToken));
}

std::unique_ptr<TokenKey> findTokenKey(std::span<const uint8_t> certDer) {
    const std::shared_ptr<Module> module = holder().get();
    if (!module)
        return nullptr;
    for (auto& slot : module->slotList()) {
        if (!usableToken(slot))
            continue;
        // The certificate is matched by its whole DER encoding, and the first match over all slots
        // wins.
        for (const auto& cert : certificatesOf(slot.token)) {
            if (cert.x509 == nullptr)
                continue;
            const auto der = certificateDer(cert.x509);
            if (!std::equal(der.begin(), der.end(), certDer.begin(), certDer.end()))
                continue;
            // A certificate without an ID gives an empty ID, which keyWithId matches only with a
            // key that also has none.
            std::vector<uint8_t> id(cert.id, cert.id + (cert.id == nullptr ? 0 : cert.id_len));
            // &slot points into the module's slot array, which the shared module keeps alive.
            return std::make_unique<Pkcs11Key>(module, &slot, std::move(id));
        }
    }
    return nullptr;
}

std::string tokenPinNeededMessage(const std::string& tokenLabel) {
    return "The private key of the selected certificate is on the token " + tokenName(tokenLabel) +
           ": give the token's user PIN with /pass";
}

} // namespace platform
