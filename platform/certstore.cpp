/*
 * Keeps a certificate store on disk as three folders (My, CA, Root) under the home folder, reading
 * PEM or DER certificates and private keys from them and writing new files atomically.
 * `certificates` parses each file once and reuses the parse while the file's device, inode, size
 * and modification time stay the same. Keys are read first by a hand-written reader for plain RSA
 * keys, then by OpenSSL's readers with a passphrase callback. `findKey` pairs a certificate with a
 * key by public key, or by file name for encrypted keys. `removeCertificate` rewrites or deletes
 * the files holding a certificate and, in My, deletes its key too.
 */
#include "platform/certstore.h"
#include "platform/filereplace.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ex.h"
#include "base/hex.h"
#include "base/secret.h"
#include "platform/dertlv.h"
#include "platform/registry.h"
#include "platform/syserror.h"

namespace platform {

namespace fs = std::filesystem;

// Throws rather than return an empty path, so the store is never opened relative to the working
// folder.
fs::path certStoreHome() {
    fs::path home = vellumkeepHome();
    if (home.empty())
        VK_THROW_SYS("No home folder for the certificate store (set VELLUMKEEP_HOME)",
                     syserr::kErrorFileNotFound);
    return home;
}

fs::path certStoreRoot() {
    return certStoreHome() / "store";
}

// The final return covers a value outside the three enumerators, which falls back to My.
const char* storeFolderName(StoreKind kind) {
    switch (kind) {
    case StoreKind::My:
        return "My";
    case StoreKind::CA:
        return "CA";
    case StoreKind::Root:
        return "Root";
    }
    return "My";
}

namespace {

// The marker may appear anywhere, so text before the first block still makes the input count as
// PEM.
bool looksLikePem(std::span<const uint8_t> bytes) {
    static constexpr std::string_view kMarker = "-----BEGIN ";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find(kMarker) != std::string_view::npos;
}

// BIO_new_mem_buf reads the caller's bytes in place, so they must outlive the BIO; callers cap the
// size at INT32_MAX before the cast to int.
UniqueBio memoryBio(std::span<const uint8_t> bytes) {
    UniqueBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    VK_CHECK_OPENSSL(bio != nullptr, "BIO_new_mem_buf");
    return bio;
}

// ASCII lower-cased extension with its dot, so "KEY.PEM" gives ".pem".
std::string lowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// ".pem" is both a certificate and a key extension, so such a file in My is read both ways.
bool isCertificateFile(const fs::path& path) {
    const std::string ext = lowerExtension(path);
    return ext == ".crt" || ext == ".cer" || ext == ".pem" || ext == ".der";
}

bool isKeyFile(const fs::path& path) {
    const std::string ext = lowerExtension(path);
    return ext == ".key" || ext == ".pem";
}

// A missing folder or an iteration error ends the listing quietly; sorting by path gives a stable
// order for the callers' loops.
std::vector<fs::path> sortedFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Passphrase callback state for the PEM and PKCS#8 readers.
struct PassphraseState {
    // Null means no passphrase is known; the callback then refuses and the reader fails.
    const std::string* passphrase = nullptr;
    // Set whenever OpenSSL asks, which is how loadPrivateKey tells an encrypted key from bytes
    // that are no key at all.
    bool asked = false;
};

// Copies at most size bytes, cutting a longer passphrase; the returned length replaces a
// terminator. Returning -1 makes the reader fail.
int passphraseCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
    auto* state = static_cast<PassphraseState*>(userData);
    state->asked = true;
    if (state->passphrase == nullptr || size <= 0)
        return -1;
    const size_t length = std::min(state->passphrase->size(), static_cast<size_t>(size));
    std::memcpy(buffer, state->passphrase->data(), length);
    return static_cast<int>(length);
}

} // namespace

// OpenSSL's general key reader first gathers every decoder of every provider, which costs as
// much as the rest of reading the store. Anything unexpected (several PEM blocks, PEM headers,
// other algorithms, attributes, more primes, trailing bytes) gives null.
UniqueEvpPkey readPlainRsaKey(std::span<const uint8_t> bytes) {
    // Holds the decoded key; the Wipe guard clears it on every return, the early null returns
    // included.
    std::vector<uint8_t> der;
    struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() { pdflib::wipeSecret(bytes); }
    } wipeDer{der};
    std::span<const uint8_t> input = bytes;
    if (looksLikePem(bytes)) {
        static constexpr std::string_view kBegin = "-----BEGIN ";
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const size_t begin = text.find(kBegin);
        // A second "-----BEGIN " anywhere after the first rejects the input.
        if (text.find(kBegin, begin + 1) != std::string_view::npos)
            return nullptr;
        std::string_view label;
        // Compares the text right after "-----BEGIN " with the label plus five dashes: "RSA
        // PRIVATE KEY-----" is 15 + 5 = 20 characters. Any other label, such as an encrypted
        // PKCS#8 one, leaves label empty.
        for (const std::string_view known : {"PRIVATE KEY", "RSA PRIVATE KEY"})
            if (text.substr(begin + kBegin.size(), known.size() + 5) ==
                std::string(known) + "-----")
                label = known;
        if (label.empty())
            return nullptr;
        // Skips the label and its five closing dashes.
        const size_t bodyBegin = begin + kBegin.size() + label.size() + 5;
        const size_t bodyEnd = text.find("-----END " + std::string(label) + "-----", bodyBegin);
        if (bodyEnd == std::string_view::npos)
            return nullptr;
        const std::string_view body = text.substr(bodyBegin, bodyEnd - bodyBegin);
        // A colon can only come from PEM headers; the size cap bounds the decoded key.
        if (body.find(':') != std::string_view::npos || body.size() > 65536)
            return nullptr;                   // headers (an encrypted traditional key)
        // Four base64 characters give three bytes, plus three for a last partial group; whitespace
        // only lowers the count, so push_back never reallocates.
        der.reserve(body.size() / 4 * 3 + 3); // never grows: no copy of the key is left
        uint32_t group = 0;
        int have = 0;
        bool padded = false;
        // Base64 decoding: each character adds six bits to group, and every fourth one emits three
        // bytes.
        for (const char c : body) {
            int value;
            if (c >= 'A' && c <= 'Z')
                value = c - 'A';
            else if (c >= 'a' && c <= 'z')
                value = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                value = c - '0' + 52;
            else if (c == '+')
                value = 62;
            else if (c == '/')
                value = 63;
            else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            else if (c == '=') {
                padded = true;
                continue;
            } else
                return nullptr;
            // Any data character after an '=' rejects the input.
            if (padded)
                return nullptr;
            group = (group << 6) | static_cast<uint32_t>(value);
            if (++have == 4) {
                der.push_back(static_cast<uint8_t>(group >> 16));
                der.push_back(static_cast<uint8_t>(group >> 8));
                der.push_back(static_cast<uint8_t>(group));
                group = 0;
                have = 0;
            }
        }
        // One leftover character carries only six bits, not a whole byte.
        if (have == 1)
            return nullptr;
        // Leftover bits give the last bytes: for "QUI=", group is 16<<12 | 20<<6 | 8 = 66824, so
        // group >> 10 is 65 and group >> 2 ends in 0x42, giving "AB".
        if (have >= 2)
            der.push_back(static_cast<uint8_t>(group >> (have == 2 ? 4 : 10)));
        if (have == 3)
            der.push_back(static_cast<uint8_t>(group >> 2));
        // Clears the last key bits from the local variable.
        group = 0;
        input = der;
    }

    // The whole input is one SEQUENCE; a PrivateKeyInfo of rsaEncryption holds the RSAPrivateKey
    // in an OCTET STRING.
    Tlv outer;
    // The outer SEQUENCE must span the whole input, so trailing bytes reject it.
    if (readTlv(input, 0, outer) != TlvRead::Ok || outer.tag != 0x30 ||
        outer.contentEnd != input.size())
        return nullptr;
    // For a bare RSAPrivateKey the key is the whole input and outer already describes its
    // sequence.
    std::span<const uint8_t> rsaKey = input;
    Tlv version;
    if (readTlv(input, outer.contentBegin, version) != TlvRead::Ok || version.tag != 0x02 ||
        version.contentEnd > outer.contentEnd)
        return nullptr;
    Tlv next;
    // The element after the version tells the form: a SEQUENCE (an AlgorithmIdentifier) means
    // PrivateKeyInfo, an INTEGER means a bare RSAPrivateKey.
    if (readTlv(input, version.contentEnd, next) != TlvRead::Ok ||
        next.contentEnd > outer.contentEnd)
        return nullptr;
    if (next.tag == 0x30) { // PrivateKeyInfo: version 0, the algorithm, the key
        // Compared byte for byte with the AlgorithmIdentifier's whole content, so any other
        // encoding of it is rejected.
        static constexpr uint8_t kRsaAlgorithm[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                    0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
        const auto algorithm =
            input.subspan(next.contentBegin, next.contentEnd - next.contentBegin);
        Tlv octets;
        // Version must be one zero byte, and the OCTET STRING must end exactly where the outer
        // sequence does.
        if (version.contentEnd - version.contentBegin != 1 || input[version.contentBegin] != 0 ||
            !std::equal(algorithm.begin(), algorithm.end(), std::begin(kRsaAlgorithm),
                        std::end(kRsaAlgorithm)) ||
            readTlv(input, next.contentEnd, octets) != TlvRead::Ok || octets.tag != 0x04 ||
            octets.contentEnd != outer.contentEnd) // no attributes, nothing after
            return nullptr;
        rsaKey = input.subspan(octets.contentBegin, octets.contentEnd - octets.contentBegin);
        // outer now describes the inner RSAPrivateKey sequence, with offsets relative to rsaKey.
        if (readTlv(rsaKey, 0, outer) != TlvRead::Ok || outer.tag != 0x30 ||
            outer.contentEnd != rsaKey.size())
            return nullptr;
    }

    // RSAPrivateKey: version 0 (two primes), n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p.
    static constexpr const char* kNames[] = {nullptr,
                                             OSSL_PKEY_PARAM_RSA_N,
                                             OSSL_PKEY_PARAM_RSA_E,
                                             OSSL_PKEY_PARAM_RSA_D,
                                             OSSL_PKEY_PARAM_RSA_FACTOR1,
                                             OSSL_PKEY_PARAM_RSA_FACTOR2,
                                             OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                             OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The numbers as OSSL_PARAM takes them: unsigned, in the machine's byte order.
    std::vector<uint8_t> numbers;
    // Wipes the copied numbers on every return, like Wipe above.
    struct WipeNumbers {
        std::vector<uint8_t>& bytes;
        ~WipeNumbers() { pdflib::wipeSecret(bytes); }
    } wipeNumbers{numbers};
    // Every number is part of rsaKey, so the total never exceeds this capacity; the parameters
    // hold raw pointers into numbers, which a reallocation would leave dangling.
    numbers.reserve(rsaKey.size()); // never grows: the parameters below point into it
    // Number i (from 1) goes to params[i - 1], and the end marker goes after the eighth.
    OSSL_PARAM params[std::size(kNames) + 1];
    size_t pos = outer.contentBegin;
    for (size_t i = 0; i < std::size(kNames); ++i) {
        Tlv number;
        if (readTlv(rsaKey, pos, number) != TlvRead::Ok || number.tag != 0x02 ||
            number.contentEnd > outer.contentEnd || number.contentEnd == number.contentBegin)
            return nullptr;
        auto value = rsaKey.subspan(number.contentBegin, number.contentEnd - number.contentBegin);
        pos = number.contentEnd;
        // A set top bit makes a DER INTEGER negative.
        if ((value[0] & 0x80) != 0)
            return nullptr; // negative
        // The first INTEGER is the version; only 0, two primes, is accepted.
        if (i == 0) {
            if (value.size() != 1 || value[0] != 0)
                return nullptr;
            continue;
        }
        // DER adds a zero byte before a set top bit; 00 C3 becomes C3, and a lone zero stays.
        while (value.size() > 1 && value[0] == 0)
            value = value.subspan(1);
        const size_t at = numbers.size();
        numbers.insert(numbers.end(), value.begin(), value.end());
        // DER is big-endian and OSSL_PARAM_construct_BN takes the machine's order, so on
        // little-endian machines 01 02 is stored as 02 01.
        if constexpr (std::endian::native == std::endian::little)
            std::reverse(numbers.begin() + static_cast<std::ptrdiff_t>(at), numbers.end());
        params[i - 1] = OSSL_PARAM_construct_BN(kNames[i], numbers.data() + at, value.size());
    }
    // Anything after the ninth INTEGER rejects the key.
    if (pos != outer.contentEnd)
        return nullptr;
    params[std::size(kNames) - 1] = OSSL_PARAM_construct_end();

    // Builds the key pair straight from the parameters; on failure the error queue is cleared so
    // later OpenSSL checks see no stale errors.
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        clearOpensslErrors();
        return nullptr;
    }
    return UniqueEvpPkey(key);
}

namespace {

// Writes bytes to path atomically with the given permission bits.
void writeStoreFile(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
    // Any failure is reported as access denied, whatever the cause.
    const auto result = platform::writeFileAtomically(path.string(), bytes, static_cast<int>(mode));
    if (!result.ok)
        VK_THROW_SYS("Cannot write " + path.string(), syserr::kErrorAccessDenied);
}

// Copies the memory BIO's contents; an empty BIO gives an empty vector.
std::vector<uint8_t> bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return {};
    return {reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length};
}

// All certificates go into one buffer as PEM blocks, in the given order.
std::vector<uint8_t> certificatesPem(const std::vector<X509*>& certs) {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    VK_CHECK_OPENSSL(bio != nullptr, "BIO_new");
    for (X509* cert : certs)
        VK_CHECK_OPENSSL(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bioBytes(bio.get());
}

} // namespace

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (!in)
        return bytes;
    // In blocks, sized by the file when it tells its size: a byte at a time costs more than
    // the rest of reading a bundle of roots.
    size_t block = 65536;
    // For a 1000-byte file the block is 1001 bytes: one read gets 1000, hits the end and ends the
    // loop. When the size is unknown or 0, 64 KiB blocks are used.
    in.seekg(0, std::ios::end);
    if (const std::streamoff size = in.tellg(); size > 0)
        block = static_cast<size_t>(size) + 1; // + 1: the end is seen in the first read
    in.seekg(0, std::ios::beg);
    // Resets the stream flags so the reads below start from a good stream.
    in.clear();
    for (;;) {
        const size_t had = bytes.size();
        bytes.resize(had + block);
        in.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(block));
        // gcount is what was really read; a short read sets the stream's fail state and the next
        // check returns.
        bytes.resize(had + static_cast<size_t>(in.gcount()));
        if (!in)
            return bytes;
    }
}

// Empty or oversized input gives no certificates, and so does unreadable input, with no error
// raised. PEM yields every certificate block in order; DER yields one certificate, ignoring any
// trailing bytes.
std::vector<UniqueX509> readCertificates(std::span<const uint8_t> bytes) {
    std::vector<UniqueX509> certs;
    if (bytes.empty() || bytes.size() > INT32_MAX)
        return certs;
    if (looksLikePem(bytes)) {
        UniqueBio bio = memoryBio(bytes);
        // PEM_read_bio_X509 skips blocks of other kinds (keys) on its way.
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            certs.emplace_back(cert);
    } else {
        const unsigned char* p = bytes.data();
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size())))
            certs.emplace_back(cert);
    }
    // A PEM read loop always ends on an error (no more blocks), so the queue is cleared here.
    clearOpensslErrors();
    return certs;
}

// i2d_X509 allocates the encoding; it is copied out and freed with OPENSSL_free.
std::vector<uint8_t> certificateDer(X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    VK_CHECK_OPENSSL(length > 0, "i2d_X509");
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// X509_digest hashes the certificate's DER encoding with the given digest.
std::vector<uint8_t> certificateHash(X509* cert, const EVP_MD* md) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    VK_CHECK_OPENSSL(X509_digest(cert, md, value, &length) == 1, "X509_digest");
    return {value, value + length};
}

// Upper-case hexadecimal SHA-1: the form used for file names by addCertificate and compared by
// findKey and removeCertificate.
std::string certificateThumbprint(X509* cert) {
    return pdflib::hexEncode(certificateHash(cert, EVP_sha1()), pdflib::HexCase::Upper);
}

// A missing key on either side counts as no match.
bool publicKeyMatches(X509* cert, EVP_PKEY* key) {
    EVP_PKEY* certKey = X509_get0_pubkey(cert);
    const bool match = certKey != nullptr && key != nullptr && EVP_PKEY_eq(certKey, key) == 1;
    clearOpensslErrors();
    return match;
}

// With its last argument set to 1, X509_self_signed also checks the signature, not only the names.
bool isSelfSigned(X509* cert) {
    const bool selfSigned = X509_self_signed(cert, 1) == 1;
    clearOpensslErrors();
    return selfSigned;
}

// Tries the fast RSA reader, then the PEM reader, or for DER a PKCS#8 reader that may decrypt and
// then any unencrypted form. Bytes that are no key and asked for no passphrase leave the result's
// default status.
KeyLoadResult loadPrivateKey(std::span<const uint8_t> bytes, const std::string* passphrase) {
    KeyLoadResult result;
    if (bytes.empty() || bytes.size() > INT32_MAX)
        return result;
    if (auto plain = readPlainRsaKey(bytes)) {
        result.status = KeyLoadStatus::Ok;
        result.key = std::move(plain);
        return result;
    }
    PassphraseState state{passphrase, false};
    EVP_PKEY* key = nullptr;
    if (looksLikePem(bytes)) {
        UniqueBio bio = memoryBio(bytes);
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &state);
    } else {
        UniqueBio bio = memoryBio(bytes);
        key = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, passphraseCallback, &state);
        // Once a passphrase was asked for, the data is an encrypted PKCS#8 key, which the
        // unencrypted reader cannot read.
        if (key == nullptr && !state.asked) {
            const unsigned char* p = bytes.data();
            key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
        }
    }
    clearOpensslErrors();
    if (key != nullptr) {
        result.status = KeyLoadStatus::Ok;
        result.key.reset(key);
    } else if (state.asked) {
        result.status =
            passphrase == nullptr ? KeyLoadStatus::NeedsPassphrase : KeyLoadStatus::BadPassphrase;
    }
    return result;
}

// Creates each folder when missing and throws when any of them is not a usable folder afterwards.
CertStore::CertStore(fs::path root) : m_root(std::move(root)) {
    for (const StoreKind kind : {StoreKind::My, StoreKind::CA, StoreKind::Root}) {
        std::error_code ec;
        // My holds private keys: readable by its owner only when this creates it.
        if (fs::create_directories(folder(kind), ec) && kind == StoreKind::My)
            fs::permissions(folder(kind), fs::perms::owner_all, ec);
        std::error_code typeError;
        if (!fs::is_directory(folder(kind), typeError)) {
            // Say why: the system's reason, or what stands where the folder should be.
            const std::error_code& why = ec ? ec : typeError;
            // Prefers the creation error, then tells a non-folder in the way apart from nothing
            // there.
            const std::string reason = why                                   ? why.message()
                                       : fs::exists(folder(kind), typeError) ? "not a folder"
                                                                             : "missing";
            VK_THROW_SYS("Cannot open the certificate store folder " + folder(kind).string() +
                             " (" + reason + ")",
                         syserr::kErrorAccessDenied);
        }
    }
}

// One cached parse per path; the identity fields must all still match for it to be reused.
struct CertStore::ParsedFile {
    // What identifies the file's contents: a rewrite (atomic replace) changes the inode.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // Nanosecond modification time, compared together with the seconds.
    timespec modified{};
    // certs[i] and ders[i] describe the same certificate.
    std::vector<UniqueX509> certs;
    std::vector<std::vector<uint8_t>> ders;
};

// Builds the cache on first use. A file that cannot be stat'ed is parsed but not cached; any old
// entry for it is dropped and its certificates are moved straight into the result. Cached
// certificates are returned as new references with copied DER, so the cache keeps its own.
std::vector<StoreCertificate> CertStore::certificates(StoreKind kind) const {
    if (!m_parsed)
        m_parsed = std::make_shared<std::map<fs::path, ParsedFile>>();
    std::vector<StoreCertificate> result;
    for (const auto& file : sortedFiles(folder(kind))) {
        if (!isCertificateFile(file))
            continue;
        struct stat info {};
        const bool known = ::stat(file.c_str(), &info) == 0;
        ParsedFile* parsed = nullptr;
        if (known) {
            const auto it = m_parsed->find(file);
            if (it != m_parsed->end() && it->second.device == info.st_dev &&
                it->second.inode == info.st_ino && it->second.size == info.st_size &&
                it->second.modified.tv_sec == info.st_mtim.tv_sec &&
                it->second.modified.tv_nsec == info.st_mtim.tv_nsec)
                parsed = &it->second;
        }
        if (!parsed) {
            ParsedFile fresh;
            fresh.certs = readCertificates(readWholeFile(file));
            for (const auto& cert : fresh.certs)
                fresh.ders.push_back(certificateDer(cert.get()));
            if (!known) {
                m_parsed->erase(file);
                for (size_t i = 0; i < fresh.certs.size(); ++i)
                    result.push_back({std::move(fresh.certs[i]), std::move(fresh.ders[i]), file});
                continue;
            }
            fresh.device = info.st_dev;
            fresh.inode = info.st_ino;
            fresh.size = info.st_size;
            fresh.modified = info.st_mtim;
            // Assignment through operator[] replaces a stale entry for the same path.
            parsed = &((*m_parsed)[file] = std::move(fresh));
        }
        for (size_t i = 0; i < parsed->certs.size(); ++i)
            result.push_back({upRef(parsed->certs[i].get()), parsed->ders[i], file});
    }
    return result;
}

// Reads every key file in My without a passphrase: plain keys are loaded, encrypted ones only
// marked, and files holding no key are skipped. With no passphrase, loadPrivateKey reports
// NeedsPassphrase rather than BadPassphrase, so every encrypted key is kept. The bytes are kept
// for a later passphrase.
std::vector<StoreKeyFile> CertStore::keyFiles() const {
    std::vector<StoreKeyFile> result;
    for (const auto& file : sortedFiles(folder(StoreKind::My))) {
        if (!isKeyFile(file))
            continue;
        StoreKeyFile entry;
        entry.file = file;
        entry.bytes = readWholeFile(file);
        auto loaded = loadPrivateKey(entry.bytes, nullptr);
        if (loaded.status == KeyLoadStatus::Ok)
            entry.key = std::move(loaded.key);
        else if (loaded.status == KeyLoadStatus::NeedsPassphrase)
            entry.encrypted = true;
        else
            continue;
        result.push_back(std::move(entry));
    }
    return result;
}

// Loaded keys are matched by public key first. Encrypted keys are matched by name: a stem equal to
// the thumbprint (any case), or the same stem as the certificate's own file in a different file,
// as "signer.crt" with "signer.key". The pointer points into keys.
const StoreKeyFile* CertStore::findKey(const std::vector<StoreKeyFile>& keys, X509* cert,
                                       const fs::path& certFile) {
    for (const auto& entry : keys)
        if (entry.key && publicKeyMatches(cert, entry.key.get()))
            return &entry;
    const std::string thumbprint = certificateThumbprint(cert);
    for (const auto& entry : keys) {
        if (!entry.encrypted)
            continue;
        std::string stem = entry.file.stem().string();
        std::transform(stem.begin(), stem.end(), stem.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (stem == thumbprint ||
            (!certFile.empty() && entry.file.stem() == certFile.stem() && entry.file != certFile))
            return &entry;
    }
    return nullptr;
}

fs::path CertStore::addCertificate(StoreKind kind, X509* cert) const {
    // Named by thumbprint, so adding the same certificate again overwrites the same file.
    const fs::path path = folder(kind) / (certificateThumbprint(cert) + ".crt");
    writeStoreFile(path, certificatesPem({cert}), 0644);
    return path;
}

fs::path CertStore::addKey(const std::string& thumbprint, EVP_PKEY* key,
                           const std::string& passphrase) const {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    VK_CHECK_OPENSSL(bio != nullptr, "BIO_new");
    // An empty passphrase writes the PKCS#8 key unencrypted; otherwise it is encrypted with
    // AES-256-CBC.
    const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    VK_CHECK_OPENSSL(PEM_write_bio_PKCS8PrivateKey(
                         bio.get(), key, cipher, passphrase.empty() ? nullptr : passphrase.data(),
                         static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
                     "PEM_write_bio_PKCS8PrivateKey");
    const fs::path path = folder(StoreKind::My) / (thumbprint + ".key");
    // 0600 keeps the key file readable by its owner only.
    writeStoreFile(path, bioBytes(bio.get()), 0600);
    return path;
}

// Removes every copy of the certificate in every file of the folder and returns how many copies
// went. The thumbprint is upper-cased first, so lower-case input matches.
int CertStore::removeCertificate(StoreKind kind, const std::string& thumbprint) const {
    std::string wanted = thumbprint;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    int removed = 0;
    std::vector<UniqueX509> removedCerts;
    for (const auto& file : sortedFiles(folder(kind))) {
        if (!isCertificateFile(file))
            continue;
        const auto bytes = readWholeFile(file);
        auto certs = readCertificates(bytes);
        std::vector<X509*> keep;
        bool hit = false;
        for (auto& cert : certs) {
            if (certificateThumbprint(cert.get()) == wanted) {
                hit = true;
                ++removed;
            } else {
                keep.push_back(cert.get());
            }
        }
        if (!hit)
            continue;
        // Holds new references to the removed certificates, so their keys can still be matched
        // after the files' own vectors are gone.
        for (auto& cert : certs)
            if (std::find(keep.begin(), keep.end(), cert.get()) == keep.end())
                removedCerts.push_back(upRef(cert.get()));
        // A file with nothing else left goes (with a key stored beside the certificate in
        // it); other certificates in it are kept.
        if (keep.empty()) {
            std::error_code ec;
            fs::remove(file, ec);
            if (ec)
                VK_THROW_SYS("Cannot delete " + file.string(), syserr::kErrorAccessDenied);
        } else if (kind == StoreKind::My &&
                   loadPrivateKey(bytes, nullptr).status != KeyLoadStatus::NotAKey) {
            VK_THROWF("%s holds other certificates and a private key; edit it by hand",
                      file.string().c_str());
        } else {
            writeStoreFile(file, certificatesPem(keep), 0644);
        }
    }
    // In My, the removed certificates' keys are deleted as well.
    if (kind == StoreKind::My && removed > 0) {
        // The key that belonged to the certificate goes too: the file named after it, or an
        // unencrypted key file (without certificates) whose public key matches.
        for (const auto& entry : keyFiles()) {
            bool belongs = false;
            std::string stem = entry.file.stem().string();
            std::transform(stem.begin(), stem.end(), stem.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (stem == wanted)
                belongs = true;
            // A key file matched by public key counts only when it holds no certificates.
            for (auto& cert : removedCerts)
                if (entry.key && publicKeyMatches(cert.get(), entry.key.get()) &&
                    readCertificates(entry.bytes).empty())
                    belongs = true;
            if (belongs) {
                std::error_code ec;
                // Failure to delete a key file is ignored, unlike a certificate file, which
                // throws.
                fs::remove(entry.file, ec);
            }
        }
    }
    return removed;
}

} // namespace platform
