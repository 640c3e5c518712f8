/*
 * Collects validation data for PAdES long-term validation and writes it into a Document Security
 * Store (/DSS) as an incremental update. chainValidationData and addCmsValidationData gather
 * certificates, OCSP responses and CRLs into a ValidationData without duplicates, either strictly
 * (raising Ex when the data is incomplete) or in renewal mode (tracing the gaps).
 * appendDocumentSecurityStore merges this data with any earlier store, writes each distinct item
 * once as a Flate stream, and keys /VRI entries by vriKey, the uppercase hex SHA-1 of the
 * signature's /Contents bytes. appendLongTermValidation must run after DigSig::finishSignature,
 * because it reads the signed /Contents back from the buffer. checkLongTermRequirements raises the
 * same errors before anything is signed.
 */
#include "pdflib/signing/dss.h"

#include <algorithm>
#include <memory>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/segmentedbuffer.h"
#include "base/trace.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/hasher.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/document/appendupdate.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/signing/digsig.h"
#include "pdflib/syntax/pdfstring.h"
#include "platform/certchain.h"
#include "platform/certstore.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// The prefixes with which strict collection starts its error messages.
constexpr char kNeedsRevocation[] = "PAdES B-LT needs the chain's revocation data: ";
constexpr char kTimestampNeedsRevocation[] =
    "PAdES B-LT needs the timestamp authority's revocation data: ";

// A linear byte comparison against every stored item, which keeps the first copy and the order in
// which items were first added.
void addOnce(std::vector<std::vector<uint8_t>>& list, std::span<const uint8_t> bytes) {
    if (std::none_of(list.begin(), list.end(),
                     [&](const auto& known) { return std::ranges::equal(known, bytes); }))
        list.emplace_back(bytes.begin(), bytes.end());
}

// The dictionary or array `node` stands for: itself, or the value of the object it refers to.
const Tok* resolve(const PdfObjects& objects, const Tok* node) {
    // Follows only one reference, never a chain of them.
    if (node && node->type == TokType::Reference)
        return objects.getValue(node->intValue);
    return node;
}

// A new array holding copies of the elements of the array under key in dict (followed
// through a reference), if any.
TokPtr copiedArray(const PdfObjects& objects, const Tok* dict, std::string_view key) {
    // Always returns an array; it is empty when the key is missing or does not hold an array.
    auto array = Tok::makeArray();
    const Tok* old = dict ? resolve(objects, dict->get(key)) : nullptr;
    if (old && old->type == TokType::Array)
        for (int i = 0; i < old->itemCount(); ++i)
            if (const Tok* element = old->getItem(i))
                array->addItem(element->clone());
    return array;
}

// Stores the bytes Flate-compressed in a stream object and returns that object's number.
int addStream(PdfObjects& objects, std::span<const uint8_t> bytes) {
    const int n = objects.count() == 0 ? 1 : objects.count();
    auto stream = std::make_unique<StreamDict>(n, Tok::makeDict(n));
    stream->compressFlate(bytes.data(), bytes.size());
    stream->changed = true;
    objects.setObject(n, std::move(stream));
    return n;
}

// The wording used in messages when the element has no parsed certificate.
std::string subjectOf(const ChainElement& element) {
    return element.cert
               ? platform::utf16ToUtf8(distinguishedName(X509_get_subject_name(element.cert.get())))
               : "a certificate of the chain";
}

// Adds the certificates of a chain and the revocation data of every element below its root;
// raises Ex (the message begins with `needs`) for an element without any.
void addChain(ValidationData& data, const std::vector<ChainElement>& chain, const char* needs) {
    // OCSP data is taken first and CRL data second. Example with a chain of leaf, intermediate and
    // root: a leaf with an OCSP response goes to ocspResponses, a root with no data passes because
    // it is self-signed, and an intermediate with no data raises.
    for (const ChainElement& element : chain) {
        data.addCertificate(element.der);
        const RevocationInfo& info = element.revocation;
        if (!info.data.empty() && info.kind == EvidenceKind::Ocsp)
            addOnce(data.ocspResponses, info.data);
        else if (!info.data.empty() && info.kind == EvidenceKind::Crl)
            addOnce(data.crls, info.data);
        else if (!element.cert || !platform::isSelfSigned(element.cert.get())) {
            // Only a root (self-signed) needs no revocation data of its own.
            VK_THROW(std::string(needs) + "none was found for \"" + subjectOf(element) + "\"" +
                     (info.message.empty() ? "" : " (" + info.message + ")"));
        }
    }
}

} // namespace

void ValidationData::addCertificate(std::span<const uint8_t> der) {
    addOnce(certificates, der);
}

// addChain runs before the policy check, so a missing revocation is reported ahead of a failed
// chain check.
ValidationData chainValidationData(const Certificate& certificate) {
    if (!certificate.hasChain())
        VK_THROW(std::string(kNeedsRevocation) + "the certificate has no chain");
    ValidationData data;
    addChain(data, certificate.chain(), kNeedsRevocation);
    if (certificate.chainPolicyStatus() != 0)
        VK_THROW(std::string(kNeedsRevocation) +
                 "the chain does not pass its checks: " + certificate.chainPolicyMessage());
    return data;
}

namespace {

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

// The validation data of one CMS (a signature value or a timestamp token), `depth` levels
// of timestamp tokens deep: a renewal (`needs` null) keeps what it can, a signing that must
// be complete raises Ex (the message begins with `needs`) for what is missing.
void addCmsValidationData(ValidationData& data, std::span<const uint8_t> der,
                          const platform::CertStore& store, int depth, const char* needs) {
    const unsigned char* p = der.data();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // An unreadable CMS raises in strict mode; in renewal it is traced and skipped.
    if (!cms) {
        platform::clearOpensslErrors();
        if (needs)
            VK_THROW(std::string(needs) + "the timestamp token cannot be read");
        trace("Renewal: a signature value is not a CMS; skipped");
        return;
    }
    // Every certificate the CMS carries is stored and also offered as a possible issuer when
    // chains are built.
    platform::UniqueX509Stack certs(CMS_get1_certs(cms.get()));
    platform::ChainOptions options;
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        options.extraIssuers.push_back(cert);
        data.addCertificate(platform::certificateDer(cert));
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    for (int s = 0; infos && s < sk_CMS_SignerInfo_num(infos); ++s) {
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, s);
        X509* signer = nullptr;
        // The signer is looked up among the embedded certificates; if several match, the last one
        // is used.
        for (X509* cert : options.extraIssuers)
            if (CMS_SignerInfo_cert_cmp(info, cert) == 0)
                signer = cert;
        if (!signer && needs)
            VK_THROW(std::string(needs) + "the token does not carry its signer's certificate");
        if (!signer) {
            trace("Renewal: the signer's certificate is not in the signature; skipped");
            continue;
        }
        const platform::ChainResult chain = platform::buildCertificateChain(signer, store, options);
        // Strict mode demands revocation data for the chain, a self-signed top and no revoked
        // element. It then skips the nested timestamp below.
        if (needs) {
            addChain(data, chain.elements, needs);
            const ChainElement& top = chain.elements.back();
            if (!top.cert || !platform::isSelfSigned(top.cert.get()))
                VK_THROW(std::string(needs) + "the chain of \"" +
                         subjectOf(chain.elements.front()) + "\" does not reach a root");
            for (const ChainElement& element : chain.elements)
                if (element.revocation.outcome == RevocationOutcome::Revoked)
                    VK_THROW(std::string(needs) + "\"" + subjectOf(element) +
                             "\" has been revoked");
            continue;
        }
        // Renewal mode collects the same items as addChain but traces each gap instead of raising.
        for (const ChainElement& element : chain.elements) {
            data.addCertificate(element.der);
            const RevocationInfo& revocation = element.revocation;
            if (!revocation.data.empty() && revocation.kind == EvidenceKind::Ocsp)
                addOnce(data.ocspResponses, revocation.data);
            else if (!revocation.data.empty() && revocation.kind == EvidenceKind::Crl)
                addOnce(data.crls, revocation.data);
            else if (!element.cert || !platform::isSelfSigned(element.cert.get()))
                trace("Renewal: no revocation data for \"%s\" (%s)", subjectOf(element).c_str(),
                      revocation.message.c_str());
        }
        // The signature timestamp in the unsigned attributes is a CMS of its own.
        const int at = CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, -1);
        // The attribute's first value is expected to be a SEQUENCE that holds the token's DER
        // encoding.
        X509_ATTRIBUTE* attribute = at >= 0 ? CMS_unsigned_get_attr(info, at) : nullptr;
        ASN1_TYPE* value = attribute ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
        // Only depth 0 follows the signature's timestamp token, so the recursion stops at depth 1.
        if (depth == 0 && value && value->type == V_ASN1_SEQUENCE && value->value.sequence) {
            const ASN1_STRING* token = value->value.sequence;
            addCmsValidationData(
                data,
                {ASN1_STRING_get0_data(token), static_cast<size_t>(ASN1_STRING_length(token))},
                store, depth + 1, needs);
        }
    }
    // Clears errors the library may have queued during parsing and chain building.
    platform::clearOpensslErrors();
}

} // namespace

void addSignatureValidationData(ValidationData& data, std::span<const uint8_t> cms,
                                const platform::CertStore& store) {
    // Renewal mode: null `needs` at depth 0, so the signature's own timestamp is followed too.
    addCmsValidationData(data, cms, store, 0, nullptr);
}

void addTimestampValidationData(ValidationData& data, std::span<const uint8_t> token,
                                const platform::CertStore& store) {
    // An empty token adds nothing; a present one is collected strictly, at depth 1.
    if (!token.empty())
        addCmsValidationData(data, token, store, 1, kTimestampNeedsRevocation);
}

void checkLongTermRequirements(const Signature& signer, const Certificate* certificate) {
    if (!signer.longTermValidation)
        return;
    // A timestamp may come from the certificate's own server, when that is enabled and set, or
    // from a non-blank server list when a timestamp is wanted.
    const bool ownServer =
        signer.useCertificateTimestampUrl && certificate && !certificate->getTimestampUrl().empty();
    const bool servers = signer.timestampWanted &&
                         signer.timestampServers.find_first_not_of(' ') != std::string::npos;
    if (!servers && !ownServer)
        VK_THROW("PAdES B-LT needs a timestamp: give /timestamp-url");
    if (!certificate)
        VK_THROW("no cert");
    (void)chainValidationData(*certificate);
}

std::string vriKey(std::string_view contentsSource) {
    // The /Contents text is decoded to its bytes, zero padding included, before hashing.
    const std::string bytes = pdfStringToBytes(contentsSource);
    return hexUpper(digestOf(DigestAlgorithm::Sha1,
                             {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}

UpdatePlan appendDocumentSecurityStore(PdfMem& document, const ValidationData& data,
                                       const std::string& key, WriteBytes& output,
                                       const UpdatePlan& plan) {
    // A single-entry form of the function below.
    return appendDocumentSecurityStore(document, {{key, data}}, output, plan);
}

UpdatePlan appendDocumentSecurityStore(PdfMem& document, const std::vector<VriEntry>& entries,
                                       WriteBytes& output, const UpdatePlan& plan) {
    PdfObjects& objects = *document.objects;
    const int root = document.rootObjNum;
    const Tok* catalog = objects.getValue(root);
    if (!catalog || catalog->type != TokType::Dictionary)
        VK_THROW("no catalog");

    // The store is written anew as one object; what an earlier store held is kept.
    const Tok* old = resolve(objects, catalog->get("/DSS"));
    if (old && old->type != TokType::Dictionary)
        old = nullptr;
    TokPtr certs = copiedArray(objects, old, "/Certs");
    TokPtr ocsps = copiedArray(objects, old, "/OCSPs");
    TokPtr crls = copiedArray(objects, old, "/CRLs");
    auto vri = Tok::makeDict();
    // Earlier /VRI entries are kept unless a new entry has the same key: with old keys /AB and /CD
    // and a new key "CD", /AB is copied and /CD is built anew.
    if (const Tok* oldVri = old ? resolve(objects, old->get("/VRI")) : nullptr;
        oldVri && oldVri->type == TokType::Dictionary) {
        for (int i = 0; i < oldVri->keyCount(); ++i) {
            const Tok* name = oldVri->getKey(i);
            const Tok* value = oldVri->getItem(i);
            const bool replaced =
                std::any_of(entries.begin(), entries.end(), [&](const VriEntry& entry) {
                    return name && name->equals(TokType::Name, "/" + entry.key);
                });
            if (name && value && !replaced)
                vri->addKeyValue(name->clone(), value->clone());
        }
    }

    // Each item is one stream, shared by every /VRI entry that lists it.
    std::vector<std::pair<std::vector<uint8_t>, int>> written;
    // Returns the existing object number for bytes already written. Otherwise it adds a stream and
    // lists it once in the store array.
    const auto streamFor = [&](const std::vector<uint8_t>& bytes, TokPtr& storeArray) {
        for (const auto& [known, n] : written)
            if (known == bytes)
                return n;
        const int n = addStream(objects, bytes);
        storeArray->addItem(Tok::makeRef(n));
        written.emplace_back(bytes, n);
        return n;
    };
    for (const VriEntry& vriEntry : entries) {
        auto entry = Tok::makeDict();
        // A /VRI entry gets a /Cert, /OCSP or /CRL array only when it has items of that kind.
        const auto addAll = [&](const std::vector<std::vector<uint8_t>>& list, TokPtr& storeArray,
                                const char* vriName) {
            if (list.empty())
                return;
            auto own = Tok::makeArray();
            for (const auto& bytes : list)
                own->addItem(Tok::makeRef(streamFor(bytes, storeArray)));
            entry->addEntry(vriName, std::move(own));
        };
        addAll(vriEntry.data.certificates, certs, "/Cert");
        addAll(vriEntry.data.ocspResponses, ocsps, "/OCSP");
        addAll(vriEntry.data.crls, crls, "/CRL");
        vri->addEntry("/" + vriEntry.key, std::move(entry));
    }

    const int dss = objects.newObject()->objNum;
    objects.setValueOn(dss, "/Type", Tok::makeName("/DSS"));
    // Empty store arrays are left out, while /VRI is always written, even if it is empty.
    if (certs->itemCount() > 0)
        objects.setValueOn(dss, "/Certs", std::move(certs));
    if (ocsps->itemCount() > 0)
        objects.setValueOn(dss, "/OCSPs", std::move(ocsps));
    if (crls->itemCount() > 0)
        objects.setValueOn(dss, "/CRLs", std::move(crls));
    objects.setValueOn(dss, "/VRI", std::move(vri));
    // The catalog now refers to the new store object, which puts the catalog into the update as
    // well.
    objects.setRefOn(root, objects.getValue(root), "/DSS", dss);

    // The update: the catalog and the new objects, chained to the section written last.
    PdfWriter writer(document);
    return appendUpdate(document, writer, plan, output);
}

UpdatePlan appendLongTermValidation(PdfMem& document, DigSig& sig, SegmentedBuffer& output,
                                    const UpdatePlan& plan) {
    if (!sig.certificate())
        VK_THROW("no cert");
    ValidationData data = chainValidationData(*sig.certificate());
    // The signature's timestamp token, when the signer produced one, is collected strictly too.
    if (const SignatureOutput* out = sig.signer().output())
        addTimestampValidationData(data, out->timestampToken, sig.certificate()->store().store());
    const int64_t start = sig.contentsStart();
    const int64_t end = sig.contentsEnd();
    // The signature must be finished, and its /Contents must lie within the buffer.
    if (!sig.isSigned() || start <= 0 || end <= start || end > static_cast<int64_t>(output.size()))
        VK_THROW("the signature's /Contents was not found");
    const std::string contents =
        output.read(static_cast<size_t>(start), static_cast<size_t>(end - start));
    // The key comes from the /Contents exactly as written, so it matches the text that verifiers
    // hash.
    return appendDocumentSecurityStore(document, data, vriKey(contents), output, plan);
}

} // namespace pdflib
