/*
 * Adds a signature to a document in two phases. build runs its checks first, then writes a
 * signature dictionary with a zero-filled /Contents hole, sized from a trial signature plus any
 * timestamp estimate, and a /ByteRange placeholder, and links the field or a new widget into the
 * AcroForm. Once the writer has produced the bytes, prepareByteRange patches the real byte range
 * and gives the signer the bytes on both sides of the hole. finishSignature then signs them and
 * writes the hex into the hole. A signature too large for the hole throws after recording its
 * size; resizeHole rewrites the placeholder at a given size.
 */
#include "pdflib/signing/digsig.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/ex.h"
#include "base/hex.h"
#include "base/membuffer.h"
#include "base/segmentedbuffer.h"
#include "base/trace.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/crypto/timestampprotocol.h"
#include "pdflib/document/metadata.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/signing/docmdp.h"
#include "pdflib/signing/dss.h"
#include "pdflib/signing/fieldsigning.h"
#include "pdflib/signing/seedvalues.h"
#include "pdflib/signing/sigannot.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// The one subfilter for which build also writes the certificate chain as /Cert.
constexpr char kSubFilterX509[] = "/adbe.x509.rsa_sha1";
std::string hexText(std::span<const uint8_t> bytes) {
    return "<" + hexEncode(bytes) + ">";
}

// The /Contents placeholder for `reservedSize` signature bytes: zeros between "<" and ">".
std::string zeroHole(int reservedSize) {
    std::string hole;
    hole.reserve(static_cast<size_t>(reservedSize) * 2 + 2);
    hole += '<';
    hole.append(static_cast<size_t>(reservedSize) * 2, '0');
    hole += '>';
    return hole;
}

} // namespace

// Results are cached under the signer's sizeCacheKey, so the trial signing below runs only when
// the cache misses.
int estimateSignatureSize(const Signature& signer) {
    const std::string key = signer.sizeCacheKey();
    if (signer.sizeCache)
        if (const auto cached = signer.sizeCache->lookup(key))
            return *cached;
    // A trial signature over nothing measures the encoding for this certificate and chain.
    Signature trial(static_cast<const SignatureRequest&>(signer));
    MemBuffer scratch;
    // trial is built from signer's SignatureRequest part alone, and the length of its output is
    // the estimate.
    trial.sign(scratch);
    const int size = static_cast<int>(scratch.size());
    if (signer.sizeCache)
        signer.sizeCache->store(key, size);
    return size;
}

int estimateTimestampSize(const std::string& serverList, SizeCache* cache) {
    if (cache)
        if (const auto cached = cache->lookup(serverList))
            return *cached;
    // On a cache miss a timestamp is fetched over a dummy 20-byte digest so the response length
    // can be handed to the cache; whatever happens, this call then returns the fixed 10000.
    try {
        const uint8_t dummy[20] = {};
        TimestampClient client(std::span<const uint8_t>(dummy, sizeof dummy));
        client.fetch(serverList);
        if (cache)
            cache->recordTimestampSize(serverList, static_cast<int>(client.responseLength()));
    } catch (const Ex&) {
        // A failed fetch is only traced; the fixed estimate is still returned.
        traceText("failed to get  dummy timestamp from server ");
    }
    return 10000;
}

DigSig::~DigSig() = default;

std::unique_ptr<DigSig> DigSig::create(PdfMem& document,
                                       std::unique_ptr<SignatureAppearance> appearance,
                                       std::unique_ptr<Signature> signer,
                                       std::shared_ptr<Certificate> certificate,
                                       std::shared_ptr<PrivateKey> key) {
    if (!signer)
        VK_THROW("no signer settings");
    // A missing appearance is replaced by a default one, so build can use *m_appearance unguarded.
    if (!appearance)
        appearance = std::make_unique<SignatureAppearance>();
    // build runs before the object is returned, so a check that throws there frees the half-built
    // object through the unique_ptr and the caller gets nothing.
    std::unique_ptr<DigSig> sig(new DigSig());
    sig->m_signer = std::move(signer);
    sig->m_certificate = std::move(certificate);
    sig->m_key = std::move(key);
    sig->m_appearance = std::move(appearance);
    sig->m_document = &document;
    sig->build();
    return sig;
}

void DigSig::build() {
    PdfMem& doc = *m_document;
    PdfObjects& objects = *doc.objects;
    Signature& signer = *m_signer;
    // Before anything is added: a refused signature leaves the document as it was.
    checkNewSignatureAllowed(doc, signer.certify);
    // The field the signature goes into; a name that cannot be signed is refused here.
    const FieldChoice field = chooseSignatureField(doc, *m_appearance);
    // The chain decides whether the certificate may sign, in every mode, before any work.
    if (m_certificate)
        (void)checkSigningTrust(*m_certificate, signer.embedRevocation);
    // The constraints the form's author set for this field's signature.
    if (field.kind == FieldChoice::Kind::Existing)
        applySeedValues(doc, field.field, signer, *m_appearance, m_certificate.get());

    // Raises the version to at least 1.4; a higher one is kept.
    if (doc.pdfVersion < 1.4)
        doc.pdfVersion = 1.4;
    if (signer.subFilter.empty())
        signer.subFilter = kSubFilterCms;

    PdfObject* sigObject = objects.newObject();
    const int sigNum = sigObject->objNum;
    // doc.sigObjNum is what resizeHole later uses to rewrite /Contents.
    doc.sigObjNum = sigNum;
    const std::string date = formatPdfDate(static_cast<int64_t>(signer.signingTime));

    objects.setValueOn(sigNum, "/Type", Tok::makeName("/Sig"));
    objects.setValueOn(sigNum, "/Filter", Tok::makeName("/Adobe.PPKMS"));
    objects.setValueOn(sigNum, "/SubFilter", Tok::makeName(signer.subFilter));
    objects.setValueOn(sigNum, "/Location", Tok::makeString(m_appearance->location));
    // Without a certificate the /Name falls back to the text serverCert.
    objects.setValueOn(
        sigNum, "/Name",
        Tok::makeString(m_certificate ? m_certificate->getName() : std::u16string(u"serverCert")));
    objects.setValueOn(sigNum, "/Reason", Tok::makeString(m_appearance->reason));
    objects.setValueOn(sigNum, "/M", Tok::makeString(platform::ansiToUtf16(date)));

    if (signer.subFilter == kSubFilterX509) {
        if (!m_certificate)
            VK_THROW("no cert");
        auto certs = Tok::makeArray();
        // One hex string per DER certificate of the chain, in chainDer order.
        for (const auto& der : m_certificate->chainDer())
            certs->addItem(Tok::makeStringSource(hexText(der)));
        objects.setValueOn(sigNum, "/Cert", std::move(certs));
    }

    // A fixed placeholder keyword that patchByteRange later finds by its exact text and overwrites
    // with the real offsets.
    objects.setValueOn(sigNum, "/ByteRange", Tok::makeKeyword(kByteRangePlaceholder));

    signer.key = m_key.get();
    signer.certificate = m_certificate.get();
    // A long-term signature that could not be completed is refused before any work.
    checkLongTermRequirements(signer, m_certificate.get());

    // 500 bytes of margin on top of the trial signature: a measured 3000 reserves 3500 bytes,
    // which zeroHole writes as 7002 characters.
    m_reservedSize = estimateSignatureSize(signer) + 500;
    if (signer.subFilter == kSubFilterCms || signer.isCades()) {
        // Room for a token from the servers the signing will ask: the list, or the
        // certificate's own address when that replaces it.
        std::string servers = signer.timestampWanted ? signer.timestampServers : "";
        if (signer.useCertificateTimestampUrl && m_certificate &&
            !m_certificate->getTimestampUrl().empty())
            servers = m_certificate->getTimestampUrl();
        // A timestamp estimate adds its own figure plus 200 bytes; with no server named nothing is
        // added.
        if (!servers.empty())
            m_reservedSize += estimateTimestampSize(servers, signer.sizeCache) + 200;
    }

    objects.setValueOn(sigNum, "/Contents", Tok::makeStringSource(zeroHole(m_reservedSize)));

    // The DocMDP /Reference is written before the field is filled, so fillExistingField appends a
    // field lock after it.
    if (signer.certify)
        addCertificationEntries(sigNum);

    // An existing field gets /V and its widgets filled; otherwise a new widget annotation holds
    // the field and its number becomes m_widget for the form links below.
    if (field.kind == FieldChoice::Kind::Existing)
        fillExistingField(field.field, sigNum);
    else
        m_widget = SigAnnot::create(doc, sigNum, 0, *m_appearance, m_certificate.get()).objNum;

    const int form = findOrCreateForm(doc);
    if (signer.certify) {
        auto perms = Tok::makeDict();
        perms->addRefEntry("/DocMDP", sigNum);
        // The catalog's /Perms gets a fresh dictionary whose /DocMDP refers to this signature.
        objects.setValueOn(doc.rootObjNum, "/Perms", std::move(perms));
    }
    if (field.kind == FieldChoice::Kind::NewNamed) {
        objects.setValueOn(m_widget, "/T",
                           Tok::makeString(platform::utf8ToUtf16(field.partialName)));
        if (field.parentObjNum != 0) {
            // A named field under a parent is linked both ways: /Parent on the widget and the
            // widget in the parent's /Kids.
            objects.setRefOn(m_widget, objects.getValue(m_widget), "/Parent", field.parentObjNum);
            objects.appendRefToArray(field.parentObjNum, "/Kids", m_widget);
        }
    }
    // Only new fields without a parent go into the form's /Fields; those under a parent are
    // reached through its /Kids.
    if (field.kind != FieldChoice::Kind::Existing && field.parentObjNum == 0)
        objects.appendRefToArray(form, "/Fields", m_widget);
    const Tok* flags = objects.getValue(form) ? objects.getValue(form)->get("/SigFlags") : nullptr;
    // /SigFlags is rewritten unless it is already the integer 3, so a real 3.0 or any other number
    // is replaced.
    if (!flags || !flags->is(TokType::Number) || flags->isReal || flags->intValue != 3)
        objects.setValueOn(form, "/SigFlags", Tok::makeInt(3));
}

void DigSig::fillExistingField(const FormField& field, int sigNum) {
    PdfMem& doc = *m_document;
    PdfObjects& objects = *doc.objects;
    // A field written directly inside another object changes with that object.
    const int holder = field.node.objNum != 0 ? field.node.objNum : field.node.dict->objNum;
    objects.setRefOn(holder, field.node.dict, "/V", sigNum);
    // The field's lock goes with its signature.
    if (TokPtr lock = fieldLockReference(doc, field)) {
        // After a certification's DocMDP reference when there is one; set anew so that
        // the object's references are indexed.
        const Tok* references = objects.getValue(sigNum)->get("/Reference");
        // An existing /Reference array is cloned and extended, keeping a certification entry
        // first; otherwise a new array holds only the lock.
        TokPtr array =
            references && references->is(TokType::Array) ? references->clone() : Tok::makeArray();
        array->addItem(std::move(lock));
        array->setObjNum(sigNum);
        objects.setValueOn(sigNum, "/Reference", std::move(array));
    }
    // With no widgets, m_widget falls back to the object that holds the field.
    m_widget = field.widgets.empty() ? holder : field.widgets.front();
    for (const int widget : field.widgets)
        (void)SigAnnot::fillWidget(doc, widget, 0, *m_appearance, m_certificate.get());
}

void DigSig::addCertificationEntries(int sigNum) {
    PdfMem& doc = *m_document;
    PdfObjects& objects = *doc.objects;
    if (doc.pdfVersion < 1.5)
        doc.pdfVersion = 1.5;

    auto reference = Tok::makeDict();
    Tok* params = reference->addEntry("/TransformParams", Tok::makeDict());
    params->addEntry("/Type", "/TransformParams");
    params->addEntry("/V", "/1.2");
    const int permission = m_signer->certifyPermission;
    // The permission is checked after the version is raised but before the signature object
    // changes, so a bad value leaves only the version bumped.
    if (permission < 1 || permission > 3)
        VK_THROW("Illegal certified access permission");
    params->addEntry("/P", permission);
    reference->addEntry("/Type", "/SigRef");
    reference->addEntry("/TransformMethod", "/DocMDP");
    reference->addEntry("/DigestMethod", "/MD5");
    reference->addEntry("/DigestValue",
                        Tok::makeStringSource("<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa>"));
    reference->addEntry("/DigestLocation", Tok::makeKeyword("[1 34]"));
    auto array = Tok::makeArray();
    array->addItem(std::move(reference));
    objects.setValueOn(sigNum, "/Reference", std::move(array));
    objects.setRefOn(sigNum, objects.getValue(sigNum), "/Data", doc.rootObjNum);
}

int findOrCreateForm(PdfMem& doc) {
    PdfObjects& objects = *doc.objects;
    const int root = doc.rootObjNum;
    // An /AcroForm that refers to a dictionary object is used as it is; anything else gets a new
    // form object.
    const int existing = objects.getRefTarget(root, "/AcroForm");
    if (existing > 0 && objects.getValue(existing) &&
        objects.getValue(existing)->type == TokType::Dictionary)
        return existing;
    PdfObject* form = objects.newObject();
    // A form written directly in the catalog moves into the new object with all its entries:
    // its /Fields hold the document's earlier signatures.
    const Tok* catalog = objects.getValue(root);
    const Tok* direct = catalog ? catalog->get("/AcroForm") : nullptr;
    if (direct && direct->type == TokType::Dictionary && direct->itemCount() > 0) {
        for (int i = 0; i < direct->itemCount(); ++i) {
            const Tok* key = direct->getKey(i);
            const Tok* item = direct->getItem(i);
            if (key && item)
                objects.setValueOn(form->objNum, key->text(), item->clone());
        }
    } else {
        // With no direct form to carry over, the new form starts with only /NeedAppearances false.
        objects.setValueOn(form->objNum, "/NeedAppearances", Tok::makeBool(false));
    }
    // From here the catalog's /AcroForm refers to the new form object.
    objects.setRefOn(root, objects.getValue(root), "/AcroForm", form->objNum);
    return form->objNum;
}

ByteRangeHole patchByteRange(SegmentedBuffer& buffer, const SignatureSlots& slots,
                             int reservedSize) {
    const auto length = static_cast<int64_t>(buffer.size());
    // Both offsets come from the writer and must lie inside the written bytes; 0 or a negative
    // value means not found.
    if (slots.contents <= 0 || slots.contents >= length)
        VK_THROW("/Contents not found");
    if (slots.byteRange <= 0 || slots.byteRange >= length)
        VK_THROW("/ByteRange not found");
    // The hole is the hex string the writer put there, of at most the reserved size: anything
    // else is not ours to overwrite.
    const auto holeStart = static_cast<size_t>(slots.contents);
    // Reads as much as a full hole could take: for a reserved size of 3500, 7002 characters, "<",
    // 7000 zeros and ">".
    const std::string hole = buffer.read(holeStart, static_cast<size_t>(reservedSize) * 2 + 2);
    if (hole.empty() || hole.front() != '<')
        VK_THROW("/Contents not found");
    const size_t close = hole.find('>');
    if (close == std::string::npos)
        VK_THROW("no > found");
    // holeEnd is the offset of ">", so the second range starts just after it and the signed bytes
    // leave out the whole hex string, brackets included.
    const size_t holeEnd = holeStart + close;
    const auto byteRange = static_cast<size_t>(slots.byteRange);
    const size_t placeholderSize = std::strlen(kByteRangePlaceholder);
    if (buffer.read(byteRange, placeholderSize) != kByteRangePlaceholder)
        VK_THROW("/ByteRange not found");

    const auto firstLength = static_cast<int64_t>(holeStart);
    const auto secondStart = static_cast<int64_t>(holeEnd + 1);
    // Example: a 100000-byte file with its hole at 40000 reserving 3500 bytes gives a second range
    // starting at 47002 with 52998 bytes.
    const int64_t secondLength = length - secondStart;
    // Nine digits at most per number keep "0 a b c " at 32 characters, well inside numbers[40].
    if (secondLength > 999999999 || secondStart > 999999999)
        VK_THROW("document too large for the signature's byte range");

    // "0 a b c" over the blanks of the placeholder; the closing bracket stays where it is.
    char numbers[40];
    const int written = std::snprintf(
        numbers, sizeof numbers, "0 %lld %lld %lld ", static_cast<long long>(firstLength),
        static_cast<long long>(secondStart), static_cast<long long>(secondLength));
    // The text must fit in the placeholderSize - 2 characters between the placeholder's first and
    // last; any blanks it does not cover stay as they are.
    if (written <= 1 || static_cast<size_t>(written) > placeholderSize - 2)
        VK_THROW("/ByteRange not found");
    buffer.patch(byteRange + 1, numbers, static_cast<size_t>(written));
    return {firstLength, secondStart, slots.byteRange};
}

void DigSig::prepareByteRange(SegmentedBuffer& buffer, const SignatureSlots& slots) {
    // Zeroed first so that a throw from patchByteRange leaves finishSignature refusing to run.
    m_holeStart = m_holeEnd = 0;
    const auto [firstLength, secondStart, byteRangeAt] =
        patchByteRange(buffer, slots, m_reservedSize);
    const int64_t secondLength = static_cast<int64_t>(buffer.size()) - secondStart;

    Signature& signer = *m_signer;
    signer.key = m_key.get();
    signer.certificate = m_certificate.get();
    // The signer gets the bytes before the hole and after it as spans, which do not own their
    // bytes; finishSignature later signs these pieces.
    std::vector<std::span<const uint8_t>> signedPieces =
        buffer.pieces(0, static_cast<size_t>(firstLength));
    for (const auto& piece :
         buffer.pieces(static_cast<size_t>(secondStart), static_cast<size_t>(secondLength)))
        signedPieces.push_back(piece);
    signer.setSignedPieces(std::move(signedPieces));
    m_holeStart = firstLength;
    m_holeEnd = secondStart;
    m_byteRangeAt = byteRangeAt;
}

void DigSig::discardSigning() {
    m_signed = false;
    m_holeStart = m_holeEnd = m_byteRangeAt = 0;
    m_contentsStart = m_contentsEnd = 0;
    // Empty pieces replace the spans handed over by prepareByteRange.
    m_signer->setSignedPieces({});
}

void DigSig::resizeHole(int size) {
    PdfMem& doc = *m_document;
    if (doc.sigObjNum <= 0 || size <= 0)
        VK_THROW("expected digsig obj");
    // m_measuredSize is reset so a value from a failed finishSignature does not outlive the new
    // hole.
    m_reservedSize = size;
    m_measuredSize = 0;
    doc.objects->setValueOn(doc.sigObjNum, "/Contents",
                            Tok::makeStringSource(zeroHole(m_reservedSize)));
}

void DigSig::finishSignature(SegmentedBuffer& buffer) {
    // prepareByteRange must have run: it sets m_holeStart to the hole's offset and m_holeEnd just
    // past its ">".
    if (m_holeStart <= 0 || m_holeEnd <= m_holeStart)
        VK_THROW("the signature's byte range was not prepared");
    MemBuffer result;
    m_signer->sign(result);
    if (result.size() <= 0)
        VK_THROW("Error : Zero length signature calculated");

    const std::string hex = hexText(result.bytes());
    // The hex text must be shorter than twice the reserved size: with 3500 reserved, a 3498-byte
    // signature gives 6998 characters and fits, while 3499 bytes give 7000 and do not.
    if (hex.size() < static_cast<size_t>(m_reservedSize) * 2) {
        // All but the closing ">" is written, starting at the hole's "<"; the zeros after the
        // digits and the writer's own ">" stay, so the file length never changes.
        buffer.patch(static_cast<size_t>(m_holeStart), hex.data(), hex.size() - 1);
        m_signed = true;
        m_contentsStart = m_holeStart;
        m_contentsEnd = m_holeEnd;
        return;
    }
    // The real size is kept in m_measuredSize and the stored sizes are deleted, so the next
    // estimate does not reuse the figure that proved too small.
    m_measuredSize = static_cast<int>(result.size());
    if (m_signer->sizeCache)
        m_signer->sizeCache->deleteStored();
    VK_THROW("Ooops! - signature too large for estimated size. Please exit Vellumkeep and run it "
             "again.");
}

} // namespace pdflib
