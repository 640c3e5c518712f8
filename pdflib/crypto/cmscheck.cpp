/*
 * Checks a detached CMS signature independently of the code that built it. It parses the message,
 * picks the certificate object (the message's embedded copy when its encoding equals
 * certificateDer, else a fresh parse), and requires exactly one signer identifying that
 * certificate. It then verifies the signer's signature with the certificate's public key. The
 * digest algorithm and message digest attribute are returned so the caller can hash the signed
 * bytes and compare. Every failed condition raises Ex with a sentence saying what does not hold.
 */
#include "pdflib/crypto/cmscheck.h"

#include <cstring>
#include <memory>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/ex.h"
#include "platform/opensslptr.h"

namespace pdflib {

namespace {

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const noexcept { CMS_ContentInfo_free(p); }
};
using UniqueCms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// Only the four digests DigestAlgorithm has map back; any other algorithm is rejected with its
// OpenSSL short name.
DigestAlgorithm digestOfNid(int nid) {
    switch (nid) {
    case NID_sha1:
        return DigestAlgorithm::Sha1;
    case NID_sha256:
        return DigestAlgorithm::Sha256;
    case NID_sha384:
        return DigestAlgorithm::Sha384;
    case NID_sha512:
        return DigestAlgorithm::Sha512;
    default:
        VK_THROW(std::string("the signature's digest algorithm is not one this program makes: ") +
                 OBJ_nid2sn(nid));
    }
}

// The message's own copy of the certificate whose encoding is certificateDer, or null. It
// was parsed with the message: taking it saves parsing the same bytes (and decoding the same
// public key) a second time.
platform::UniqueX509 embeddedCopy(CMS_ContentInfo* cms, std::span<const uint8_t> certificateDer) {
    // CMS_get1_certs returns a new stack holding a reference to each certificate. pop_free drops
    // those, and upRef keeps the match alive past it.
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    platform::UniqueX509 found;
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs) && !found; ++i) {
        X509* candidate = sk_X509_value(certs, i);
        unsigned char* der = nullptr;
        // Each embedded certificate is re-encoded to DER, and its length and bytes are compared
        // with certificateDer.
        const int length = i2d_X509(candidate, &der);
        if (length > 0 && static_cast<size_t>(length) == certificateDer.size() &&
            std::memcmp(der, certificateDer.data(), certificateDer.size()) == 0)
            found = platform::upRef(candidate);
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
    return found;
}

} // namespace

CmsSignerFacts checkCmsSigner(std::span<const uint8_t> der,
                              std::span<const uint8_t> certificateDer) {
    // The queue is cleared first so takeOpensslErrors reports only this message's errors.
    platform::clearOpensslErrors();
    const unsigned char* in = der.data();
    UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
    if (!cms)
        VK_THROW("the signature is not a readable CMS message: " + platform::takeOpensslErrors());
    platform::UniqueX509 cert = embeddedCopy(cms.get(), certificateDer);
    if (!cert) {
        const unsigned char* certIn = certificateDer.data();
        cert.reset(d2i_X509(nullptr, &certIn, static_cast<long>(certificateDer.size())));
    }
    VK_CHECK_OPENSSL(cert != nullptr, "d2i_X509");

    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1)
        VK_THROW("the signature does not hold exactly one signer");
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    // The signer identifier must name this certificate; another certificate with the same key
    // would not pass.
    if (CMS_SignerInfo_cert_cmp(signer, cert.get()) != 0)
        VK_THROW("the signature names another signer than the signing certificate");
    // CMS_SignerInfo_verify uses the signer certificate's public key, which has to be attached
    // first.
    CMS_SignerInfo_set1_signer_cert(signer, cert.get());
    if (CMS_SignerInfo_verify(signer) != 1)
        VK_THROW("the signature does not verify with the certificate's public key: " +
                 platform::takeOpensslErrors());

    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    if (digestAlgorithm)
        X509_ALGOR_get0(&oid, nullptr, nullptr, digestAlgorithm);
    if (!oid)
        VK_THROW("the signature names no digest algorithm");
    CmsSignerFacts facts;
    facts.digest = digestOfNid(OBJ_obj2nid(oid));
    const auto* digest = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (!digest)
        VK_THROW("the signature has no message digest attribute");
    const unsigned char* bytes = ASN1_STRING_get0_data(digest);
    facts.messageDigest.assign(bytes, bytes + ASN1_STRING_length(digest));
    // Lookups above may leave errors queued even on success; clearing them keeps later checks from
    // reporting stale errors.
    platform::clearOpensslErrors();
    return facts;
}

} // namespace pdflib
