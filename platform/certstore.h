// The user's certificate store: folders of certificate and key files.
//
//   $VELLUMKEEP_HOME/store/My/    the user's own certificates (.crt .cer .pem .der, PEM or
//                                 DER, a PEM file may hold several) and private keys
//                                 (.key .pem: PKCS#8, possibly encrypted, or traditional
//                                 RSA/EC PEM), matched to certificates by public key
//   $VELLUMKEEP_HOME/store/CA/    intermediate certificates
//   $VELLUMKEEP_HOME/store/Root/  trusted roots, besides the system trust store
//
// Files written by this layer are named after the certificate's SHA-1 thumbprint
// (40 upper-case hexadecimal characters): <THUMBPRINT>.crt and <THUMBPRINT>.key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "platform/opensslptr.h"

namespace platform {

// The Vellumkeep home folder (vellumkeepHome()); raises Ex when there is none.
std::filesystem::path certStoreHome();
// <home>/store.
std::filesystem::path certStoreRoot();

enum class StoreKind { My, CA, Root };
const char* storeFolderName(StoreKind kind);

struct StoreCertificate {
    UniqueX509 cert;
    std::vector<uint8_t> der;
    std::filesystem::path file;
};

enum class KeyLoadStatus { Ok, NeedsPassphrase, BadPassphrase, NotAKey };
struct KeyLoadResult {
    KeyLoadStatus status = KeyLoadStatus::NotAKey;
    UniqueEvpPkey key;
};
// Reads a private key from PEM or DER bytes. Without a passphrase an encrypted key gives
// NeedsPassphrase; with a wrong one, BadPassphrase.
KeyLoadResult loadPrivateKey(std::span<const uint8_t> bytes, const std::string* passphrase);
// The short way loadPrivateKey takes for an unencrypted two-prime RSA key alone in its file
// (PKCS#8 or traditional, PEM or DER): the key made from its numbers, without OpenSSL's
// general decoders. Null for anything else, which the general reader handles.
UniqueEvpPkey readPlainRsaKey(std::span<const uint8_t> bytes);

struct StoreKeyFile {
    StoreKeyFile() = default;
    StoreKeyFile(StoreKeyFile&&) = default;
    StoreKeyFile& operator=(StoreKeyFile&&) = default;
    // The bytes may be an unencrypted key: wiped, not just freed.
    ~StoreKeyFile() { pdflib::wipeSecret(bytes); }

    std::filesystem::path file;
    std::vector<uint8_t> bytes;
    UniqueEvpPkey key; // null while encrypted
    bool encrypted = false;
};

// Certificates read from PEM or DER bytes (all blocks of a PEM text; empty when none).
std::vector<UniqueX509> readCertificates(std::span<const uint8_t> bytes);
std::vector<uint8_t> certificateDer(X509* cert);
std::vector<uint8_t> certificateHash(X509* cert, const EVP_MD* md);
// SHA-1 of the DER as 40 upper-case hexadecimal characters.
std::string certificateThumbprint(X509* cert);
bool publicKeyMatches(X509* cert, EVP_PKEY* key);
bool isSelfSigned(X509* cert);

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path);

class CertStore {
public:
    // The store under root; folders that are missing are created.
    explicit CertStore(std::filesystem::path root = certStoreRoot());

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path folder(StoreKind kind) const { return m_root / storeFolderName(kind); }

    // Every certificate of a folder, in file-name order (unreadable files are skipped).
    std::vector<StoreCertificate> certificates(StoreKind kind) const;
    // Every private-key file of My; encrypted ones are left closed.
    std::vector<StoreKeyFile> keyFiles() const;

    // The key file in keys for cert: an open key whose public key matches, else an
    // encrypted one named after the certificate's thumbprint or its file. Null when none.
    static const StoreKeyFile* findKey(const std::vector<StoreKeyFile>& keys, X509* cert,
                                       const std::filesystem::path& certFile = {});

    // Writes cert as <THUMBPRINT>.crt (PEM) into a folder; returns the path.
    std::filesystem::path addCertificate(StoreKind kind, X509* cert) const;
    // Writes key as <thumbprint>.key (PKCS#8 PEM, mode 0600), encrypted with AES-256-CBC
    // when the passphrase is not empty.
    std::filesystem::path addKey(const std::string& thumbprint, EVP_PKEY* key,
                                 const std::string& passphrase) const;
    // Removes the certificate with this SHA-1 thumbprint from a folder (and, in My, the key
    // file named after it). Returns the number of certificates removed.
    int removeCertificate(StoreKind kind, const std::string& thumbprint) const;

private:
    // Certificates already parsed, per file, for as long as the file stays the same: parsing
    // (public-key decoding above all) is a large part of a short signing run, and the chain
    // builder asks for the same folders several times.
    struct ParsedFile;
    std::filesystem::path m_root;
    mutable std::shared_ptr<std::map<std::filesystem::path, ParsedFile>> m_parsed;
};

} // namespace platform
