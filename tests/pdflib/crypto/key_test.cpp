/*
 * Tests PrivateKey against a file-based certificate store filled with the openssl CLI. Each
 * certificate is made self-signed into the store's My folder, then selected by its SHA-1
 * thumbprint with revocation checking off, and its key is acquired. Signatures from
 * PrivateKey::sign and from Hasher::signHash are checked with `openssl dgst -verify` against the
 * certificate's public key. A second test covers how a key is found and opened: an unencrypted
 * key, an encrypted key of the same file name, an encrypted key under another name, key and
 * certificate in one file, and no key at all.
 */
#include "pdflib/crypto/key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/hasher.h"
#include "platform/text.h"
#include "support/cryptotest.h"

using pdflib::Certificate;
using pdflib::DigestAlgorithm;
using pdflib::Ex;
using pdflib::Hasher;
using pdflib::PrivateKey;
using vktest::shellQuote;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate and its key, made by the openssl CLI into a store's My folder.
struct Made {
    // Path of the PEM certificate inside My.
    std::string certFile;
    // Path of the unencrypted key written beside the certificate; later steps encrypt, move or
    // delete it.
    std::string keyFile;
    // The hex digits of the SHA-1 fingerprint with the colons dropped, which is the form
    // selectByThumbprint is given.
    std::u16string thumbprint;
};

// Runs a shell command and asserts a zero exit code, printing the command and its output on
// failure.
void run(const std::string& command) {
    const auto result = vktest::runCommand(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
}

// keyAlgorithm goes straight after -newkey, so it can carry extra options such as "ec -pkeyopt
// ec_paramgen_curve:P-256"; -nodes leaves the key unencrypted.
Made makeCertificate(const vktest::TempDir& store, const std::string& name,
                     const std::string& keyAlgorithm) {
    Made made;
    fs::create_directories(store.path() / "My");
    made.certFile = store.str("My/" + name + ".crt");
    made.keyFile = store.str("My/" + name + ".key");
    run("openssl req -x509 -newkey " + keyAlgorithm + " -nodes -keyout " +
        shellQuote(made.keyFile) + " -subj " + shellQuote("/CN=" + name) + " -days 2 -out " +
        shellQuote(made.certFile));
    // The fingerprint line has the form "... Fingerprint=XX:XX:..."; only the hex digits after '='
    // are kept. Without an '=', npos + 1 wraps to 0 and the whole output is scanned.
    const auto fp = vktest::runCommand("openssl x509 -noout -fingerprint -sha1 -in " +
                                       shellQuote(made.certFile));
    std::string hex;
    for (size_t i = fp.output.find('=') + 1; i < fp.output.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(fp.output[i])))
            hex += fp.output[i];
    // selectByThumbprint takes UTF-16 text.
    made.thumbprint = platform::utf8ToUtf16(hex);
    return made;
}

// The chain options are set before selection, because selecting builds the chain; with revocation
// checking off, the self-signed certificates need no revocation source.
std::unique_ptr<Certificate> select(const vktest::TempDir& store, const Made& made) {
    auto cert = std::make_unique<Certificate>(store.path());
    pdflib::ChainOptions options;
    options.checkRevocation = false;
    cert->setChainOptions(options);
    cert->selectByThumbprint(made.thumbprint);
    return cert;
}

// Returns the message of a thrown Ex, or an empty string when the action does not throw; other
// exception types pass through.
std::string exMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Ex& e) {
        return e.message();
    }
    return "";
}

} // namespace

// Signatures made through the key and the hasher verify with `openssl dgst -verify`.
TEST(PrivateKey, SignaturesVerifyWithOpenssl) {
    struct Case {
        const char* name;
        const char* algorithm;
        pdflib::KeyType type;
        int bits;
        // For EC only the OCTET STRING tag is fixed, because the length of a DER ECDSA signature
        // varies from one signature to the next.
        std::vector<uint8_t> blobHeader; // raw signature blob, first octets
    };
    const Case cases[] = {
        {"rsa1024", "rsa:1024", pdflib::KeyType::Rsa, 1024, {0x04, 0x81, 0x80}},
        {"rsa2048", "rsa:2048", pdflib::KeyType::Rsa, 2048, {0x04, 0x82, 0x01, 0x00}},
        {"ecp256", "ec -pkeyopt ec_paramgen_curve:P-256", pdflib::KeyType::Ec, 256, {0x04}},
    };
    vktest::TempDir dir("keys");
    const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
    // One data file serves every case and both verification steps.
    vktest::writeFileText(dir.path() / "data.bin", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A store of its own for each case, so the key found can only be this certificate's key.
        vktest::TempDir store("store");
        const Made made = makeCertificate(store, c.name, c.algorithm);
        // The public key extracted here is what `openssl dgst -verify` checks against.
        run("openssl x509 -noout -pubkey -in " + shellQuote(made.certFile) + " > " +
            shellQuote(dir.str("pub.pem")));
        const auto cert = select(store, made);
        PrivateKey key;
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_TRUE(key.isOpen());
        EXPECT_FALSE(key.isEncrypted());
        EXPECT_EQ(key.keyType(), c.type);
        EXPECT_EQ(key.keyBits(), c.bits);

        for (const auto algorithm : {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256}) {
            const char* dgst = algorithm == DigestAlgorithm::Sha1 ? "-sha1" : "-sha256";
            // sign takes the raw data and hashes it itself, since openssl verifies it against the
            // unhashed data.bin.
            const auto signature = key.sign(
                algorithm, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
            vktest::writeFileBytes(dir.path() / "sig.bin", signature);
            const auto verify = vktest::runCommand(std::string("openssl dgst ") + dgst +
                                                   " -verify " + shellQuote(dir.str("pub.pem")) +
                                                   " -signature " + shellQuote(dir.str("sig.bin")) +
                                                   " " + shellQuote(dir.str("data.bin")));
            EXPECT_EQ(verify.exitCode, 0) << dgst << ": " << verify.output;
            // A zero exit code alone is not taken as proof; the "Verified OK" text must be there
            // too.
            EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << verify.output;
        }

        // The hasher's raw blob: an OCTET STRING around the signature of the data hashed
        // so far (in two pieces), most significant byte first.
        Hasher hasher;
        // A default-constructed Hasher uses SHA-1: its blob verifies with -sha1 and its finished
        // size is 20.
        hasher.hashData(data.data(), 10);
        hasher.hashData(data.data() + 10, data.size() - 10);
        pdflib::MemBuffer blob;
        // signHash signs the digest of what has been fed so far without finishing the hasher, as
        // the finish() further down shows.
        hasher.signHash(key, blob);
        const auto bytes = blob.bytes();
        ASSERT_GT(bytes.size(), c.blobHeader.size());
        EXPECT_TRUE(std::equal(c.blobHeader.begin(), c.blobHeader.end(), bytes.begin()));
        // The length of the DER header: 0x82 gives 2 + 2 = 4 octets (RSA 2048), 0x81 gives 3 (RSA
        // 1024), and a short length below 0x80 (EC) gives 2.
        const size_t headerLength = bytes[1] < 0x80 ? 2 : 2 + (bytes[1] & 0x7F);
        std::vector<uint8_t> signature(bytes.begin() + static_cast<long>(headerLength),
                                       bytes.end());
        if (c.type == pdflib::KeyType::Rsa) {
            // An RSA signature is as long as the modulus: 1024 / 8 = 128, which matches the header
            // 0x81 0x80.
            EXPECT_EQ(signature.size(), static_cast<size_t>(c.bits / 8));
        }
        vktest::writeFileBytes(dir.path() / "sig.bin", signature);
        const auto verify = vktest::runCommand(
            "openssl dgst -sha1 -verify " + shellQuote(dir.str("pub.pem")) + " -signature " +
            shellQuote(dir.str("sig.bin")) + " " + shellQuote(dir.str("data.bin")));
        // Verified against the whole data.bin, so hashing in pieces of 10 and the rest gives the
        // same digest as hashing it all at once.
        EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << verify.output;
        // The hasher can still be finished after signing.
        hasher.finish();
        EXPECT_EQ(hasher.size(), 20);
    }
}

// Each certificate's key is stored in a different way, and each case checks whether acquiring
// finds it, whether it is open, and which PIN opens it.
TEST(PrivateKey, FindingAndOpeningKeys) {
    vktest::TempDir store("store");
    const Made plain = makeCertificate(store, "plain", "ec -pkeyopt ec_paramgen_curve:P-256");
    // Encrypted PKCS#8 next to its certificate (same file name).
    const Made named = makeCertificate(store, "named", "rsa:2048");
    // The key is encrypted and written back over its own file name, so the key still sits next to
    // its certificate but needs a passphrase.
    run("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " +
        shellQuote(named.keyFile) + " -out " + shellQuote(named.keyFile + ".enc") + " && mv " +
        shellQuote(named.keyFile + ".enc") + " " + shellQuote(named.keyFile));
    // Traditional encrypted RSA PEM under an unrelated name.
    const Made other = makeCertificate(store, "other", "rsa:2048");
    // The key is re-encrypted into an unrelated file name and the original is removed, so nothing
    // ties this key to its certificate by name.
    run("openssl rsa -traditional -aes256 -passout pass:other-secret -in " +
        shellQuote(other.keyFile) + " -out " + shellQuote(store.str("My/unrelated.pem")) +
        " && rm " + shellQuote(other.keyFile));
    // Certificate and key in one PEM file.
    const Made combined = makeCertificate(store, "combined", "ec -pkeyopt ec_paramgen_curve:P-256");
    // The key is appended to the certificate file, which is renamed to .pem; the separate .crt and
    // .key files are gone.
    run("cat " + shellQuote(combined.keyFile) + " >> " + shellQuote(combined.certFile) + " && mv " +
        shellQuote(combined.certFile) + " " + shellQuote(store.str("My/combined.pem")) + " && rm " +
        shellQuote(combined.keyFile));
    // A certificate without any key.
    const Made lonely = makeCertificate(store, "lonely", "ec -pkeyopt ec_paramgen_curve:P-256");
    fs::remove(lonely.keyFile);

    const std::string data = "data";
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());

    {
        // An unencrypted key is open as soon as it is acquired. A second acquire on the same
        // PrivateKey throws instead of replacing the key.
        const auto cert = select(store, plain);
        PrivateKey key;
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_TRUE(key.isOpen());
        EXPECT_TRUE(key.setPin("anything")); // an open key accepts any PIN
        EXPECT_FALSE(key.sign(DigestAlgorithm::Sha256, bytes).empty());
        EXPECT_EQ(exMessage([&] { key.aquireCertificatePrivateKey(*cert); }),
                  "Crypt provider already acquired - aquireCertificatePrivateKey()");
    }
    {
        // The encrypted key is acquired but stays closed until setPin gets the right passphrase. A
        // passphrase that opens some other key in the store is refused, because that key does not
        // belong to this certificate.
        const auto cert = select(store, named);
        PrivateKey key;
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_TRUE(key.isAcquired());
        EXPECT_FALSE(key.isOpen());
        EXPECT_TRUE(key.isEncrypted());
        EXPECT_EQ(key.keyType(), pdflib::KeyType::Rsa);
        EXPECT_EQ(exMessage([&] { (void)key.sign(DigestAlgorithm::Sha256, bytes); }),
                  "CryptSignHash : The private key is encrypted: give its passphrase with /pass. "
                  "(0x8009000b / -2146893813)");
        EXPECT_FALSE(key.setPin("wrong"));
        EXPECT_FALSE(key.setPin("other-secret")); // opens a key, but not this certificate's
        EXPECT_TRUE(key.setPin("secret"));
        EXPECT_TRUE(key.isOpen());
        EXPECT_FALSE(key.sign(DigestAlgorithm::Sha256, bytes).empty());
    }
    {
        // Found even under an unrelated file name; only its own passphrase opens it.
        const auto cert = select(store, other);
        PrivateKey key;
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_FALSE(key.isOpen());
        EXPECT_FALSE(key.setPin("secret"));
        EXPECT_TRUE(key.setPin("other-secret"));
        EXPECT_FALSE(key.sign(DigestAlgorithm::Sha1, bytes).empty());
    }
    {
        // A key stored in the certificate's own PEM file is found and is open.
        const auto cert = select(store, combined);
        PrivateKey key;
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_TRUE(key.isOpen());
    }
    {
        // Only encrypted keys of other certificates are left: without its own key the
        // certificate gets no key at all once they are gone.
        vktest::TempDir bare("store");
        const Made alone = makeCertificate(bare, "alone", "ec -pkeyopt ec_paramgen_curve:P-256");
        fs::remove(alone.keyFile);
        // The stranger's key is unencrypted, and it is not offered as a candidate for the keyless
        // certificate.
        const Made stranger =
            makeCertificate(bare, "stranger", "ec -pkeyopt ec_paramgen_curve:P-256");
        const auto cert = select(bare, alone);
        PrivateKey key;
        // With no candidate at all, acquiring throws, leaves the key unacquired, and signing then
        // fails with its own message.
        EXPECT_EQ(exMessage([&] { key.aquireCertificatePrivateKey(*cert); }),
                  "CryptAcquireCertificatePrivateKey : The certificate has no private key in the "
                  "store. (0x8009200b / -2146885621)");
        EXPECT_FALSE(key.isAcquired());
        EXPECT_EQ(exMessage([&] { (void)key.sign(DigestAlgorithm::Sha1, bytes); }),
                  "CryptSignHash : No private key for this certificate was found in the store. "
                  "(0x8009000d / -2146893811)");
    }
    {
        // The lonely certificate still sees the encrypted keys of the store as candidates;
        // no passphrase opens a key of its own.
        const auto cert = select(store, lonely);
        PrivateKey key;
        // Acquiring succeeds here, unlike the bare store above, because the encrypted keys of
        // named and other count as candidates.
        key.aquireCertificatePrivateKey(*cert);
        EXPECT_FALSE(key.setPin("secret"));
        EXPECT_FALSE(key.setPin("other-secret"));
    }
}
