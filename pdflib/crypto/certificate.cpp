/*
 * Selects the signer's certificate by matching a hexadecimal thumbprint, first against the store's
 * My folder and then against hardware tokens. It keeps the certificate's X509, its DER and its
 * source file, then builds the chain through platform::buildCertificateChain. Selection must come
 * first: every getter calls requireSelected and throws until then, and a second selection throws.
 * The name getters read the subject through OpenSSL and convert values to UTF-16. The OCSP and
 * timestamp getters find an extension by dotted identifier and walk its DER with AsnNode. An empty
 * selected file is how PrivateKey::aquireCertificatePrivateKey tells a token certificate from one
 * in My.
 */
#include "pdflib/crypto/certificate.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/hasher.h"
#include "platform/pkcs11store.h"
#include "platform/syserror.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// ASN1_STRING_to_UTF8 allocates the UTF-8 copy, which is freed after conversion. On failure it
// returns a negative length; the OpenSSL error queue is then cleared and an empty string returned,
// so a bad value reads as a missing one.
std::u16string utf8Name(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        platform::clearOpensslErrors();
        return {};
    }
    std::u16string text = platform::utf8ToUtf16(
        std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    OPENSSL_free(utf8);
    return text;
}

// The first value of an attribute in a name, or empty.
std::u16string nameEntry(const X509_NAME* name, int nid) {
    // Passing -1 as the last position starts the search at the beginning, so only the first
    // occurrence of the attribute is used.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    return utf8Name(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string attributeLabel(const ASN1_OBJECT* object) {
    switch (OBJ_obj2nid(object)) {
    case NID_commonName:
        return "CN";
    case NID_organizationalUnitName:
        return "OU";
    case NID_organizationName:
        return "O";
    case NID_localityName:
        return "L";
    case NID_stateOrProvinceName:
        return "S";
    case NID_countryName:
        return "C";
    case NID_pkcs9_emailAddress:
        return "E";
    case NID_streetAddress:
        return "STREET";
    case NID_domainComponent:
        return "DC";
    case NID_serialNumber:
        return "SERIALNUMBER";
    case NID_givenName:
        return "G";
    case NID_surname:
        return "SN";
    case NID_title:
        return "T";
    // The last argument 1 forces the numeric dotted form even for attributes OpenSSL has a name
    // for. OBJ_obj2txt truncates to the 128-byte buffer and terminates it.
    default: {
        char dotted[128];
        OBJ_obj2txt(dotted, sizeof dotted, object, 1);
        return std::string("OID.") + dotted;
    }
    }
}

const ASN1_OCTET_STRING* extensionValue(X509* cert, const char* oid) {
    // With the last argument 1 only numeric dotted text is accepted. The parsed object is freed
    // right after the lookup because only the index is needed.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (object == nullptr) {
        platform::clearOpensslErrors();
        return nullptr;
    }
    const int index = X509_get_ext_by_OBJ(cert, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0)
        return nullptr;
    // The returned string belongs to the certificate's extension and stays valid only while the
    // certificate does.
    return X509_EXTENSION_get_data(X509_get_ext(cert, index));
}

// A view of the string's own bytes, with no copy made, so it must not outlive value.
std::span<const uint8_t> octets(const ASN1_OCTET_STRING* value) {
    return {ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))};
}

std::string asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

// Two characters make one byte, high half first. For example, "0aF3" gives '0'→0 and 'a'→10, so
// 0x0A, then 'F'→15 and '3'→3, so 0xF3. Because the loop stops when i + 1 reaches the size, "ABC"
// gives only {0xAB}.
std::vector<uint8_t> thumbprintBytes(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return static_cast<unsigned char>(c) - '0';
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>((value(text[i]) << 4) + value(text[i + 1])));
    return bytes;
}

Certificate::Certificate() : m_store(std::make_unique<CertificateStore>()) {}

Certificate::Certificate(const std::filesystem::path& storeRoot)
    : m_store(std::make_unique<CertificateStore>(storeRoot)) {}

Certificate::~Certificate() = default;

// The thumbprint is narrowed before the checks. m_selected being set is what makes a second call
// throw.
void Certificate::selectByThumbprint(const std::u16string& thumbprint) {
    const std::string narrow = platform::utf16ToAnsi(thumbprint);
    if (m_selected)
        VK_THROW("Signature object cannot be re used.  Delete it first");
    if (!m_store || !m_store->isOpen())
        VK_THROW("Cert store not open");
    const std::vector<uint8_t> wanted = thumbprintBytes(narrow);

    // SHA-1 of the certificate, then MD5, then SHA-1 of its to-be-signed part; the first
    // entry of the first kind that matches.
    const auto findIn = [&wanted](auto& entries) {
        using Entry = std::remove_reference_t<decltype(entries.front())>;
        const auto sha1Of = [](const Entry& entry) {
            return digestOf(DigestAlgorithm::Sha1, entry.der);
        };
        const auto md5Of = [](const Entry& entry) {
            return platform::certificateHash(entry.cert.get(), EVP_md5());
        };
        const auto signatureHashOf = [](const Entry& entry) {
            try {
                // The first child of the DER root is hashed. A certificate that does not parse
                // yields an empty vector rather than stopping the search.
                AsnNode root(entry.der);
                return digestOf(DigestAlgorithm::Sha1, root.getChild(0).encoded());
            } catch (const Ex&) {
                return std::vector<uint8_t>();
            }
        };
        Entry* found = nullptr;
        // Each pass scans every entry before the next kind of hash is tried. A SHA-1 match
        // anywhere therefore wins over an MD5 match on an earlier entry, and a hash of the first
        // element of the certificate's DER is tried last.
        for (int pass = 0; pass < 3 && found == nullptr; ++pass) {
            for (auto& entry : entries) {
                const auto hash = pass == 0   ? sha1Of(entry)
                                  : pass == 1 ? md5Of(entry)
                                              : signatureHashOf(entry);
                if (hash == wanted) {
                    found = &entry;
                    break;
                }
            }
        }
        return found;
    };

    // The entries are local copies, so the match's certificate and DER can be moved out. The file
    // is kept, which tells the key lookup to search the key files of My.
    auto certs = m_store->store().certificates(platform::StoreKind::My);
    if (platform::StoreCertificate* found = findIn(certs)) {
        m_selected = std::move(found->cert);
        m_selectedDer = std::move(found->der);
        m_selectedFile = found->file;
        buildChain();
        return;
    }
    // Not in the folders: the certificates on hardware tokens (the token module is loaded
    // only now). Such a certificate has no file.
    auto tokenCerts = platform::tokenCertificates();
    platform::TokenCertificate* found = findIn(tokenCerts);
    if (found == nullptr) {
        // A module the user chose without any token: the token is most likely not inserted.
        const platform::Pkcs11ModuleChoice module = platform::pkcs11ModuleChoice();
        const bool chosen = module.source == platform::Pkcs11ModuleSource::Environment ||
                            module.source == platform::Pkcs11ModuleSource::Settings;
        // The token hint is given only when the module was picked through the environment or
        // settings and no token is present. Any other miss falls through to the generic not-found
        // error naming the searched folder.
        if (chosen && platform::tokenCount() == 0)
            VK_THROWF("No certificate in My matches the thumbprint, and the PKCS#11 module %s "
                      "has no token: insert the token that holds the certificate",
                      module.path.c_str());
    }
    if (found == nullptr)
        VK_THROW(
            platform::systemErrorText("CertFindCertificateInStore - could not find certificate",
                                      platform::syserr::kCryptENotFound) +
            "\nRun VellumkeepCerts /list to see the thumbprints in your store (searched: " +
            m_store->store().folder(platform::StoreKind::My).string() + ").");
    m_selected = std::move(found->cert);
    m_selectedDer = std::move(found->der);
    // No file marks a token certificate; the key lookup then goes to the token directly.
    m_selectedFile.clear();
    buildChain();
}

void Certificate::buildChain() {
    // All results are cleared before anything can throw. A failed build therefore leaves an empty
    // chain and status 0, not the previous build's results.
    m_chain.clear();
    m_policyStatus = 0;
    m_policyMessage.clear();
    m_policyAdvice.clear();
    m_problems.clear();
    if (!m_selected)
        VK_THROW("Certificate must be selected first");
    platform::ChainResult result =
        platform::buildCertificateChain(m_selected.get(), m_store->store(), m_options);
    if (result.elements.empty())
        VK_THROW("No elements in simple chain");
    // Every result field is replaced together, so chain, status, message, advice and problems
    // always describe the same build.
    m_chain = std::move(result.elements);
    m_policyStatus = result.policyStatus;
    m_policyMessage = std::move(result.policyMessage);
    m_policyAdvice = std::move(result.policyAdvice);
    m_problems = std::move(result.problems);
}

// The spans point into the DER held by each chain element. They become dangling after the next
// buildChain replaces m_chain.
std::vector<std::span<const uint8_t>> Certificate::chainDer() const {
    std::vector<std::span<const uint8_t>> ders;
    ders.reserve(m_chain.size());
    for (const auto& element : m_chain)
        ders.emplace_back(element.der);
    return ders;
}

void Certificate::requireSelected(const char* operation) const {
    if (!m_selected)
        VK_THROWF("Must select certificate before calling %s", operation);
}

std::u16string Certificate::getName() const {
    requireSelected("getName()");
    const X509_NAME* subject = X509_get_subject_name(m_selected.get());
    // The first non-empty value in the order CN, OU, O, e-mail attribute wins.
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                          NID_pkcs9_emailAddress}) {
        std::u16string value = nameEntry(subject, nid);
        if (!value.empty())
            return value;
    }
    // An e-mail address in the subject alternative name.
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(m_selected.get(), NID_subject_alt_name, nullptr, nullptr));
    // X509_get_ext_d2i returns null both when the extension is absent and when it fails to decode.
    // The error queue is cleared either way.
    platform::clearOpensslErrors();
    std::u16string email;
    // Only the first e-mail entry of the alternative names is used. The result is empty when there
    // is none, or when names is null.
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL)
            email = utf8Name(name->d.rfc822Name);
    }
    GENERAL_NAMES_free(names);
    return email;
}

std::u16string distinguishedName(const X509_NAME* name) {
    const int count = X509_NAME_entry_count(name);
    // Relative distinguished names from last to first; the values of a multi-valued one
    // joined with " + " in their encoded order.
    std::u16string text;
    // Entries of one relative distinguished name share a set number and sit next to each other.
    // Scanning back from i finds the first of the group. For entries C(set 0), O(set 1), CN(set
    // 2), OU(set 2), the first group is entries 2..3, giving "CN=x + OU=y, O=z, C=w".
    int i = count - 1;
    while (i >= 0) {
        const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i));
        int first = i;
        while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, first - 1)) == set)
            --first;
        if (!text.empty())
            text += u", ";
        for (int j = first; j <= i; ++j) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, j);
            if (j > first)
                text += u" + ";
            text += platform::utf8ToUtf16(attributeLabel(X509_NAME_ENTRY_get_object(entry)));
            text += u'=';
            text += utf8Name(X509_NAME_ENTRY_get_data(entry));
        }
        i = first - 1;
    }
    return text;
}

std::u16string Certificate::getDistinguishedName() const {
    requireSelected("getDistinguishedName()");
    return distinguishedName(X509_get_subject_name(m_selected.get()));
}

std::u16string Certificate::getThumbprint() const {
    requireSelected("getThumbprint()");
    // The default Hasher algorithm is SHA-1 over the stored DER, the same hash the first selection
    // pass compares.
    Hasher hasher(m_selectedDer.data(), m_selectedDer.size());
    hasher.finish();
    return platform::utf8ToUtf16(hexUpper(hasher.bytes()));
}

std::string Certificate::getOcspUrl() const {
    requireSelected("getOcspUrl()");
    const ASN1_OCTET_STRING* value = extensionValue(m_selected.get(), "1.3.6.1.5.5.7.1.1");
    if (value == nullptr)
        return {};
    // Compared byte for byte against the start of the method element's whole encoding, tag and
    // length included.
    static constexpr uint8_t kOcspMethod[] = {0x06, 0x08, 0x2B, 0x06, 0x01,
                                              0x05, 0x05, 0x07, 0x30, 0x01};
    const AsnNode root(octets(value));
    for (size_t i = 0; i < root.childCount(); ++i) {
        const AsnNode& access = root.getChild(i);
        // Only entries with exactly two children, method and location, are considered.
        if (access.childCount() != 2)
            continue;
        const AsnNode& method = access.getChild(0);
        // Capping at the bytes actually available keeps memcmp within the parsed data when the
        // encoded length claims more than is present.
        const size_t usable = std::min(method.available(), method.encodedLength());
        if (usable < sizeof kOcspMethod ||
            std::memcmp(method.start(), kOcspMethod, sizeof kOcspMethod) != 0)
            continue;
        // The location's content bytes are returned as text without conversion. The first matching
        // entry wins.
        return asText(access.getChild(1).contentBytes());
    }
    return {};
}

std::string Certificate::getTimestampUrl() const {
    requireSelected("getTimestampUrl()");
    const ASN1_OCTET_STRING* value = extensionValue(m_selected.get(), "1.2.840.113583.1.1.9.1");
    if (value == nullptr)
        return {};
    try {
        const AsnNode root(octets(value));
        // The second element's content is taken as the address. A parse error is traced and gives
        // an empty result rather than an exception.
        return asText(root.getChild(1).contentBytes());
    } catch (const Ex& e) {
        traceText(e.text());
        return {};
    }
}

} // namespace pdflib
