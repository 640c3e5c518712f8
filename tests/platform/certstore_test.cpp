#include "platform/certstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/ex.h"
#include "support/cryptotest.h"

using platform::KeyLoadStatus;
using vktest::shellQuote;
namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    const auto result = vktest::runCommand(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
}

} // namespace

// Every key form the store accepts, with and without its passphrase.
TEST(CertStore, LoadPrivateKeyForms) {
    vktest::TempDir dir("keys");
    const std::string d = dir.str() + "/";
    run("cd " + shellQuote(d) +
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
        " && openssl pkey -in ec.pem -outform DER -out ec.der"
        " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in ec.pem -out ec-enc.pem"
        " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in ec.pem -outform DER"
        " -out ec-enc.der"
        " && openssl genrsa -traditional -out rsa-trad.pem 1024 2>/dev/null"
        " && openssl rsa -traditional -aes256 -passout pass:pw -in rsa-trad.pem -out "
        "rsa-trad-enc.pem"
        " && openssl ec -in ec.pem -out ec-trad.pem 2>/dev/null"
        " && openssl req -x509 -key ec.pem -subj /CN=x -days 1 -out cert.pem");
    const std::string pw = "pw";
    const std::string bad = "bad";
    struct Case {
        const char* file;
        const std::string* passphrase;
        KeyLoadStatus status;
    };
    const Case cases[] = {
        {"ec.pem", nullptr, KeyLoadStatus::Ok},
        {"ec.der", nullptr, KeyLoadStatus::Ok},
        {"ec-trad.pem", nullptr, KeyLoadStatus::Ok},
        {"rsa-trad.pem", nullptr, KeyLoadStatus::Ok},
        {"ec-enc.pem", nullptr, KeyLoadStatus::NeedsPassphrase},
        {"ec-enc.pem", &bad, KeyLoadStatus::BadPassphrase},
        {"ec-enc.pem", &pw, KeyLoadStatus::Ok},
        {"ec-enc.der", nullptr, KeyLoadStatus::NeedsPassphrase},
        {"ec-enc.der", &pw, KeyLoadStatus::Ok},
        {"rsa-trad-enc.pem", nullptr, KeyLoadStatus::NeedsPassphrase},
        {"rsa-trad-enc.pem", &bad, KeyLoadStatus::BadPassphrase},
        {"rsa-trad-enc.pem", &pw, KeyLoadStatus::Ok},
        {"cert.pem", nullptr, KeyLoadStatus::NotAKey},
    };
    for (const auto& c : cases) {
        const auto result =
            platform::loadPrivateKey(vktest::readFileBytes(d + c.file), c.passphrase);
        EXPECT_EQ(result.status, c.status)
            << "case " << c.file << (c.passphrase ? " with " + *c.passphrase : " without");
        EXPECT_EQ(result.key != nullptr, c.status == KeyLoadStatus::Ok) << "case " << c.file;
    }
    EXPECT_EQ(platform::loadPrivateKey({}, nullptr).status, KeyLoadStatus::NotAKey);
    const std::vector<uint8_t> junk = {0x30, 0x82, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(platform::loadPrivateKey(junk, nullptr).status, KeyLoadStatus::NotAKey);
}

namespace {

// RSA PKCS#1 v1.5 over a fixed digest: the same key always gives the same bytes.
std::vector<uint8_t> signFixedDigest(EVP_PKEY* key) {
    const std::vector<uint8_t> digest(32, 0x5a);
    platform::UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
        return {};
    std::vector<uint8_t> signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
        return {};
    signature.resize(length);
    return signature;
}

} // namespace

// The short way for plain RSA keys makes the key OpenSSL's own reader makes (the same
// signature, byte for byte), and leaves every other form to that reader.
TEST(CertStore, PlainRsaKeysReadTheShortWay) {
    vktest::TempDir dir("rsakeys");
    const std::string d = dir.str() + "/";
    run("cd " + shellQuote(d) +
        " && openssl genrsa -traditional -out trad.pem 2048 2>/dev/null"
        " && openssl pkcs8 -topk8 -nocrypt -in trad.pem -out p8.pem"
        " && openssl pkcs8 -topk8 -nocrypt -in trad.pem -outform DER -out p8.der"
        " && openssl rsa -traditional -in trad.pem -outform DER -out trad.der 2>/dev/null"
        " && sed 's/$/\\r/' p8.pem > crlf.pem"
        " && (printf 'Bag Attributes\\n    localKeyID: 01 \\n'; cat p8.pem) > bag.pem"
        " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in trad.pem -out enc.pem"
        " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in trad.pem -outform DER"
        " -out enc.der"
        " && openssl rsa -traditional -aes256 -passout pass:pw -in trad.pem -out trad-enc.pem"
        " 2>/dev/null"
        " && openssl genrsa -primes 3 -out three.pem 2048 2>/dev/null"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
        " && openssl req -x509 -key trad.pem -subj /CN=x -days 1 -out cert.pem"
        " && cat cert.pem p8.pem > both.pem"
        " && cp p8.der trailing.der && printf '\\0' >> trailing.der"
        " && head -c 600 p8.der > cut.der"
        " && sed 's/^M/!/' p8.pem > badchar.pem");
    const auto reference = platform::loadPrivateKey(vktest::readFileBytes(d + "trad.pem"), nullptr);
    ASSERT_TRUE(reference.key);
    // OpenSSL's own reading of the same key, for the signature to compare with.
    const auto text = vktest::readFileBytes(d + "p8.pem");
    platform::UniqueBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    platform::UniqueEvpPkey theirs(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(theirs);
    const auto expected = signFixedDigest(theirs.get());
    ASSERT_FALSE(expected.empty());

    for (const char* file : {"trad.pem", "p8.pem", "p8.der", "trad.der", "crlf.pem", "bag.pem"}) {
        const auto key = platform::readPlainRsaKey(vktest::readFileBytes(d + file));
        ASSERT_TRUE(key) << file;
        EXPECT_EQ(EVP_PKEY_eq(key.get(), theirs.get()), 1) << file;
        EXPECT_EQ(signFixedDigest(key.get()), expected) << file;
        const auto loaded = platform::loadPrivateKey(vktest::readFileBytes(d + file), nullptr);
        EXPECT_EQ(loaded.status, KeyLoadStatus::Ok) << file;
    }
    struct Other {
        const char* file;
        KeyLoadStatus status; // what loadPrivateKey says without a passphrase
    };
    for (const Other& other :
         {Other{"enc.pem", KeyLoadStatus::NeedsPassphrase},
          Other{"enc.der", KeyLoadStatus::NeedsPassphrase},
          Other{"trad-enc.pem", KeyLoadStatus::NeedsPassphrase},
          Other{"three.pem", KeyLoadStatus::Ok}, Other{"ec.pem", KeyLoadStatus::Ok},
          Other{"both.pem", KeyLoadStatus::Ok}, Other{"trailing.der", KeyLoadStatus::Ok},
          Other{"cut.der", KeyLoadStatus::NotAKey}, Other{"badchar.pem", KeyLoadStatus::NotAKey},
          Other{"cert.pem", KeyLoadStatus::NotAKey}}) {
        const auto bytes = vktest::readFileBytes(d + other.file);
        EXPECT_FALSE(platform::readPlainRsaKey(bytes)) << other.file;
        const auto loaded = platform::loadPrivateKey(bytes, nullptr);
        EXPECT_EQ(loaded.status, other.status) << other.file;
        const std::string file = other.file;
        if (loaded.key && file != "three.pem" && file != "ec.pem") {
            // the same key as p8.pem, read the long way
            EXPECT_EQ(signFixedDigest(loaded.key.get()), expected) << file;
        }
    }
}

// A PEM file with several certificates: all are read, and deleting one keeps the others.
TEST(CertStore, SeveralCertificatesInOneFile) {
    vktest::TempDir home("store");
    const platform::CertStore store(home.path());
    for (const auto kind :
         {platform::StoreKind::My, platform::StoreKind::CA, platform::StoreKind::Root})
        EXPECT_TRUE(fs::is_directory(store.folder(kind)));
    EXPECT_EQ(fs::status(store.folder(platform::StoreKind::My)).permissions() & fs::perms::all,
              fs::perms::owner_all);
    const std::string ca = store.folder(platform::StoreKind::CA).string();
    run("cd " + shellQuote(ca) +
        " && for n in a b c; do openssl req -x509 -newkey ec"
        " -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=$n -days 1"
        " -out $n.pem; done && cat a.pem b.pem c.pem > bundle.pem && rm a.pem c.pem"
        " && openssl x509 -in b.pem -outform DER -out b.der && rm b.pem"
        " && echo 'not a certificate' > notes.txt.pem");
    auto certs = store.certificates(platform::StoreKind::CA);
    ASSERT_EQ(certs.size(), 4u); // b.der, then a, b, c from bundle.pem
    EXPECT_EQ(certs[0].file.filename(), "b.der");
    const std::string b = platform::certificateThumbprint(certs[0].cert.get());
    const std::string a = platform::certificateThumbprint(certs[1].cert.get());
    EXPECT_EQ(certs[2].der, certs[0].der);

    // b goes from both files: b.der is removed, bundle.pem keeps a and c.
    std::string lower = b;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(store.removeCertificate(platform::StoreKind::CA, lower), 2);
    EXPECT_FALSE(fs::exists(fs::path(ca) / "b.der"));
    certs = store.certificates(platform::StoreKind::CA);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(platform::certificateThumbprint(certs[0].cert.get()), a);
    EXPECT_EQ(store.removeCertificate(platform::StoreKind::CA, b), 0);
}

TEST(CertStore, HomeFolderFromEnvironment) {
    vktest::TempDir home("home");
    {
        vktest::ScopedEnv env("VELLUMKEEP_HOME", home.str());
        EXPECT_EQ(platform::certStoreRoot(), home.path() / "store");
    }
    {
        vktest::ScopedEnv env("VELLUMKEEP_HOME", "");
        vktest::ScopedEnv xdg("XDG_CONFIG_HOME", home.str());
        EXPECT_EQ(platform::certStoreRoot(), home.path() / "vellumkeep" / "store");
    }
}

// A listing reflects files rewritten in place since the last one (the store keeps what it
// parsed only while a file keeps its identity, size and modification time).
TEST(CertStore, ListingFollowsFilesRewrittenInPlace) {
    vktest::TempDir home("store");
    const platform::CertStore store(home.path());
    const platform::CertStore copy = store;
    const fs::path ca = store.folder(platform::StoreKind::CA);
    run("cd " + shellQuote(ca.string()) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout /dev/null -subj /CN=first -days 1 -out x.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout /dev/null -subj /CN=the-second-one -days 1 -out ../second.tmp");
    auto subject = [](const platform::StoreCertificate& entry) {
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(entry.cert.get()), name, sizeof name);
        return std::string(name);
    };
    auto certs = store.certificates(platform::StoreKind::CA);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(subject(certs[0]), "/CN=first");

    // Same file, same inode: the bytes are replaced through the open file.
    const std::string second = vktest::readFileText(ca.parent_path() / "second.tmp");
    {
        std::ofstream out(ca / "x.pem", std::ios::binary | std::ios::trunc);
        out << second;
    }
    for (const platform::CertStore* s : {&store, &copy}) {
        certs = s->certificates(platform::StoreKind::CA);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(subject(certs[0]), "/CN=the-second-one");
    }
    fs::remove(ca / "x.pem");
    EXPECT_TRUE(store.certificates(platform::StoreKind::CA).empty());
}
