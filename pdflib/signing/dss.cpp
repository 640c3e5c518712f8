#include "pdflib/signing/dss.h"

#include <algorithm>
#include <memory>
#include <openssl/x509.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/segmentedbuffer.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/hasher.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/signing/digsig.h"
#include "pdflib/syntax/pdfstring.h"
#include "platform/certstore.h"
#include "platform/text.h"

namespace pdflib {

namespace {

constexpr char kNeedsRevocation[] = "PAdES B-LT needs the chain's revocation data: ";

void addOnce(std::vector<std::vector<uint8_t>>& list, std::span<const uint8_t> bytes) {
    if (std::none_of(list.begin(), list.end(),
                     [&](const auto& known) { return std::ranges::equal(known, bytes); }))
        list.emplace_back(bytes.begin(), bytes.end());
}

// The dictionary or array `node` stands for: itself, or the value of the object it refers to.
const Tok* resolve(const PdfObjects& objects, const Tok* node) {
    if (node && node->type == TokType::Reference)
        return objects.getValue(node->intValue);
    return node;
}

// A new array holding copies of the elements of the array under key in dict (followed
// through a reference), if any.
TokPtr copiedArray(const PdfObjects& objects, const Tok* dict, std::string_view key) {
    auto array = Tok::makeArray();
    const Tok* old = dict ? resolve(objects, dict->get(key)) : nullptr;
    if (old && old->type == TokType::Array)
        for (int i = 0; i < old->itemCount(); ++i)
            if (const Tok* element = old->getItem(i))
                array->addItem(element->clone());
    return array;
}

int addStream(PdfObjects& objects, std::span<const uint8_t> bytes) {
    const int n = objects.count() == 0 ? 1 : objects.count();
    auto stream = std::make_unique<StreamDict>(n, Tok::makeDict(n));
    stream->compressFlate(bytes.data(), bytes.size());
    stream->changed = true;
    objects.setObject(n, std::move(stream));
    return n;
}

} // namespace

void ValidationData::addCertificate(std::span<const uint8_t> der) {
    addOnce(certificates, der);
}

ValidationData chainValidationData(const Certificate& certificate) {
    if (!certificate.hasChain())
        VK_THROW(std::string(kNeedsRevocation) + "the certificate has no chain");
    ValidationData data;
    for (const ChainElement& element : certificate.chain()) {
        data.addCertificate(element.der);
        const RevocationInfo& info = element.revocation;
        if (!info.data.empty() && info.kind == EvidenceKind::Ocsp)
            addOnce(data.ocspResponses, info.data);
        else if (!info.data.empty() && info.kind == EvidenceKind::Crl)
            addOnce(data.crls, info.data);
        else if (!element.cert || !platform::isSelfSigned(element.cert.get())) {
            // Only a root (self-signed) needs no revocation data of its own.
            const std::string subject =
                element.cert ? platform::utf16ToUtf8(
                                   distinguishedName(X509_get_subject_name(element.cert.get())))
                             : "a certificate of the chain";
            VK_THROW(std::string(kNeedsRevocation) + "none was found for \"" + subject + "\"" +
                     (info.message.empty() ? "" : " (" + info.message + ")"));
        }
    }
    if (certificate.chainPolicyStatus() != 0)
        VK_THROW(std::string(kNeedsRevocation) +
                 "the chain does not pass its checks: " + certificate.chainPolicyMessage());
    return data;
}

void addTimestampCertificates(ValidationData& data, std::span<const uint8_t> token) {
    if (token.empty())
        return;
    // ContentInfo { contentType, [0] { SignedData { version, digestAlgorithms,
    // encapContentInfo, [0] certificates OPTIONAL, ... } } }
    const AsnNode root(token);
    const AsnNode& signedData = root.getChild(1).getChild(0);
    for (size_t i = 3; i < signedData.childCount(); ++i) {
        const AsnNode& node = signedData.getChild(i);
        if (node.tag() != 0xA0)
            continue;
        for (size_t c = 0; c < node.childCount(); ++c)
            if (node.getChild(c).tag() == asn1tag::kSequence)
                data.addCertificate(node.getChild(c).encoded());
        break;
    }
}

void checkLongTermRequirements(const Signature& signer, const Certificate* certificate) {
    if (!signer.longTermValidation)
        return;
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
    const std::string bytes = pdfStringToBytes(contentsSource);
    return hexUpper(digestOf(DigestAlgorithm::Sha1,
                             {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
}

void appendDocumentSecurityStore(PdfMem& document, const ValidationData& data,
                                 const std::string& key, WriteBytes& output) {
    PdfObjects& objects = *document.objects;
    const int root = document.rootObjNum;
    const Tok* catalog = objects.getValue(root);
    if (!catalog || catalog->type != TokType::Dictionary)
        VK_THROW("no catalog");
    const int highestWritten = objects.count() - 1;

    // The store is written anew as one object; what an earlier store held is kept.
    const Tok* old = resolve(objects, catalog->get("/DSS"));
    if (old && old->type != TokType::Dictionary)
        old = nullptr;
    TokPtr certs = copiedArray(objects, old, "/Certs");
    TokPtr ocsps = copiedArray(objects, old, "/OCSPs");
    TokPtr crls = copiedArray(objects, old, "/CRLs");
    auto vri = Tok::makeDict();
    if (const Tok* oldVri = old ? resolve(objects, old->get("/VRI")) : nullptr;
        oldVri && oldVri->type == TokType::Dictionary) {
        for (int i = 0; i < oldVri->keyCount(); ++i) {
            const Tok* name = oldVri->getKey(i);
            const Tok* value = oldVri->getItem(i);
            if (name && value && !name->equals(TokType::Name, "/" + key))
                vri->addKeyValue(name->clone(), value->clone());
        }
    }

    auto entry = Tok::makeDict();
    const auto addAll = [&](const std::vector<std::vector<uint8_t>>& list, TokPtr& storeArray,
                            const char* vriName) {
        if (list.empty())
            return;
        auto own = Tok::makeArray();
        for (const auto& bytes : list) {
            const int n = addStream(objects, bytes);
            storeArray->addItem(Tok::makeRef(n));
            own->addItem(Tok::makeRef(n));
        }
        entry->addEntry(vriName, std::move(own));
    };
    addAll(data.certificates, certs, "/Cert");
    addAll(data.ocspResponses, ocsps, "/OCSP");
    addAll(data.crls, crls, "/CRL");
    vri->addEntry("/" + key, std::move(entry));

    const int dss = objects.newObject()->objNum;
    objects.setValueOn(dss, "/Type", Tok::makeName("/DSS"));
    if (certs->itemCount() > 0)
        objects.setValueOn(dss, "/Certs", std::move(certs));
    if (ocsps->itemCount() > 0)
        objects.setValueOn(dss, "/OCSPs", std::move(ocsps));
    if (crls->itemCount() > 0)
        objects.setValueOn(dss, "/CRLs", std::move(crls));
    objects.setValueOn(dss, "/VRI", std::move(vri));
    objects.setRefOn(root, objects.getValue(root), "/DSS", dss);

    // The update: the catalog and the new objects, chained to the section written last.
    PdfWriter writer(document);
    writer.highestObjNum = highestWritten;
    writer.prevOffset = document.startxrefOffset;
    document.appendMode = true;
    if (output.lastByte() != '\n' && output.lastByte() != '\r')
        output.writeBytes("\n", 1);
    if (!writer.write(output, true))
        VK_THROW("not enough memory to hold the written document");
    for (int n = 1; n < objects.count(); ++n)
        if (PdfObject* object = objects.loadedObject(n))
            object->changed = false;
}

void appendLongTermValidation(PdfMem& document, DigSig& sig, SegmentedBuffer& output) {
    if (!sig.certificate())
        VK_THROW("no cert");
    ValidationData data = chainValidationData(*sig.certificate());
    if (const SignatureOutput* out = sig.signer().output())
        addTimestampCertificates(data, out->timestampToken);
    const int64_t start = sig.contentsStart();
    const int64_t end = sig.contentsEnd();
    if (!sig.isSigned() || start <= 0 || end <= start || end > static_cast<int64_t>(output.size()))
        VK_THROW("the signature's /Contents was not found");
    const std::string contents =
        output.read(static_cast<size_t>(start), static_cast<size_t>(end - start));
    appendDocumentSecurityStore(document, data, vriKey(contents), output);
}

} // namespace pdflib
