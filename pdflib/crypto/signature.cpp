#include "pdflib/crypto/signature.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/ex.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/trace.h"
#include "pdflib/crypto/asn1parse.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/crypto/timestampprotocol.h"
#include "pdflib/security/rc4.h"
#include "platform/clock.h"
#include "platform/opensslptr.h"
#include "platform/registry.h"
#include "platform/syserror.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// The key under which the "ssp" PIN text is enciphered.
constexpr char kPinKey[] = "bththezgCuvyrfai";
constexpr uint32_t kNoRevocationCheck = 0x80092012; // CRYPT_E_NO_REVOCATION_CHECK
// The first line of a refusal for want of revocation data, and of one for a chain whose
// status is known to be bad (revoked, expired, untrusted ...), where leaving the revocation
// data out would not help.
constexpr char kRevocationUnavailable[] =
    "Unable to obtain revocation data. Perhaps try unchecking 'Embed Revocation Status' (on the "
    "command line: /embed-revocation n) and try again or contact your certificate provider.";
constexpr char kTrustRefused[] =
    "Unable to obtain revocation data. The certificate cannot sign: see the reason below or "
    "contact your certificate provider.";

constexpr char kOidData[] = "1.2.840.113549.1.7.1";
constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kOidEcdsaSha1[] = "1.2.840.10045.4.1";
constexpr char kOidEcdsaSha256[] = "1.2.840.10045.4.3.2";

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A stored PIN's digit; anything else counts 0.
int hexDigit(char c) {
    return std::max(0, hexDigitValue(c));
}

std::vector<uint8_t> algorithmIdentifier(const char* oid, bool nullParameters) {
    std::vector<uint8_t> content = derOid(oid);
    if (nullParameters)
        content.insert(content.end(), {asn1tag::kNull, 0x00});
    return derTlv(asn1tag::kSequence, content);
}

std::vector<uint8_t> attribute(const char* oid, std::span<const uint8_t> value) {
    std::vector<uint8_t> content = derOid(oid);
    appendBytes(content, derTlv(asn1tag::kSet, value));
    return derTlv(asn1tag::kSequence, content);
}

// Number of length octets after 0x8N for length (0 for the short form).
int longFormOctets(size_t length) {
    if (length < 0x80)
        return 0;
    int count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8)
        ++count;
    return count;
}

// A header for content of `length` octets whose length octets leave room to grow by
// `growth` in place: the form is the shortest one for length + growth, so that after the
// growth the encoding is in its shortest (DER) form.
void appendGrowableHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length, size_t growth) {
    out.push_back(tag);
    const int count = longFormOctets(length + growth);
    if (count == 0) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

size_t growableHeaderLength(size_t length, size_t growth) {
    return 2 + static_cast<size_t>(longFormOctets(length + growth));
}

// The certificate's TBSCertificate children: serial number and issuer, byte for byte.
struct SerialAndIssuer {
    std::span<const uint8_t> serial;
    std::span<const uint8_t> issuer;
};

SerialAndIssuer serialAndIssuer(const AsnNode& cert) {
    const AsnNode& tbs = cert.getChild(0);
    const size_t first = tbs.childCount() > 0 && tbs.getChild(0).tag() == 0xA0 ? 1 : 0;
    return {tbs.getChild(first).encoded(), tbs.getChild(first + 2).encoded()};
}

// issuerAndSerialNumber from the certificate's encoding, byte for byte.
std::vector<uint8_t> issuerAndSerial(std::span<const uint8_t> certificateDer) {
    const AsnNode cert(certificateDer);
    const auto [serial, issuer] = serialAndIssuer(cert);
    std::vector<uint8_t> content(issuer.begin(), issuer.end());
    appendBytes(content, serial);
    return derTlv(asn1tag::kSequence, content);
}

std::string formatCatching(const char* fmt, const std::string& inner) {
    const int n = std::snprintf(nullptr, 0, fmt, inner.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, inner.c_str());
    return out;
}

} // namespace

std::string checkSigningTrust(const Certificate& certificate, bool embedRevocation) {
    const auto& chain = certificate.chain();
    // Worked out once, when the chain was built: this runs several times per signature.
    const bool loneSelfSigned = chain.size() == 1 && chain.front().cert && chain.front().selfSigned;
    std::string note;
    for (const platform::ChainProblem& problem : certificate.chainProblems()) {
        const bool unknown = problem.status == platform::syserr::kCryptERevocationOffline ||
                             problem.status == kNoRevocationCheck;
        if (problem.status == platform::syserr::kCertEUntrustedRoot && loneSelfSigned)
            continue; // a self-signed certificate of one's own, as the demo makes
        if (unknown && (!embedRevocation || problem.status == kNoRevocationCheck)) {
            if (note.empty()) {
                note =
                    "The certificate's revocation status could not be checked: " + problem.message;
                std::replace(note.begin(), note.end(), '\n', ' ');
                std::replace(note.begin(), note.end(), '\r', ' ');
            }
            continue;
        }
        // The status code as the platform reports it, then what it means and what to do.
        // Only a status that is not known (the servers did not answer) can be worked around
        // by signing without revocation data.
        char code[80];
        std::snprintf(code, sizeof code,
                      "CertVerifyCertificateChainPolicy invalid policy status %X", problem.status);
        VK_THROW(std::string(unknown ? kRevocationUnavailable : kTrustRefused) +
                 "\nReason: " + code + "\n" + problem.message + "\n" + problem.advice);
    }
    return note;
}

SignatureOutput::SignatureOutput() = default;
SignatureOutput::~SignatureOutput() = default;

std::string readDigestAlgorithm() {
    const std::string value =
        platform::registryReadString(platform::kVellumkeepKey, "hashAlgo").value_or("");
    // A missing or empty value gives SHA-256; "sha1" and any other text SHA-1.
    if (value.empty() || equalsNoCase(value, "sha256"))
        return kOidSha256;
    if (!equalsNoCase(value, "sha1")) {
        // A spelling that is not recognised ("SHA-256") silently weakens every signature:
        // said whenever the setting is read (once per run), the behaviour itself unchanged.
        std::fprintf(stderr, "unknown hashAlgo '%s': using sha1 as the setting specifies\n",
                     value.c_str());
    }
    return kOidSha1;
}

std::string decodeStoredPin(const std::string& hexText) {
    // Room reserved beforehand: a growing buffer would leave copies of the PIN behind.
    std::vector<uint8_t> bytes;
    bytes.reserve(hexText.size() / 2);
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(hexDigit(hexText[i]) * 16 + hexDigit(hexText[i + 1])));
    if (bytes.empty())
        return {};
    Rc4::apply({reinterpret_cast<const uint8_t*>(kPinKey), sizeof kPinKey - 1}, bytes);
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        wide.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    wipeSecret(bytes);
    // The text ends at its first NUL, as a C string would.
    const size_t nul = wide.find(u'\0');
    std::string pin =
        platform::utf16ToAnsi(std::u16string_view(wide.data(), std::min(nul, wide.size())));
    wipeSecret(wide);
    return pin;
}

std::string readStoredPin() {
    std::string stored = platform::registryReadString(platform::kVellumkeepKey, "ssp").value_or("");
    std::string pin = decodeStoredPin(stored);
    wipeSecret(stored);
    return pin;
}

std::vector<uint8_t> signingCertificateV2(std::span<const uint8_t> certificateDer) {
    const AsnNode cert(certificateDer);
    const auto [serial, issuer] = serialAndIssuer(cert);
    // IssuerSerial: GeneralNames holding the issuer as a directoryName [4], then the serial.
    std::vector<uint8_t> issuerSerial = derTlv(asn1tag::kSequence, derTlv(0xA4, issuer));
    appendBytes(issuerSerial, serial);
    // ESSCertIDv2 without hashAlgorithm: SHA-256 is its default, which DER leaves out.
    std::vector<uint8_t> certId =
        derTlv(asn1tag::kOctetString, digestOf(DigestAlgorithm::Sha256, cert.encoded()));
    appendBytes(certId, derTlv(asn1tag::kSequence, issuerSerial));
    const std::vector<uint8_t> certs =
        derTlv(asn1tag::kSequence, derTlv(asn1tag::kSequence, certId));
    return derTlv(asn1tag::kSequence, certs);
}

std::vector<uint8_t> encodeRevocationData(const std::vector<std::span<const uint8_t>>& crls,
                                          const std::vector<std::span<const uint8_t>>& ocsp) {
    size_t c = 0;
    for (const auto& crl : crls)
        c += crl.size();
    size_t o = 0;
    for (const auto& response : ocsp)
        o += response.size();
    if (c > 0xFFFFFFFFu - 100 || o > 0xFFFFFFFFu - 100 - c)
        VK_THROW("revocation data too large");
    std::vector<uint8_t> out;
    out.reserve(6 + 12 + c + 12 + o);
    uint8_t header[6];
    const auto put = [&](uint8_t tag, size_t length) {
        ASN1encode4(header, tag, length);
        out.insert(out.end(), header, header + 6);
    };
    put(asn1tag::kSequence, (c > 0 ? c + 12 : 0) + (o > 0 ? o + 12 : 0));
    if (c > 0) {
        put(0xA0, c + 6);
        put(asn1tag::kSequence, c);
        for (const auto& crl : crls)
            appendBytes(out, crl);
    }
    if (o > 0) {
        put(0xA1, o + 6);
        put(asn1tag::kSequence, o);
        for (const auto& response : ocsp)
            appendBytes(out, response);
    }
    return out;
}

SignatureRequest::~SignatureRequest() {
    wipeSecret(storedPin);
}

Signature::Signature() {
    signingTime = static_cast<int32_t>(platform::unixTime());
}

Signature::~Signature() = default;

void Signature::setByteRanges(std::span<const uint8_t> fileImage, int32_t firstOffset,
                              int32_t firstLength, int32_t secondOffset, int32_t secondLength) {
    const auto range = [&](int32_t offset, int32_t length) -> std::span<const uint8_t> {
        if (offset < 0 || length < 0 ||
            static_cast<size_t>(offset) + static_cast<size_t>(length) > fileImage.size())
            VK_THROWF("byte range %d %d lies outside the file of %zu bytes", offset, length,
                      fileImage.size());
        return fileImage.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    };
    std::vector<std::span<const uint8_t>> pieces{range(firstOffset, firstLength)};
    if (secondLength != 0)
        pieces.push_back(range(secondOffset, secondLength));
    m_pieces = std::move(pieces);
}

void Signature::setSignedPieces(std::vector<std::span<const uint8_t>> pieces) {
    m_pieces = std::move(pieces);
}

DigestAlgorithm Signature::digest() const {
    if (isCades())
        return DigestAlgorithm::Sha256;
    return digestAlgorithm == kOidSha256 ? DigestAlgorithm::Sha256 : DigestAlgorithm::Sha1;
}

std::string Signature::sizeCacheKey() const {
    const std::string thumbprint =
        certificate ? platform::utf16ToUtf8(certificate->getThumbprint()) : std::string();
    // A CAdES signature never carries the revocation attribute: its size has its own entry.
    if (isCades())
        return thumbprint + "-E";
    return SizeCache::signatureKey(thumbprint, embedRevocation);
}

void Signature::feedRanges(Hasher& hasher) const {
    for (const auto& piece : m_pieces)
        hasher.hashData(piece);
}

std::string Signature::digestText() const {
    Hasher hasher;
    feedRanges(hasher);
    hasher.finish();
    return hexUpper(hasher.bytes());
}

void Signature::sign(MemBuffer& result) {
    if (subFilter == kSubFilterCms || subFilter == kSubFilterCades)
        buildCms(result);
    else
        buildRawSignature(result);
}

void Signature::buildRawSignature(MemBuffer& result) {
    if (!key)
        VK_THROW("Private key must be acquired first");
    Hasher hasher;
    feedRanges(hasher);
    hasher.signHash(*key, result);
}

bool Signature::buildRevocationData(MemBuffer& buffer) {
    if (!certificate)
        VK_THROW("Certificate must be selected first");
    const uint32_t status = certificate->chainPolicyStatus();
    if (status == kNoRevocationCheck)
        traceText("CRYPT_E_NO_REVOCATION_CHECK occurred");
    else if (status != 0) {
        // The status code as the platform reports it, then what it means and what to do.
        char code[80];
        std::snprintf(code, sizeof code,
                      "CertVerifyCertificateChainPolicy invalid policy status %X", status);
        VK_THROW(std::string(code) + "\n" + certificate->chainPolicyMessage() + "\n" +
                 certificate->chainPolicyAdvice());
    }

    std::vector<std::span<const uint8_t>> crls;
    std::vector<std::span<const uint8_t>> ocsp;
    for (const ChainElement& element : certificate->chain()) {
        const RevocationInfo& info = element.revocation;
        if (info.data.empty())
            continue;
        if (info.kind == EvidenceKind::Ocsp)
            ocsp.emplace_back(info.data);
        else if (info.kind == EvidenceKind::Crl)
            crls.emplace_back(info.data);
    }
    if (crls.empty() && ocsp.empty())
        VK_THROW("No revocation data found.");
    const std::vector<uint8_t> data = encodeRevocationData(crls, ocsp);
    buffer.writeBytes(data.data(), static_cast<int64_t>(data.size()));
    return true;
}

void Signature::buildCms(MemBuffer& result) {
    if (!certificate || !certificate->isSelected())
        VK_THROW("Certificate must be selected first");
    if (!key)
        VK_THROW("Private key must be acquired first");
    // The signature field decided before building anything; decided again here for any
    // other caller.
    (void)checkSigningTrust(*certificate, embedRevocation);

    if (!storedPin.empty() && !key->setPin(storedPin))
        traceText("CryptSetProvParam failed. ");

    // The chain, signer first; the signer alone when no chain was built.
    std::vector<std::span<const uint8_t>> chain = certificate->chainDer();
    if (chain.empty())
        chain.push_back(certificate->selectedDer());

    MemBuffer revocation;
    bool haveRevocation = false;
    const bool cades = isCades();
    if (embedRevocation && !cades && certificate->hasChain()) {
        try {
            haveRevocation = buildRevocationData(revocation);
        } catch (const Ex& ex) {
            if (certificate->chainCount() != 1)
                VK_THROW(formatCatching(
                    (std::string(kRevocationUnavailable) + "\nReason: %s").c_str(), ex.message()));
        }
    }

    // Signed attributes: content type, message digest and the revocation data (CAdES: the
    // signing certificate instead), as a DER SET OF (encodings in ascending order).
    const DigestAlgorithm algorithm = digest();
    Hasher contentHash(algorithm);
    feedRanges(contentHash);
    contentHash.finish();
    std::vector<std::vector<uint8_t>> attributes;
    attributes.push_back(attribute(kOidContentType, derOid(kOidData)));
    attributes.push_back(
        attribute(kOidMessageDigest, derTlv(asn1tag::kOctetString, contentHash.bytes())));
    if (haveRevocation)
        attributes.push_back(attribute(kOidRevocationAttribute, revocation.bytes()));
    if (cades)
        attributes.push_back(
            attribute(kOidSigningCertificateV2, signingCertificateV2(certificate->selectedDer())));
    std::sort(attributes.begin(), attributes.end());
    std::vector<uint8_t> attributeContent;
    for (const auto& a : attributes)
        appendBytes(attributeContent, a);
    const std::vector<uint8_t> signedAttributes = derTlv(asn1tag::kSet, attributeContent);

    std::vector<uint8_t> signatureAlgorithm;
    switch (key->keyType()) {
    case KeyType::Rsa:
        signatureAlgorithm = algorithmIdentifier(kOidRsaEncryption, true);
        break;
    case KeyType::Ec:
        signatureAlgorithm = algorithmIdentifier(
            algorithm == DigestAlgorithm::Sha256 ? kOidEcdsaSha256 : kOidEcdsaSha1, false);
        break;
    default:
        VK_THROW("Only RSA and EC keys can sign");
    }
    const std::vector<uint8_t> signatureValue = key->sign(algorithm, signedAttributes);

    std::string servers;
    if (timestampWanted)
        servers = timestampServers;
    if (useCertificateTimestampUrl) {
        const std::string url = certificate->getTimestampUrl();
        if (!url.empty())
            servers = url;
    }

    // The token is fetched before the encoding so that the lengths enclosing the SignerInfo
    // can be written with room for it; it is then inserted in place.
    std::unique_ptr<TimestampClient> timestamp;
    size_t growth = 0;
    if (!servers.empty()) {
        // CAdES stamps with a SHA-256 message imprint, the default signature with SHA-1.
        Hasher valueHash(signatureValue.data(), signatureValue.size(),
                         cades ? DigestAlgorithm::Sha256 : DigestAlgorithm::Sha1);
        valueHash.finish();
        timestamp = std::make_unique<TimestampClient>(valueHash.bytes());
        timestamp->setTimeoutMs(timestampTimeoutMs);
        timestamp->fetch(servers);
        growth = TimestampClient::kAttributeHeaderLength + timestamp->token().size();
    }

    std::vector<uint8_t> signerInfoContent = derInteger(1);
    appendBytes(signerInfoContent, issuerAndSerial(certificate->selectedDer()));
    const std::vector<uint8_t> digestAlgorithmId =
        algorithmIdentifier(cades ? kOidSha256 : digestAlgorithm.c_str(), true);
    appendBytes(signerInfoContent, digestAlgorithmId);
    appendDerHeader(signerInfoContent, 0xA0, attributeContent.size());
    appendBytes(signerInfoContent, attributeContent);
    appendBytes(signerInfoContent, signatureAlgorithm);
    appendBytes(signerInfoContent, derTlv(asn1tag::kOctetString, signatureValue));

    // A CAdES signature is DER throughout: the certificates SET OF in ascending order.
    if (cades)
        std::sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        });
    std::vector<uint8_t> certificates;
    for (const auto& der : chain)
        appendBytes(certificates, der);

    // SignedData: version, digest algorithms, content info without content, certificates,
    // signerInfos; the SignerInfo ends the encoding.
    const std::vector<uint8_t> signedDataHead = [&] {
        std::vector<uint8_t> head = derInteger(1);
        appendBytes(head, derTlv(asn1tag::kSet, digestAlgorithmId));
        appendBytes(head, derTlv(asn1tag::kSequence, derOid(kOidData)));
        appendDerHeader(head, 0xA0, certificates.size());
        appendBytes(head, certificates);
        return head;
    }();
    const std::vector<uint8_t> signedDataOid = derOid(kOidSignedData);
    const size_t signerInfoLength = signerInfoContent.size();
    const size_t setLength = growableHeaderLength(signerInfoLength, growth) + signerInfoLength;
    const size_t signedDataLength =
        signedDataHead.size() + growableHeaderLength(setLength, growth) + setLength;
    const size_t explicitLength = growableHeaderLength(signedDataLength, growth) + signedDataLength;
    const size_t contentInfoLength =
        signedDataOid.size() + growableHeaderLength(explicitLength, growth) + explicitLength;

    std::vector<uint8_t> encoded;
    encoded.reserve(contentInfoLength + 16);
    appendGrowableHeader(encoded, asn1tag::kSequence, contentInfoLength, growth);
    appendBytes(encoded, signedDataOid);
    appendGrowableHeader(encoded, 0xA0, explicitLength, growth);
    appendGrowableHeader(encoded, asn1tag::kSequence, signedDataLength, growth);
    appendBytes(encoded, signedDataHead);
    appendGrowableHeader(encoded, asn1tag::kSet, setLength, growth);
    appendGrowableHeader(encoded, asn1tag::kSequence, signerInfoLength, growth);
    appendBytes(encoded, signerInfoContent);

    if (!m_output)
        m_output = std::make_unique<SignatureOutput>();
    SignatureOutput& out = *m_output;
    out.tree.reset();
    out.signedData = out.signerInfos = out.signerInfo = nullptr;
    out.signatureValue = out.signedAttributes = out.digestAlgorithm = nullptr;
    out.timestampToken.clear();
    // Room for the encoding and a timestamp response: never less than the insertion needs,
    // so a large chain or token cannot make it fail.
    const size_t response = timestamp ? timestamp->responseLength() : 0;
    const size_t capacity =
        std::max(revocation.bytes().size() + 50000, encoded.size() + growth + response + 1);
    out.cms.reset(capacity * 2 / 3 + 1);
    out.cms.writeBytes(encoded.data(), static_cast<int64_t>(encoded.size()));

    if (timestamp) {
        {
            const AsnNode tree(out.cms.bytes());
            const AsnNode& signerInfo = tree.getChild(1).getChild(0).getChild(4).getChild(0);
            timestamp->insertToken(out.cms, signerInfo);
        }
        out.timestampToken.assign(timestamp->token().begin(), timestamp->token().end());
        if (sizeCache)
            sizeCache->recordTimestampSize(servers, static_cast<int>(timestamp->responseLength()));
        // The tree of the final encoding, for whoever looks at the parts afterwards.
        out.tree = std::make_unique<AsnNode>(out.cms.bytes());
        out.signedData = &out.tree->getChild(1).getChild(0);
        out.signerInfos = &out.signedData->getChild(4);
        out.signerInfo = &out.signerInfos->getChild(0);
        out.digestAlgorithm = &out.signerInfo->getChild(2).getChild(0);
        out.signedAttributes = &out.signerInfo->getChild(3);
        out.signatureValue = &out.signerInfo->getChild(5);
    }

    result = MemBuffer::view(out.cms.bytes());
    if (sizeCache)
        sizeCache->store(sizeCacheKey(), static_cast<int>(out.cms.size()));
}

} // namespace pdflib
