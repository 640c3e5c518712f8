// VellumkeepCerts: manages the certificate store that VellumkeepSign signs from.
//
// The store is $VELLUMKEEP_HOME/store (default ~/.config/vellumkeep/store) with the folders
// My (your certificates and their private keys), CA (intermediate certificates) and Root
// (roots you trust in addition to the system's).
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "platform/certstore.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/opensslptr.h"
#include "platform/pkcs11store.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using platform::StoreKind;

// Printed by /help, and after the error line of every usage error.
const char kUsage[] =
    "Usage: VellumkeepCerts /list [/store My|CA|Root]\n"
    "       VellumkeepCerts /import file.p12 /pass secret\n"
    "       VellumkeepCerts /import file [/pass secret] [/store My|CA|Root]\n"
    "       VellumkeepCerts /trust root.pem\n"
    "       VellumkeepCerts /delete thumbprint [/store My|CA|Root]\n"
    "       VellumkeepCerts /help | /version\n"
    "Every option may also be written --name value or --name=value (-h for help).\n"
    "\n"
    "Manages the certificate store used by VellumkeepSign, in\n"
    "$VELLUMKEEP_HOME/store (default ~/.config/vellumkeep/store):\n"
    "  My    your signing certificates and their private keys, and the certificates\n"
    "        on hardware tokens (PKCS#11 module: $VELLUMKEEP_PKCS11_MODULE, else the\n"
    "        settings value pkcs11Module, else p11-kit's proxy)\n"
    "  CA    intermediate certificates\n"
    "  Root  root certificates you trust (besides the system's)\n"
    "\n"
    "  /list            list the certificates of a store (My by default): thumbprint,\n"
    "                   subject, issuer, expiry, and whether a private key is present\n"
    "                   and encrypted\n"
    "  /import file     a PKCS#12 file (.p12, .pfx): its certificate goes into My, its\n"
    "                   key into My (encrypted with the same /pass), its chain into CA;\n"
    "                   any other file: the PEM or DER certificates and private keys in it\n"
    "                   (certificates into My or /store; keys into My, encrypted with /pass\n"
    "                   when given; /pass also opens an encrypted key)\n"
    "  /pass secret     passphrase of the PKCS#12 file or key\n"
    "  /trust file      trust the root certificate(s) in file (PEM or DER): into Root\n"
    "  /delete thumb    remove the certificate with this SHA-1 thumbprint (and, in My, its\n"
    "                   key)\n"
    "  /store name      My, CA or Root\n"
    "  /help            this text\n"
    "  /version         the program's version and the OpenSSL version in use\n";

// Option names lowercase and without their prefix, each mapped to its value; options that take no
// value map to an empty string, so presence is tested with has, never through the value.
struct Options {
    std::map<std::string, std::string> values;
    bool has(const std::string& name) const { return values.count(name) != 0; }
    // A missing option gives an empty string, the same as an option given with an empty value.
    std::string get(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// An error in the command line; main prints it followed by the usage text.
class UsageError : public std::exception {
public:
    explicit UsageError(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A failure of the requested operation (the usage text is not repeated for it).
class Failure : public std::exception {
public:
    explicit Failure(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// "/name value" pairs, or "--name value" and "--name=value"; /list, /help and /version take
// no value, and -h is /help. A value may itself begin with a slash (absolute paths).
Options parseArguments(int argc, char** argv) {
    // Every accepted option name and whether it takes a value; "?" is a second spelling of help,
    // reached as "/?" or "--?".
    static const std::map<std::string, bool> kTakesValue = {
        {"list", false}, {"help", false}, {"?", false},     {"version", false}, {"import", true},
        {"pass", true},  {"trust", true}, {"delete", true}, {"store", true},
    };
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name;
        std::optional<std::string> inlineValue;
        // "-h" is the only single-dash form accepted; "--" alone and any other dash argument fall
        // through to "Unexpected argument".
        if (arg == "-h") {
            name = "help";
        } else if (arg.size() > 2 && arg.starts_with("--")) {
            name = arg.substr(2);
            // Only the first '=' splits: "--store=My" gives name "store" and value "My",
            // "--pass=a=b" gives value "a=b".
            if (const size_t equals = name.find('='); equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
        } else if (arg.size() >= 2 && arg[0] == '/') {
            name = arg.substr(1);
        } else {
            throw UsageError("Unexpected argument: " + arg);
        }
        // Names are lowercased, so /LIST and --List are one option, while the error messages still
        // quote the argument as typed.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto known = kTakesValue.find(name);
        if (known == kTakesValue.end())
            throw UsageError("Unknown option: " + arg);
        // Duplicates are found after lowercasing, so "/list --list" is rejected although the
        // spellings differ.
        if (options.has(name))
            throw UsageError("Option given twice: " + arg);
        std::string value;
        // The next argument is taken as the value whatever it looks like, so "--trust --list"
        // makes "--list" the file name.
        if (known->second) {
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 >= argc)
                throw UsageError("Option " + arg + " needs a value");
            else
                value = argv[++i];
        } else if (inlineValue) {
            // An inline value exists only for the "--" spelling, which is why the message uses
            // that prefix.
            throw UsageError("Option --" + name + " takes no value");
        }
        // An option without a value is stored with an empty string.
        options.values[name] = value;
    }
    return options;
}

// Returns fallback when /store is absent; the value is matched case-insensitively, and the error
// quotes it as given.
StoreKind storeKind(const Options& options, StoreKind fallback) {
    if (!options.has("store"))
        return fallback;
    std::string name = options.get("store");
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "my")
        return StoreKind::My;
    if (name == "ca")
        return StoreKind::CA;
    if (name == "root")
        return StoreKind::Root;
    throw UsageError("Unknown store: " + options.get("store") + " (My, CA or Root)");
}

std::string utf8(const std::u16string& text) {
    return platform::utf16ToUtf8(text);
}

std::string expiry(X509* cert) {
    struct tm when {};
    // notAfter is converted to broken-down UTC; "?" is returned when the conversion fails.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1)
        return "?";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
    return text;
}

void printCertificate(X509* cert) {
    std::printf("Thumbprint: %s\n", platform::certificateThumbprint(cert).c_str());
    std::printf("Subject:    %s\n",
                utf8(pdflib::distinguishedName(X509_get_subject_name(cert))).c_str());
    std::printf("Issuer:     %s\n",
                utf8(pdflib::distinguishedName(X509_get_issuer_name(cert))).c_str());
    // X509_cmp_time is negative when notAfter lies before the platform clock's current time.
    std::time_t now = static_cast<std::time_t>(platform::unixTime());
    const bool expired = X509_cmp_time(X509_get0_notAfter(cert), &now) < 0;
    std::printf("Expires:    %s%s\n", expiry(cert).c_str(), expired ? " (expired)" : "");
}

// Prints one block per certificate file of the store, and for My the token certificates after
// them, with a blank line between blocks; first tracks across both loops whether anything was
// printed yet.
int list(const platform::CertStore& store, StoreKind kind) {
    const auto certs = store.certificates(kind);
    std::vector<platform::StoreKeyFile> keys;
    // Key files exist only in My, so other stores show no Key line.
    if (kind == StoreKind::My)
        keys = store.keyFiles();
    bool first = true;
    for (const auto& entry : certs) {
        X509* cert = entry.cert.get();
        if (!first)
            std::printf("\n");
        first = false;
        printCertificate(cert);
        if (kind == StoreKind::My) {
            // The key is looked up among the loaded key files by certificate and certificate file;
            // a null result prints "none".
            const auto* key = platform::CertStore::findKey(keys, cert, entry.file);
            std::printf("Key:        %s\n", key == nullptr   ? "none"
                                            : key->encrypted ? "present, encrypted"
                                                             : "present, not encrypted");
        }
        std::printf("File:       %s\n", entry.file.string().c_str());
    }
    // The certificates on hardware tokens belong to My as well.
    std::vector<platform::TokenCertificate> tokenCerts;
    std::string tokenError;
    // A token error is held back until the file certificates, and the "No certificates" line when
    // nothing was found, have been printed, and is then thrown as a Failure, so the exit code is 1
    // despite the output.
    if (kind == StoreKind::My) {
        try {
            tokenCerts = platform::tokenCertificates();
        } catch (const pdflib::Ex& e) {
            tokenError = e.message();
        }
    }
    for (const auto& entry : tokenCerts) {
        if (!first)
            std::printf("\n");
        first = false;
        printCertificate(entry.cert.get());
        std::printf("Key:        %s\n",
                    entry.keySeen ? "on the token" : "on the token (seen after login)");
        std::printf("Token:      %s\n", platform::tokenPlace(entry.tokenLabel).c_str());
    }
    // Printed only when neither the files nor the tokens yielded a certificate.
    if (first)
        std::printf("No certificates in %s (%s)\n", platform::storeFolderName(kind),
                    store.folder(kind).string().c_str());
    if (!tokenError.empty())
        throw Failure(tokenError);
    return 0;
}

// OpenSSL 3 reads PKCS#12 files with old ciphers (RC2-40, 3DES) only through its legacy
// provider; it is loaded when the first attempt fails.
bool loadLegacyProvider() {
    // Loads the legacy provider together with the default one, since once any provider is loaded
    // explicitly OpenSSL 3 no longer loads the default provider by itself.
    struct Providers {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            if (fallback != nullptr)
                OSSL_PROVIDER_unload(fallback);
            if (legacy != nullptr)
                OSSL_PROVIDER_unload(legacy);
        }
    };
    // Being static, the providers are loaded once on the first call, reused by later calls, and
    // unloaded at program exit.
    static const Providers providers;
    // Errors left by loading are cleared so they do not show up in a later error report.
    platform::clearOpensslErrors();
    return providers.legacy != nullptr && providers.fallback != nullptr;
}

// The choice rests on the extension alone, case-insensitively, so "KEY.PFX" counts too.
bool isPkcs12File(const fs::path& path) {
    std::string ext = path.extension().string();
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".p12" || ext == ".pfx";
}

// Imports the certificate of a PKCS#12 file into My, its key (if any) under that certificate's
// thumbprint, and every further certificate into CA; the passphrase opens the file and also
// encrypts the stored key.
int importPkcs12(const platform::CertStore& store, const fs::path& file,
                 const std::string& passphrase) {
    const auto bytes = platform::readWholeFile(file);
    // A missing file and an empty one both report "Cannot read".
    if (bytes.empty())
        throw Failure("Cannot read " + file.string());
    const unsigned char* p = bytes.data();
    // d2i_PKCS12 moves p past what it read, which is why p is reset before the second decode.
    platform::UniquePkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12) {
        platform::clearOpensslErrors();
        throw Failure(file.string() + " is not a PKCS#12 file");
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    int parsed = PKCS12_parse(p12.get(), passphrase.c_str(), &rawKey, &rawCert, &rawCa);
    // The second attempt runs only after the first parse failed and both providers loaded; the
    // file is decoded again from its first byte.
    if (parsed != 1 && loadLegacyProvider()) {
        p = bytes.data();
        p12.reset(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
        parsed = p12 ? PKCS12_parse(p12.get(), passphrase.c_str(), &rawKey, &rawCert, &rawCa) : 0;
    }
    // The smart pointers take ownership whether or not parsing succeeded.
    platform::UniqueEvpPkey key(rawKey);
    platform::UniqueX509 cert(rawCert);
    platform::UniqueX509Stack ca(rawCa);
    if (parsed != 1) {
        const std::string errors = platform::takeOpensslErrors();
        // A wrong password is told apart from other failures by checking the MAC; a file with no
        // MAC, or whose MAC verifies, reports OpenSSL's error text instead.
        const bool macFailed = p12 && PKCS12_mac_present(p12.get()) &&
                               PKCS12_verify_mac(p12.get(), passphrase.c_str(),
                                                 static_cast<int>(passphrase.size())) != 1;
        platform::clearOpensslErrors();
        throw Failure(macFailed ? "Wrong password for " + file.string()
                                : "Cannot read " + file.string() + ": " + errors);
    }
    if (!cert)
        throw Failure(file.string() + " holds no certificate");
    // A key is optional, but one that is present must match the certificate's public key.
    if (key && !platform::publicKeyMatches(cert.get(), key.get()))
        throw Failure(file.string() + ": the private key does not belong to its certificate");

    const std::string thumbprint = platform::certificateThumbprint(cert.get());
    // The certificate goes into My first; the key is then stored under its thumbprint, as
    // My/<thumbprint>.key in the tests.
    store.addCertificate(StoreKind::My, cert.get());
    std::printf("Imported certificate %s into My\n", thumbprint.c_str());
    if (key) {
        // The same passphrase encrypts the stored key; an empty one leaves it unencrypted, as the
        // message says.
        store.addKey(thumbprint, key.get(), passphrase);
        std::printf("Imported its private key into My%s\n",
                    passphrase.empty() ? " (not encrypted: no /pass given)" : " (encrypted)");
    } else {
        std::printf("Note: %s holds no private key for it\n", file.string().c_str());
    }
    // Every further certificate goes into CA, self-signed ones included; these only get a note,
    // and trusting them needs /trust.
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
        X509* extra = sk_X509_value(ca.get(), i);
        const fs::path path = store.addCertificate(StoreKind::CA, extra);
        std::printf("Imported chain certificate %s into CA\n",
                    platform::certificateThumbprint(extra).c_str());
        if (platform::isSelfSigned(extra))
            std::printf("Note: its root is not trusted by this import; to trust it:\n"
                        "  VellumkeepCerts /trust %s\n",
                        path.string().c_str());
    }
    return 0;
}

// Imports a PKCS#12 file, or the PEM or DER certificates and the private key of any other file;
// certificates go into the /store folder (My by default), a key always into My under a matching
// certificate.
int importFile(const platform::CertStore& store, const fs::path& file, const Options& options) {
    const std::string passphrase = options.get("pass");
    // The PKCS#12 path ignores /store.
    if (isPkcs12File(file))
        return importPkcs12(store, file, passphrase);
    const auto bytes = platform::readWholeFile(file);
    if (bytes.empty())
        throw Failure("Cannot read " + file.string());
    const StoreKind kind = storeKind(options, StoreKind::My);
    auto certs = platform::readCertificates(bytes);
    // Without /pass a null pointer is passed, so an encrypted key comes back as NeedsPassphrase;
    // an empty /pass is still passed as a passphrase.
    auto loaded = platform::loadPrivateKey(bytes, options.has("pass") ? &passphrase : nullptr);
    if (loaded.status == platform::KeyLoadStatus::NeedsPassphrase)
        throw Failure("The private key in " + file.string() +
                      " is encrypted: give its passphrase with /pass");
    if (loaded.status == platform::KeyLoadStatus::BadPassphrase)
        throw Failure("Wrong password for the private key in " + file.string());
    // A file holding only certificates or only a key is accepted; one with neither is an error.
    if (certs.empty() && loaded.status != platform::KeyLoadStatus::Ok)
        throw Failure(file.string() + " holds no certificate and no private key");

    for (auto& cert : certs) {
        store.addCertificate(kind, cert.get());
        std::printf("Imported certificate %s into %s\n",
                    platform::certificateThumbprint(cert.get()).c_str(),
                    platform::storeFolderName(kind));
    }
    if (loaded.status == platform::KeyLoadStatus::Ok) {
        // The key is named after its certificate, which must be in My (or in this file).
        std::optional<std::string> owner;
        // A matching certificate from this file wins, even one just put into CA or Root; with
        // several matches the last one is kept.
        for (auto& cert : certs)
            if (platform::publicKeyMatches(cert.get(), loaded.key.get()))
                owner = platform::certificateThumbprint(cert.get());
        // Only when the file has no match is My scanned for the key's certificate.
        if (!owner)
            for (auto& entry : store.certificates(StoreKind::My))
                if (platform::publicKeyMatches(entry.cert.get(), loaded.key.get()))
                    owner = platform::certificateThumbprint(entry.cert.get());
        if (!owner)
            throw Failure("No certificate in My belongs to the private key in " + file.string() +
                          ": import the certificate first");
        // The key is stored under its owner's thumbprint, encrypted when the passphrase is not
        // empty.
        store.addKey(*owner, loaded.key.get(), passphrase);
        std::printf("Imported the private key of %s into My%s\n", owner->c_str(),
                    passphrase.empty() ? "" : " (encrypted)");
    }
    return 0;
}

// A missing or unreadable file yields no certificates and so "No certificate in"; a certificate
// that is not self-signed draws a warning but is added to Root all the same.
int trust(const platform::CertStore& store, const fs::path& file) {
    auto certs = platform::readCertificates(platform::readWholeFile(file));
    if (certs.empty())
        throw Failure("No certificate in " + file.string());
    for (auto& cert : certs) {
        if (!platform::isSelfSigned(cert.get()))
            std::printf("Warning: %s is not self-signed; it is trusted as an anchor anyway\n",
                        platform::certificateThumbprint(cert.get()).c_str());
        store.addCertificate(StoreKind::Root, cert.get());
        std::printf("Trusted root %s (%s)\n", platform::certificateThumbprint(cert.get()).c_str(),
                    utf8(pdflib::distinguishedName(X509_get_subject_name(cert.get()))).c_str());
    }
    return 0;
}

// Spaces and colons are dropped first, so openssl's "AB:CD:..." form is accepted; the format error
// quotes the input as typed, the not-found error the cleaned form.
int remove(const platform::CertStore& store, const std::string& thumbprint, StoreKind kind) {
    std::string clean;
    for (const char c : thumbprint)
        if (c != ' ' && c != ':')
            clean += c;
    // 40 hex characters is the length of a 20-byte SHA-1 digest in hex.
    if (clean.size() != 40 ||
        clean.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Failure("A thumbprint is 40 hexadecimal characters: " + thumbprint);
    const int removed = store.removeCertificate(kind, clean);
    // removeCertificate returns how many it removed; 0 means the thumbprint is not in that store.
    if (removed == 0)
        throw Failure("No certificate " + clean + " in " + platform::storeFolderName(kind));
    std::printf("Deleted certificate %s from %s\n", clean.c_str(), platform::storeFolderName(kind));
    return 0;
}

// Help and version are answered before any action is checked, so "/help /list" just prints the
// usage; otherwise exactly one of the four actions must be given.
int run(int argc, char** argv) {
    const Options options = parseArguments(argc, argv);
    if (options.has("help") || options.has("?")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.has("version")) {
        std::printf("VellumkeepCerts %s\n%s\n", VK_VERSION, OpenSSL_version(OPENSSL_VERSION));
        return 0;
    }
    const int actions =
        static_cast<int>(options.has("list")) + static_cast<int>(options.has("import")) +
        static_cast<int>(options.has("trust")) + static_cast<int>(options.has("delete"));
    if (actions != 1)
        throw UsageError(actions == 0 ? "Nothing to do"
                                      : "Give one of /list, /import, /trust, /delete");
    // The store is made only after the arguments have passed every check.
    const platform::CertStore store;
    if (options.has("list"))
        return list(store, storeKind(options, StoreKind::My));
    if (options.has("import"))
        return importFile(store, options.get("import"), options);
    if (options.has("trust"))
        return trust(store, options.get("trust"));
    // With exactly one action present, the only one left here is delete.
    return remove(store, options.get("delete"), storeKind(options, StoreKind::My));
}

} // namespace

// Every message, errors included, goes to standard output, and every error exits with 1; only
// usage errors repeat the usage text.
int main(int argc, char** argv) {
    platform::installDebugTraceSink();
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::printf("Error: %s\n\n%s", e.what(), kUsage);
        return 1;
    } catch (const Failure& e) {
        std::printf("Error: %s\n", e.what());
        return 1;
    } catch (const pdflib::Ex& e) {
        std::printf("Error: %s\n", e.message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::printf("Error: %s\n", e.what());
        return 1;
    }
}
