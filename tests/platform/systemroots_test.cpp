#include "platform/systemroots.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

using platform::SystemBundle;
using platform::UniqueX509;
namespace fs = std::filesystem;

namespace {

struct Entry {
    const char* field;
    int type; // an ASN.1 string type, or MBSTRING_UTF8
    std::string value;
    int set = 0; // -1: joins the previous relative name (a multi-valued one)
};

std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> makeName(const std::vector<Entry>& entries) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& e : entries)
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), e.field, e.type,
                                             reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, e.set),
                  1)
            << e.field << "=" << e.value;
    return name;
}

std::string utf16be(const std::string& ascii) {
    std::string out;
    for (const char c : ascii)
        out += std::string{'\0', c};
    return out;
}

// A self-signed certificate with the given subject, as PEM ("TRUSTED CERTIFICATE" when aux).
std::string makeCert(const std::vector<Entry>& subject, long serial, bool aux = false) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    UniqueX509 cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    auto name = makeName(subject);
    X509_set_subject_name(cert.get(), name.get());
    X509_set_issuer_name(cert.get(), name.get());
    X509_set_pubkey(cert.get(), key);
    EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    if (aux)
        X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_client_auth));
    platform::UniqueBio bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(aux ? PEM_write_bio_X509_AUX(bio.get(), cert.get())
                  : PEM_write_bio_X509(bio.get(), cert.get()),
              1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Every certificate of the bundle, parsed: what a store holding the whole bundle searches.
std::vector<UniqueX509> parseAll(const std::string& text) {
    std::vector<UniqueX509> certs;
    platform::UniqueBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    for (;;) {
        X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        if (cert != nullptr)
            certs.emplace_back(cert);
        else if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
            break; // else a damaged block: go on after it, as the index does
    }
    return certs;
}

std::string describe(const X509_NAME* name) {
    char text[256];
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

} // namespace

// The index offers exactly what a parse of every certificate offers, for names that differ
// from a subject only in case, white space or string type (which OpenSSL holds equal), for
// names that differ otherwise, and for names found nowhere, on a bundle with damaged blocks,
// "TRUSTED CERTIFICATE" blocks and other kinds of block, and on the system's own bundle.
TEST(SystemBundle, FindsWhatParsingEverythingFinds) {
    const std::vector<Entry> rootA = {{"O", MBSTRING_UTF8, "Vellum Test"},
                                      {"CN", MBSTRING_UTF8, "Index Root A"}};
    const std::vector<std::vector<Entry>> subjects = {
        rootA,
        {{"O", V_ASN1_PRINTABLESTRING, "VELLUM  test"},
         {"CN", V_ASN1_PRINTABLESTRING, " index root a "}},
        {{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", V_ASN1_BMPSTRING, utf16be("Index Root A")}},
        {{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", MBSTRING_UTF8, "Index Root B"}},
        {{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", MBSTRING_UTF8, "Index Root A", -1}},
        {{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", MBSTRING_UTF8, "\xc3\x8dndex Root A"}},
        {{"CN", MBSTRING_UTF8, "Index Root A"}, {"O", MBSTRING_UTF8, "Vellum Test"}},
        {},
    };
    std::string crafted;
    long serial = 1;
    for (const auto& subject : subjects)
        crafted += makeCert(subject, serial++);
    crafted += makeCert({{"CN", MBSTRING_UTF8, "Trusted Aux Root"}}, serial++, true);
    // A damaged block, and a block of another kind: neither hides the blocks after it.
    crafted += "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAKHHIG...not base64...\n"
               "-----END CERTIFICATE-----\n";
    crafted += "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
    crafted += makeCert(rootA, serial++);

    std::vector<std::vector<Entry>> queries = subjects;
    queries.push_back(
        {{"O", MBSTRING_UTF8, "vellum\ttest"}, {"CN", MBSTRING_UTF8, "INDEX ROOT A"}});
    queries.push_back({{"O", V_ASN1_BMPSTRING, utf16be("Vellum Test")},
                       {"CN", V_ASN1_BMPSTRING, utf16be("index root b")}});
    queries.push_back({{"CN", MBSTRING_UTF8, "Trusted Aux Root"}});
    queries.push_back({{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", MBSTRING_UTF8, "Nobody"}});
    queries.push_back({{"O", MBSTRING_UTF8, "Vellum Test"}});

    const std::string system = "/etc/ssl/certs/ca-certificates.crt";
    std::vector<std::string> bundles = {crafted};
    if (fs::exists(system))
        bundles.push_back(vktest::readFileText(system) + crafted);
    for (const auto& text : bundles) {
        SCOPED_TRACE(text.size() == crafted.size() ? "crafted bundle" : "system bundle");
        SystemBundle bundle(bytesOf(text));
        const auto all = parseAll(text);
        std::vector<std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>> names;
        for (const auto& query : queries)
            names.push_back(makeName(query));
        for (const auto& cert : all) // every subject of the bundle is a query too
            names.emplace_back(X509_NAME_dup(X509_get_subject_name(cert.get())), X509_NAME_free);
        for (const auto& name : names) {
            std::vector<X509*> expected;
            for (const auto& cert : all)
                if (X509_NAME_cmp(X509_get_subject_name(cert.get()), name.get()) == 0)
                    expected.push_back(cert.get());
            const auto got = bundle.find(name.get());
            ASSERT_EQ(got.size(), expected.size()) << describe(name.get());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(X509_cmp(got[i].get(), expected[i]), 0) << describe(name.get());
        }
    }
}

// The point of the index: a name found nowhere parses no certificate (only blocks whose
// subject could not be read cheaply), and a name found parses only its candidates.
TEST(SystemBundle, ParsesOnlyCandidates) {
    std::string text;
    for (long i = 0; i < 40; ++i)
        text += makeCert({{"O", MBSTRING_UTF8, "Vellum Test"},
                          {"CN", MBSTRING_UTF8, "Root " + std::to_string(i)}},
                         i + 1);
    {
        SystemBundle bundle(bytesOf(text));
        EXPECT_EQ(bundle.blockCount(), 40u);
        auto nobody =
            makeName({{"O", MBSTRING_UTF8, "Vellum Test"}, {"CN", MBSTRING_UTF8, "Nobody"}});
        EXPECT_TRUE(bundle.find(nobody.get()).empty());
        EXPECT_EQ(bundle.parsedCountForTesting(), 0u);
        auto root7 =
            makeName({{"O", MBSTRING_UTF8, "vellum test"}, {"CN", MBSTRING_UTF8, "ROOT 7"}});
        EXPECT_EQ(bundle.find(root7.get()).size(), 1u);
        EXPECT_EQ(bundle.parsedCountForTesting(), 1u);
    }
    {
        SystemBundle bundle(
            bytesOf(text + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"));
        auto nobody = makeName({{"CN", MBSTRING_UTF8, "Nobody"}});
        EXPECT_TRUE(bundle.find(nobody.get()).empty());
        EXPECT_EQ(bundle.parsedCountForTesting(), 1u); // the damaged block, tried once
    }
}
