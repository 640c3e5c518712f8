// The bundle of trusted roots named by SSL_CERT_FILE, searched by subject.
//
// A system bundle holds a few hundred certificates; parsing them all costs far more than a
// small signature. The bundle is indexed instead: each PEM block's subject is read from the
// first few hundred bytes of its encoding, and only the certificates whose subject can equal
// the name asked for are parsed. Names compare as OpenSSL compares them (X509_NAME_cmp: case
// and white space folded in text values), so a lookup finds exactly what a store holding the
// whole bundle would offer for that name. A block whose subject cannot be read that way is
// parsed in full when first searched, and then compared like any other.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/opensslptr.h"

namespace platform {

class SystemBundle {
public:
    // Indexes the PEM text of a bundle ("CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED
    // CERTIFICATE" blocks; other blocks are skipped).
    explicit SystemBundle(std::vector<uint8_t> text);
    SystemBundle(const SystemBundle&) = delete;
    SystemBundle& operator=(const SystemBundle&) = delete;
    ~SystemBundle();

    // The certificates whose subject equals name, in bundle order (none for a null name).
    // Each is parsed once and shared by later lookups. Not thread-safe.
    std::vector<UniqueX509> find(const X509_NAME* name);

    size_t blockCount() const;
    // How many blocks have been parsed in full so far: what the index saved is the rest.
    size_t parsedCountForTesting() const;

private:
    struct Block;
    std::vector<uint8_t> text_;
    std::vector<Block> blocks_;
};

// Adds to trust the certificates of the SSL_CERT_FILE bundle that building a chain from
// `certs` could ask the store for: those whose subject is the subject or the issuer of one of
// `certs`, then the same for each certificate added, until nothing new turns up. Certificates
// already in `added` (from earlier calls) are not added again; new ones are appended there.
// Returns whether any was added. Nothing is added when SSL_CERT_FILE is unset or its file
// unreadable. The bundle is read and indexed once per process while the variable names the
// same file.
bool addSystemBundleRoots(X509_STORE* trust, const std::vector<X509*>& certs,
                          std::vector<UniqueX509>& added);

} // namespace platform
