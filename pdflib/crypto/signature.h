// Signature: the signer settings for one signature field and the signing itself. It turns
// the two signed byte ranges of the updated file into the bytes of /Contents: a detached
// CMS SignedData (with the chain's revocation data as a signed attribute and a timestamp
// token as an unsigned attribute), or a raw signature blob for other subfilters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/crypto/hasher.h"

namespace pdflib {

class AsnNode;
class Certificate;
class PrivateKey;
class Signature;
class SizeCache;

inline constexpr char kOidSha1[] = "1.3.14.3.2.26";
inline constexpr char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
// Signed attribute carrying the chain's CRLs and OCSP responses.
inline constexpr char kOidRevocationAttribute[] = "1.2.840.113583.1.1.8";
inline constexpr char kSubFilterCms[] = "/adbe.pkcs7.detached";
// The same detached CMS as a CAdES signature: content type, message digest and the ESS
// signing-certificate-v2 signed, SHA-256 throughout, no revocation attribute.
inline constexpr char kSubFilterCades[] = "/ETSI.CAdES.detached";
// ESS signing-certificate-v2 (RFC 5035).
inline constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";

// The encoded CMS of the last signing and, when a timestamp was added, its parsed tree.
struct SignatureOutput {
    SignatureOutput();
    ~SignatureOutput();
    SignatureOutput(const SignatureOutput&) = delete;
    SignatureOutput& operator=(const SignatureOutput&) = delete;

    MemBuffer cms;
    std::unique_ptr<AsnNode> tree;
    const AsnNode* signedData = nullptr;
    const AsnNode* signerInfos = nullptr;
    const AsnNode* signerInfo = nullptr;
    const AsnNode* signatureValue = nullptr;
    const AsnNode* signedAttributes = nullptr;
    const AsnNode* digestAlgorithm = nullptr;
    // The timestamp token (a ContentInfo) added to the signature; empty without one.
    std::vector<uint8_t> timestampToken;
};

// What one signature is to be: what it signs with, which attributes and servers, what the
// caller does after it. A value: copies are independent requests (the key, certificate and
// size cache are borrowed). Defaults: timestamp wanted, revocation embedded, no servers,
// SHA-256, no stored PIN, no size cache. Nothing here is read from the user's settings: the
// program reads them once (readDigestAlgorithm, readStoredPin, SizeCache) and sets them.
struct SignatureRequest {
    SignatureRequest() = default;
    SignatureRequest(const SignatureRequest&) = default;
    SignatureRequest(SignatureRequest&&) = default;
    SignatureRequest& operator=(const SignatureRequest&) = default;
    SignatureRequest& operator=(SignatureRequest&&) = default;
    ~SignatureRequest();

    PrivateKey* key = nullptr;                // not owned
    const Certificate* certificate = nullptr; // not owned
    int32_t signingTime = 0;                  // seconds since 1970 (UTC)
    bool timestampWanted = true;
    bool embedRevocation = true;
    std::string timestampServers; // addresses separated by blanks
    std::string subFilter;        // with its slash
    bool useCertificateTimestampUrl = false;
    bool certify = false;
    int certifyPermission = 1;
    std::string digestAlgorithm = kOidSha256; // dotted object identifier
    // The PIN the user stored for the key (readStoredPin), tried on the key before signing;
    // wiped with this request.
    std::string storedPin;
    // Where sizes of earlier signatures and timestamp responses are kept (not owned); none:
    // every estimate is measured and nothing is kept.
    SizeCache* sizeCache = nullptr;
    // The caller appends the signature's validation data (certificates, revocation data)
    // to the document after signing; needs a timestamp.
    bool longTermValidation = false;
    // After the validation data, the caller appends a document timestamp from the same
    // servers (B-LTA); needs longTermValidation.
    bool archiveTimestamp = false;

    // Limit for each timestamp request.
    long timestampTimeoutMs = 60000;
};

// The signing of one request: the signed bytes in, the CMS (or raw signature) out.
class Signature : public SignatureRequest {
public:
    // A request with the defaults above, signing now.
    Signature();
    explicit Signature(const SignatureRequest& request) : SignatureRequest(request) {}
    virtual ~Signature();
    Signature(Signature&&) = default;
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    // The signed bytes: [firstOffset, firstOffset + firstLength) and the same for the second
    // range of fileImage, which stays the caller's. A second length of 0 means one range.
    // Ranges outside fileImage raise Ex.
    void setByteRanges(std::span<const uint8_t> fileImage, int32_t firstOffset, int32_t firstLength,
                       int32_t secondOffset, int32_t secondLength);
    // The two ranges setByteRanges set (empty when absent).
    std::span<const uint8_t> firstRange() const {
        return m_pieces.empty() ? std::span<const uint8_t>{} : m_pieces[0];
    }
    std::span<const uint8_t> secondRange() const {
        return m_pieces.size() < 2 ? std::span<const uint8_t>{} : m_pieces[1];
    }
    // The signed bytes as the pieces of an output held in parts (both ranges, in order); they
    // stay the caller's.
    void setSignedPieces(std::vector<std::span<const uint8_t>> pieces);

    // The one entry point of the signature field: the CMS for "/adbe.pkcs7.detached" and
    // "/ETSI.CAdES.detached", the raw signature blob otherwise. After it, result views the
    // CMS bytes (which stay in this object) or owns the raw blob.
    void sign(MemBuffer& result);
    void buildCms(MemBuffer& result);
    void buildRawSignature(MemBuffer& result);
    // Appends the chain's revocation data (CRLs, OCSP responses) to buffer; raises Ex when
    // the chain's status forbids it or there is none.
    bool buildRevocationData(MemBuffer& buffer);
    // SHA-1 of the two ranges as 40 upper-case hexadecimal characters.
    std::string digestText() const;

    // SHA-256 for a CAdES signature, else the one digestAlgorithm names.
    DigestAlgorithm digest() const;
    bool isCades() const { return subFilter == kSubFilterCades; }
    // The size cache's key for signatures made with these settings.
    std::string sizeCacheKey() const;
    const SignatureOutput* output() const { return m_output.get(); }

private:
    void feedRanges(Hasher& hasher) const;

    // The signed bytes, in order.
    std::vector<std::span<const uint8_t>> m_pieces;
    std::unique_ptr<SignatureOutput> m_output;
};

// The trust decision, made before anything is signed and the same in every mode (default,
// CAdES, certification, with or without embedded revocation data): the chain's checks
// (trusted root, every certificate in date at the signing time, none revoked, signatures
// sound) decide whether certificate may sign. A lone self-signed certificate that nothing
// trusts may sign while it is in date. A revocation status that could not be learnt (the
// servers did not answer) refuses the signing when revocation data is to be embedded; with
// embedRevocation false it signs, and so does a certificate that names no revocation
// server: the returned note then says that the status could not be checked (one line,
// empty when everything was checked). A refusal raises Ex with the status, what it means
// and what to do.
std::string checkSigningTrust(const Certificate& certificate, bool embedRevocation);

// The digest algorithm chosen by the registry value "hashAlgo" under Software\Vellumkeep:
// "sha256" (any case), a missing or an empty value select SHA-256, anything else SHA-1 (with
// a warning on standard error unless it is "sha1"). Read by the program once per run.
std::string readDigestAlgorithm();

// The value of the ESS signing-certificate-v2 attribute for a DER certificate: the SHA-256
// of the certificate with its issuer (as a directory name) and serial number.
std::vector<uint8_t> signingCertificateV2(std::span<const uint8_t> certificateDer);

// The key PIN stored in the registry value "ssp" (hexadecimal text of RC4-enciphered UTF-16
// text), converted to ANSI text; empty when there is none.
std::string readStoredPin();
// The deciphering of the "ssp" text, for any text.
std::string decodeStoredPin(const std::string& hexText);

// The revocation data attribute value from encoded CRLs and OCSP responses: a SEQUENCE
// holding [0] { SEQUENCE of CRLs } and [1] { SEQUENCE of OCSP responses } when present,
// every length in the four-octet form.
std::vector<uint8_t> encodeRevocationData(const std::vector<std::span<const uint8_t>>& crls,
                                          const std::vector<std::span<const uint8_t>>& ocsp);

} // namespace pdflib
