/*
 * Verifies each signature of a PDF from the raw file bytes and the parsed document. verifyDocument
 * first collects the document security store's OCSP responses and CRLs into a Context that every
 * check shares, and finds where each revision ends. For each signature-valued field, checkRange
 * validates /ByteRange. checkSignature then decodes the excluded bytes as a CMS message, checks
 * digest and signature, verifies any timestamp token with checkToken, and passes the signer to
 * judgeSigner for chain and revocation. Reports are sorted by how far they sign, the revisions
 * appended after each signature are parsed and compared with compareRevisions, and PAdES levels
 * are assigned last.
 */
#include "pdflib/verify/signatureverify.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <optional>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/signing/docmdp.h"
#include "pdflib/signing/signaturefields.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/certchain.h"
#include "platform/certstore.h"
#include "platform/clock.h"
#include "platform/opensslptr.h"
#include "platform/syserror.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Later revisions compared one by one after a signature; the rest are compared as one.
constexpr size_t kMaxRevisionsCompared = 64;
constexpr uint32_t kNoRevocationCheck = 0x80092012; // the chain's status for "not checked"

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const noexcept { CMS_ContentInfo_free(p); }
};
using UniqueCms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
// Frees the stack and drops one reference per certificate, so it suits only stacks that own their
// members, such as those from CMS_get1_certs.
struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
using OwnedX509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct TstInfoFree {
    void operator()(TS_TST_INFO* p) const noexcept { TS_TST_INFO_free(p); }
};
using UniqueTstInfo = std::unique_ptr<TS_TST_INFO, TstInfoFree>;

// Gives the UTF-8 form of a text string; null or any other type gives an empty string.
std::string textOf(const Tok* t) {
    if (!t || !t->is(TokType::String))
        return {};
    return platform::utf16ToUtf8(pdfStringToText(t->text()));
}

// The fully qualified name of a field (its /T and its parents').
std::string fieldName(PdfObjects& objects, Tok* field) {
    std::string name;
    // Climbs /Parent at most 64 levels and puts each non-empty /T in front. Example: /T "b" under
    // a parent with /T "a" gives "a.b". A level without /T adds nothing.
    for (int depth = 0; isDict(field) && depth < 64; ++depth) {
        const std::string partial = textOf(objects.resolve(field->get("/T")));
        if (!partial.empty())
            name = name.empty() ? partial : partial + "." + name;
        field = objects.resolve(field->get("/Parent"));
    }
    return name;
}

// Gives the subject in RFC 2253 form. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F
// unescaped, so UTF-8 names stay readable. Null input or a failed BIO gives an empty string.
std::string subjectOf(X509* cert) {
    if (!cert)
        return {};
    platform::UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Always formats the time as UTC through gmtime_r.
std::string formatUtc(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// timegm reads the broken-down time as UTC. An absent or unparseable time gives nullopt.
std::optional<time_t> asn1Time(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    return timegm(&tm);
}

// "D:YYYYMMDDHHmmSS+HH'mm'" as "YYYY-MM-DD hh:mm:ss +hh:mm" (the parts that are there).
std::string pdfDate(std::string text) {
    // Reads up to 14 leading digits; with fewer than 4 the text comes back unchanged apart from
    // the dropped "D:". A missing month or day becomes "01" and missing time parts "00": six
    // digits YYYYMM give "YYYY-MM-01 00:00:00".
    if (text.starts_with("D:"))
        text.erase(0, 2);
    size_t digits = 0;
    while (digits < text.size() && digits < 14 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits < 4)
        return text;
    const auto part = [&text, digits](size_t at, const char* fallback) {
        return at + 2 <= digits ? text.substr(at, 2) : std::string(fallback);
    };
    std::string out = text.substr(0, 4) + "-" + part(4, "01") + "-" + part(6, "01") + " " +
                      part(8, "00") + ":" + part(10, "00") + ":" + part(12, "00");
    // After the digits, 'Z' gives " +00:00" and "+HH'mm'" gives " +HH:mm". A sign with hours only
    // gets minutes "00", and any other character after the digits is ignored.
    if (digits < text.size()) {
        const char sign = text[digits];
        if (sign == 'Z')
            out += " +00:00";
        else if ((sign == '+' || sign == '-') && text.size() >= digits + 3) {
            std::string minutes = "00";
            const size_t apostrophe = text.find('\'', digits);
            if (apostrophe != std::string::npos && text.size() >= apostrophe + 3)
                minutes = text.substr(apostrophe + 1, 2);
            out += std::string(" ") + sign + text.substr(digits + 1, 2) + ":" + minutes;
        }
    }
    return out;
}

// Where each revision of the file ends: after "%%EOF" (and its end of line), for every
// "%%EOF" that follows a startxref.
struct RevisionEnd {
    int64_t marker = 0; // the "%%EOF"
    int64_t end = 0;    // one past it and its end of line
};

std::vector<RevisionEnd> revisionEnds(std::span<const uint8_t> file) {
    std::vector<RevisionEnd> ends;
    static constexpr std::string_view kEof = "%%EOF";
    const auto* begin = reinterpret_cast<const char*>(file.data());
    const std::string_view text(begin, file.size());
    // A "%%EOF" counts only when "startxref" appears in the 64 bytes before it, so markers without
    // one are skipped. The search resumes after each marker.
    for (size_t at = text.find(kEof); at != std::string_view::npos;
         at = text.find(kEof, at + kEof.size())) {
        // "startxref" then a number within the few bytes before.
        const size_t from = at > 64 ? at - 64 : 0;
        if (text.substr(from, at - from).find("startxref") == std::string_view::npos)
            continue;
        // Skips an optional CR, then an optional LF: a marker at 1000 followed by "\r\n" gives end
        // 1007.
        size_t end = at + kEof.size();
        if (end < text.size() && text[end] == '\r')
            ++end;
        if (end < text.size() && text[end] == '\n')
            ++end;
        ends.push_back({static_cast<int64_t>(at), static_cast<int64_t>(end)});
    }
    return ends;
}

// Digest of the signed ranges.
std::vector<uint8_t> digestRanges(std::span<const uint8_t> file, const std::vector<int64_t>& range,
                                  const EVP_MD* md) {
    // range holds pairs of offset and length, and an unpaired last value is ignored. Every pair
    // must lie within file, as checkRange ensures for /ByteRange. OpenSSL failures raise through
    // VK_CHECK_OPENSSL, and the output is cut to the length the final call reports.
    platform::UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
    VK_CHECK_OPENSSL(ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, "EVP_DigestInit_ex");
    for (size_t i = 0; i + 1 < range.size(); i += 2)
        VK_CHECK_OPENSSL(EVP_DigestUpdate(ctx.get(), file.data() + range[i],
                                          static_cast<size_t>(range[i + 1])) == 1,
                         "EVP_DigestUpdate");
    std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_size(md)));
    unsigned length = 0;
    VK_CHECK_OPENSSL(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1, "EVP_DigestFinal_ex");
    out.resize(length);
    return out;
}

std::vector<uint8_t> digestBytes(std::span<const uint8_t> bytes, const EVP_MD* md) {
    // A single pair covering all the bytes.
    return digestRanges(bytes, {0, static_cast<int64_t>(bytes.size())}, md);
}

// Maps the algorithm's OID to an OpenSSL digest. The result is null when the algorithm is absent
// or OpenSSL does not know the OID.
const EVP_MD* digestOf(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* oid = nullptr;
    if (algorithm)
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    return oid ? EVP_get_digestbyobj(oid) : nullptr;
}

// The signer's certificate among the CMS's certificates.
X509* signerCertificate(CMS_SignerInfo* signer, STACK_OF(X509) * certs) {
    // The returned certificate belongs to certs and is valid only while that stack lives.
    for (int i = 0; certs && i < sk_X509_num(certs); ++i)
        if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs, i)) == 0)
            return sk_X509_value(certs, i);
    return nullptr;
}

// A verified timestamp token: its time, authority and the digest it covers.
struct TokenFacts {
    time_t time = 0;
    std::string authority;
    // Owned copies of the token's certificates, used later as extra issuers when the authority's
    // chain is built.
    OwnedX509Stack certs;
    // Holds its own reference, so it outlives the CMS structure it came from.
    platform::UniqueX509 signer;
};

// Verifies token (a ContentInfo) as signed by the certificate it carries and checks that its
// imprint is the digest of `imprinted` (bytes) or, when `ranges` is given, of the file's
// ranges. Raises Ex with the reason.
TokenFacts checkToken(std::span<const uint8_t> token, std::span<const uint8_t> imprinted,
                      std::span<const uint8_t> file, const std::vector<int64_t>* ranges) {
    // Clears the error queue first, so takeOpensslErrors reports only this verification's errors.
    platform::clearOpensslErrors();
    const unsigned char* in = token.data();
    UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(token.size())));
    if (!cms)
        VK_THROW("the timestamp is not a readable token");
    platform::UniqueBio content(BIO_new(BIO_s_mem()));
    VK_CHECK_OPENSSL(content != nullptr, "BIO_new");
    // CMS_NO_SIGNER_CERT_VERIFY checks the token's signature with the certificate it carries but
    // not that certificate's chain; authorityProblem judges the chain. The verified encapsulated
    // content, the time-stamp information in DER, is written into content.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        VK_THROW("the timestamp's signature does not verify: " + platform::takeOpensslErrors());
    char* data = nullptr;
    const long length = BIO_get_mem_data(content.get(), &data);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    UniqueTstInfo info(d2i_TS_TST_INFO(nullptr, &bytes, length));
    if (!info)
        VK_THROW("the timestamp does not hold a readable time-stamp information");
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const EVP_MD* md = digestOf(TS_MSG_IMPRINT_get_algo(imprint));
    if (!md)
        VK_THROW("the timestamp's imprint uses an unknown digest algorithm");
    const ASN1_OCTET_STRING* value = TS_MSG_IMPRINT_get_msg(imprint);
    // A document timestamp's imprint covers the signed byte ranges. A signature timestamp's
    // imprint covers the given bytes, which are the signature value.
    const std::vector<uint8_t> expected =
        ranges ? digestRanges(file, *ranges, md) : digestBytes(imprinted, md);
    // Both the length and the bytes of the imprint must match.
    if (!value || static_cast<size_t>(ASN1_STRING_length(value)) != expected.size() ||
        std::memcmp(ASN1_STRING_get0_data(value), expected.data(), expected.size()) != 0)
        VK_THROW("the timestamp's imprint does not match what it should cover");
    TokenFacts facts;
    const auto time = asn1Time(TS_TST_INFO_get_time(info.get()));
    if (!time)
        VK_THROW("the timestamp's time cannot be read");
    facts.time = *time;
    facts.certs.reset(CMS_get1_certs(cms.get()));
    OwnedX509Stack signers(CMS_get0_signers(cms.get()));
    // Only the first signer is taken, and upRef keeps it after cms is freed.
    if (signers && sk_X509_num(signers.get()) > 0) {
        facts.signer = platform::upRef(sk_X509_value(signers.get(), 0));
        facts.authority = subjectOf(facts.signer.get());
    }
    // CMS_get0_signers lends its members: keep them, free only the stack.
    if (signers) {
        sk_X509_free(signers.release());
    }
    platform::clearOpensslErrors();
    return facts;
}

// The OCSP responses and CRLs the file holds for a signature: its CMS revocation attribute
// and the document security store.
struct Evidence {
    // Each entry holds the DER bytes of one OCSP response.
    std::vector<std::vector<uint8_t>> ocsp;
    // Each entry holds the DER bytes of one CRL.
    std::vector<std::vector<uint8_t>> crls;
};

// Reads the DER elements of a SEQUENCE OF at data (any tag), appending each.
void readSequenceOf(const unsigned char* p, long length, std::vector<std::vector<uint8_t>>& out) {
    // Each element is copied whole, header included, from start to the end of its contents. The
    // walk stops silently at an element that ASN1_get_object rejects (the 0x80 bit) or whose
    // length runs past the end, keeping the elements read before it.
    const unsigned char* end = p + length;
    while (p < end) {
        long inner = 0;
        int tag = 0, cls = 0;
        const unsigned char* start = p;
        if (ASN1_get_object(&p, &inner, &tag, &cls, end - p) & 0x80)
            return;
        if (inner > end - p)
            return;
        p += inner;
        out.emplace_back(start, p);
    }
}

void addCmsRevocation(CMS_SignerInfo* signer, Evidence& evidence) {
    // OBJ_txt2obj with 1 accepts only the numeric form. The object is freed right after the
    // lookup, because the attribute data belongs to signer.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113583.1.1.8", 1);
    if (!oid)
        return;
    const auto* attribute = static_cast<const ASN1_STRING*>(
        CMS_signed_get0_data_by_OBJ(signer, oid, -3, V_ASN1_SEQUENCE));
    ASN1_OBJECT_free(oid);
    if (!attribute)
        return;
    // SEQUENCE { [0] EXPLICIT SEQUENCE OF CRL, [1] EXPLICIT SEQUENCE OF OCSPResponse, ... }
    const unsigned char* p = ASN1_STRING_get0_data(attribute);
    const unsigned char* end = p + ASN1_STRING_length(attribute);
    long length = 0;
    int tag = 0, cls = 0;
    // Reads the outer SEQUENCE header and then narrows end to its contents.
    if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80 || length > end - p)
        return;
    end = p + length;
    // Each element is one tagged member. q reads the SEQUENCE OF header inside it without moving
    // p, and p always advances to next. Context tag 0 gives CRLs, tag 1 gives OCSP responses, and
    // other tags are skipped.
    while (p < end) {
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80 || length > end - p)
            return;
        const unsigned char* next = p + length;
        long inner = 0;
        int innerTag = 0, innerClass = 0;
        const unsigned char* q = p;
        if (!(ASN1_get_object(&q, &inner, &innerTag, &innerClass, next - q) & 0x80) &&
            inner <= next - q) {
            if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0)
                readSequenceOf(q, inner, evidence.crls);
            else if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 1)
                readSequenceOf(q, inner, evidence.ocsp);
        }
        p = next;
    }
}

// Takes only items that are references to streams. Each decoded stream is copied and then released
// from the document's cache, and a stream that fails to decode is traced and skipped.
void addStoreEntries(PdfMem& document, Tok* dss, const char* key,
                     std::vector<std::vector<uint8_t>>& out) {
    PdfObjects& objects = *document.objects;
    Tok* list = objects.resolve(dss->get(key));
    if (!list || !list->is(TokType::Array))
        return;
    for (int i = 0; i < list->itemCount(); ++i) {
        const Tok* item = list->getItem(i);
        if (!item || !item->is(TokType::Reference))
            continue;
        try {
            const MemBuffer& data = document.getDecodedStream(item->intValue);
            out.emplace_back(data.bytes().begin(), data.bytes().end());
            document.releaseDecodedStream(item->intValue);
        } catch (const Ex& e) {
            trace("Skipping a validation data stream - %s", e.message().c_str());
        }
    }
}

// Returns null when the catalog or its /DSS is not a dictionary.
Tok* securityStore(PdfMem& document) {
    PdfObjects& objects = *document.objects;
    Tok* catalog = objects.getValue(document.rootObjNum);
    Tok* dss = isDict(catalog) ? objects.resolve(catalog->get("/DSS")) : nullptr;
    return isDict(dss) ? dss : nullptr;
}

// What the file's evidence says about cert (issued by issuer, when known).
struct EvidenceAnswer {
    RevocationStatus status = RevocationStatus::Unknown;
    std::string source;
    // 0 when the time is unknown.
    time_t revokedAt = 0;
};

// OCSP responses are read before CRLs. The first revoked answer returns at once. A good answer is
// only noted and the search goes on, so a revocation found later still wins.
EvidenceAnswer askEvidence(const Evidence& evidence, X509* cert, X509* issuer,
                           STACK_OF(X509) * certs) {
    EvidenceAnswer answer;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    for (const auto& der : evidence.ocsp) {
        const unsigned char* p = der.data();
        platform::UniqueOcspResponse response(
            d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
        if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
            continue;
        platform::UniqueOcspBasicResp basic(OCSP_response_get1_basic(response.get()));
        if (!basic)
            continue;
        // The response's own signature (by the responder certificate it carries or one of
        // the signature's); whether the responder may answer for the issuer is not judged.
        if (OCSP_basic_verify(basic.get(), certs, nullptr, OCSP_NOVERIFY) != 1) {
            platform::clearOpensslErrors();
            continue;
        }
        for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
            OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
            ASN1_INTEGER* answered = nullptr;
            OCSP_id_get0_info(nullptr, nullptr, nullptr, &answered,
                              const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single)));
            // Single responses are matched to the certificate by serial number only.
            if (!answered || ASN1_INTEGER_cmp(answered, serial) != 0)
                continue;
            int reason = 0;
            ASN1_GENERALIZEDTIME* revoked = nullptr;
            const int status = OCSP_single_get0_status(single, &reason, &revoked, nullptr, nullptr);
            if (status == V_OCSP_CERTSTATUS_REVOKED) {
                answer.status = RevocationStatus::Revoked;
                answer.source = "OCSP response in the file";
                answer.revokedAt = asn1Time(revoked).value_or(0);
                return answer;
            }
            if (status == V_OCSP_CERTSTATUS_GOOD) {
                answer.status = RevocationStatus::Good;
                answer.source = "OCSP response in the file";
            }
        }
    }
    for (const auto& der : evidence.crls) {
        const unsigned char* p = der.data();
        platform::UniqueX509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
        // The CRL's issuer name must equal the certificate's issuer name. When the issuer
        // certificate is known, the CRL's signature must also verify with its key;
        // fetchedRevocationTime passes none, so that check does not run there.
        if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0)
            continue;
        if (issuer) {
            EVP_PKEY* key = X509_get0_pubkey(issuer);
            if (!key || X509_CRL_verify(crl.get(), key) != 1) {
                platform::clearOpensslErrors();
                continue;
            }
        }
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1) {
            answer.status = RevocationStatus::Revoked;
            answer.source = "CRL in the file";
            answer.revokedAt = asn1Time(X509_REVOKED_get0_revocationDate(entry)).value_or(0);
            return answer;
        }
        // A matching CRL that does not list the certificate gives Good, unless an OCSP response
        // already answered.
        if (answer.status == RevocationStatus::Unknown) {
            answer.status = RevocationStatus::Good;
            answer.source = "CRL in the file";
        }
    }
    platform::clearOpensslErrors();
    return answer;
}

// The revocation time an OCSP response or CRL fetched now gives for cert.
time_t fetchedRevocationTime(const platform::RevocationInfo& info, X509* cert) {
    // Puts the fetched bytes through askEvidence only to read the revocation time. The result is 0
    // when the certificate is not found there or the bytes cannot be read.
    Evidence evidence;
    if (info.kind == platform::EvidenceKind::Ocsp)
        evidence.ocsp.push_back(info.data);
    else if (info.kind == platform::EvidenceKind::Crl)
        evidence.crls.push_back(info.data);
    return askEvidence(evidence, cert, nullptr, nullptr).revokedAt;
}

struct Context {
    PdfMem& document;
    std::span<const uint8_t> file;
    const VerifyOptions& options;
    // Filled once in verifyDocument before any signature is checked; judgeSigner adds it to each
    // signature's own evidence.
    Evidence storeEvidence; // the document security store's
};

// The trust and revocation of the signer, at the time the timestamp proves (else now).
void judgeSigner(Context& context, X509* cert, STACK_OF(X509) * certs, const Evidence& evidence,
                 time_t at, bool timestamped, SignatureReport& report) {
    // Without a store nothing else is judged, so revocation keeps its default and revocationSource
    // stays unset.
    if (!context.options.store) {
        report.trustProblem = "no certificate store to find trusted roots in";
        return;
    }
    platform::ChainOptions options;
    // online turns on both revocation checking and issuer fetching. atTime has the chain judged at
    // the time the timestamp proves, or at the current time.
    options.checkRevocation = context.options.online;
    options.fetchMissingIssuers = context.options.online;
    options.atTime = at;
    // These pointers are borrowed from certs, which must outlive chain building.
    for (int i = 0; certs && i < sk_X509_num(certs); ++i)
        options.extraIssuers.push_back(sk_X509_value(certs, i));
    const platform::ChainResult chain =
        platform::buildCertificateChain(cert, *context.options.store, options);
    for (const platform::ChainProblem& problem : chain.problems) {
        // The signer's own revocation is reported below; a revoked issuer breaks the chain.
        if (problem.status == platform::syserr::kCryptERevocationOffline ||
            (problem.status == platform::syserr::kCryptERevoked && problem.index == 0) ||
            problem.status == kNoRevocationCheck)
            continue;
        // Only the first remaining problem is kept, together with its advice.
        if (report.trustProblem.empty()) {
            report.trustProblem = problem.message;
            report.trustAdvice = problem.advice;
        }
    }
    report.trusted = report.trustProblem.empty();
    if (report.trusted && !chain.elements.empty())
        report.root = subjectOf(chain.elements.back().cert.get());
    // The second chain element is the issuer, used to verify CRL signatures; it is null when the
    // chain holds only the signer.
    X509* issuer = chain.elements.size() > 1 ? chain.elements[1].cert.get() : nullptr;

    // The signature's CMS evidence is asked before the document security store's.
    Evidence all = evidence;
    all.ocsp.insert(all.ocsp.end(), context.storeEvidence.ocsp.begin(),
                    context.storeEvidence.ocsp.end());
    all.crls.insert(all.crls.end(), context.storeEvidence.crls.begin(),
                    context.storeEvidence.crls.end());
    EvidenceAnswer answer = askEvidence(all, cert, issuer, certs);
    // The fetched result of the chain's first element, the signer, is used only when the file's
    // evidence does not say revoked. A fetched revocation overrides a Good from the file, while a
    // fetched Good only fills in an Unknown.
    if (answer.status != RevocationStatus::Revoked && !chain.elements.empty()) {
        const platform::RevocationInfo& fetched = chain.elements.front().revocation;
        if (fetched.outcome == platform::RevocationOutcome::Revoked) {
            answer.status = RevocationStatus::Revoked;
            answer.source =
                std::string(fetched.kind == platform::EvidenceKind::Ocsp ? "OCSP" : "CRL") +
                " fetched now from " + fetched.url;
            answer.revokedAt = fetchedRevocationTime(fetched, cert);
        } else if (fetched.outcome == platform::RevocationOutcome::Good &&
                   answer.status == RevocationStatus::Unknown) {
            answer.status = RevocationStatus::Good;
            answer.source =
                std::string(fetched.kind == platform::EvidenceKind::Ocsp ? "OCSP" : "CRL") +
                " fetched now from " + fetched.url;
        } else if (answer.status == RevocationStatus::Unknown) {
            answer.source = !context.options.online ? "no revocation data in the file (offline)"
                            : fetched.message.empty()
                                ? "no revocation data in the file, none fetched"
                                : "no revocation data in the file; " + fetched.message;
        }
    } else if (answer.status == RevocationStatus::Unknown) {
        answer.source = "no revocation data";
    }
    // For a self-signed certificate this explanation replaces any other source when the status is
    // Unknown.
    if (platform::isSelfSigned(cert) && answer.status == RevocationStatus::Unknown)
        answer.source = "a self-signed certificate has no revocation data";
    report.revocation = answer.status;
    report.revocationSource = answer.source;
    // Example: a timestamp that proves time 1000 and a revocation at 2000 give revokedAt > at, so
    // revokedBeforeSigning is false. Without a trusted timestamp, or when the revocation time is
    // unknown, every revocation counts.
    if (answer.status == RevocationStatus::Revoked) {
        report.revocationTime = answer.revokedAt ? formatUtc(answer.revokedAt) : std::string();
        // A timestamp that proves the signature older than the revocation keeps it.
        report.revokedBeforeSigning =
            !timestamped || answer.revokedAt == 0 || answer.revokedAt <= at;
    }
}

// Why the authority of a verified timestamp token is not trusted at the token's time (its
// chain only: revocation is not asked for), or empty.
std::string authorityProblem(Context& context, const TokenFacts& token) {
    // Every revocation-related status is ignored here, including a revoked certificate at any
    // level of the chain. The first other problem is returned.
    if (!token.signer)
        return "the token does not carry its signer's certificate";
    if (!context.options.store)
        return "no certificate store to find trusted roots in";
    platform::ChainOptions options;
    options.checkRevocation = false;
    options.fetchMissingIssuers = context.options.online;
    options.atTime = token.time;
    for (int i = 0; token.certs && i < sk_X509_num(token.certs.get()); ++i)
        options.extraIssuers.push_back(sk_X509_value(token.certs.get(), i));
    const platform::ChainResult chain =
        platform::buildCertificateChain(token.signer.get(), *context.options.store, options);
    for (const platform::ChainProblem& problem : chain.problems)
        if (problem.status != platform::syserr::kCryptERevocationOffline &&
            problem.status != platform::syserr::kCryptERevoked &&
            problem.status != kNoRevocationCheck)
            return problem.message;
    return {};
}

// The bytes of the hole between the two ranges, as DER.
std::vector<uint8_t> holeBytes(std::span<const uint8_t> file, int64_t start, int64_t end,
                               std::string& problem) {
    std::vector<uint8_t> der;
    // The excluded bytes must start with '<' and end with '>'; otherwise der stays empty and
    // problem is set.
    if (end - start < 2 || file[static_cast<size_t>(start)] != '<' ||
        file[static_cast<size_t>(end - 1)] != '>') {
        problem = "the bytes left out are not the signature's hexadecimal string";
        return der;
    }
    int high = -1;
    // Whitespace is skipped, and any other character that is not a hexadecimal digit clears der.
    // Each pair of digits makes one byte: "3082" gives 0x30, 0x82.
    for (int64_t i = start + 1; i < end - 1; ++i) {
        const char c = static_cast<char>(file[static_cast<size_t>(i)]);
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        if (v < 0) {
            problem = "the bytes left out are not the signature's hexadecimal string";
            der.clear();
            return der;
        }
        if (high < 0) {
            high = v;
        } else {
            der.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return der;
}

void checkRange(Context& context, const Tok* signature, const std::vector<RevisionEnd>& ends,
                SignatureReport& report) {
    PdfObjects& objects = *context.document.objects;
    Tok* range = objects.resolve(signature->get("/ByteRange"));
    const auto size = static_cast<int64_t>(context.file.size());
    // Every item must be an integer (isReal false) from 0 to the file size. The first bad item
    // stops with a problem and leaves byteRange holding only the items before it.
    if (range && range->is(TokType::Array))
        for (int i = 0; i < range->itemCount(); ++i) {
            const Tok* item = range->getItem(i);
            if (!item || !item->is(TokType::Number) || item->isReal || item->getReal() < 0 ||
                item->getReal() > static_cast<double>(size)) {
                report.rangeProblem =
                    "/ByteRange holds something else than offsets within the file";
                return;
            }
            report.byteRange.push_back(static_cast<int64_t>(item->getReal()));
        }
    const auto& r = report.byteRange;
    if (!range) {
        report.rangeProblem = "the signature has no /ByteRange: it signs nothing";
        return;
    }
    // A /ByteRange that is not an array also ends here, since byteRange stays empty.
    if (r.size() != 4) {
        report.rangeProblem = "/ByteRange is not four numbers";
        return;
    }
    // Required shape: signed bytes from 0, a hole, then signed bytes up to the end. Example: size
    // 20000 with [0 840 17226 2774] gives a hole from 840 to 17226 and signedEnd 20000, which
    // equals size.
    if (r[0] != 0 || r[1] <= 0 || r[2] <= r[1] || r[1] > size || r[2] > size ||
        r[3] > size - r[2]) {
        report.rangeProblem = "/ByteRange does not lie within the file or does not start at its "
                              "beginning";
        return;
    }
    report.signedEnd = r[2] + r[3];
    // Otherwise the signed part must end between the byte right after "%%EOF" and the end of its
    // line: for a marker at 1000 followed by "\r\n", 1005, 1006 and 1007 are accepted.
    const bool atRevisionEnd =
        report.signedEnd == size ||
        std::any_of(ends.begin(), ends.end(), [&report](const RevisionEnd& e) {
            return report.signedEnd >= e.marker + 5 && report.signedEnd <= e.end;
        });
    if (!atRevisionEnd)
        report.rangeProblem = "/ByteRange ends at byte " + std::to_string(report.signedEnd) +
                              ", neither the end of the file nor the end of a revision";
}

// Integrity, signer, timestamp, trust and revocation of one signature.
void checkSignature(Context& context, const Tok* signature, SignatureReport& report) {
    // Any range problem means byteRange cannot be used, so nothing else is checked.
    if (!report.rangeProblem.empty())
        return;
    const auto& r = report.byteRange;
    std::string holeProblem;
    const std::vector<uint8_t> der = holeBytes(context.file, r[1], r[2], holeProblem);
    if (!holeProblem.empty()) {
        report.rangeProblem = holeProblem;
        return;
    }
    // The hole must be the signature's own /Contents, not other bytes.
    if (const Tok* contents = signature->get("/Contents");
        contents && contents->is(TokType::String) && !context.document.decryptor &&
        static_cast<int64_t>(contents->text().size()) != r[2] - r[1]) {
        report.rangeProblem = "the bytes left out are not the signature's /Contents";
        return;
    }
    platform::clearOpensslErrors();
    const unsigned char* in = der.data();
    // d2i reads exactly one DER object, so zero padding after the message in the hole is ignored.
    UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
    if (!cms) {
        report.signatureProblem = "the signature is not a readable CMS message";
        platform::clearOpensslErrors();
        return;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) < 1) {
        report.signatureProblem = "the signature has no signer";
        return;
    }
    // Only the first SignerInfo is judged.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    OwnedX509Stack certs(CMS_get1_certs(cms.get()));
    // cert is borrowed from certs, which lives until this function returns.
    X509* cert = signerCertificate(signer, certs.get());
    if (!cert) {
        report.signatureProblem = "the signature does not carry its signer's certificate";
        return;
    }
    report.signer = subjectOf(cert);

    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    const EVP_MD* md = digestOf(digestAlgorithm);
    if (!md) {
        report.digestProblem = "the signature's digest algorithm is unknown";
        return;
    }
    const bool documentTimestamp = report.subFilter == "/ETSI.RFC3161";
    const bool sha1Content = report.subFilter == "/adbe.pkcs7.sha1";
    std::optional<TokenFacts> token;
    // With signed attributes, the signature covers the attributes and is checked with the signer
    // certificate's key. A failure is recorded but checking goes on, and the messageDigest
    // attribute is then compared with the expected digest.
    if (CMS_signed_get_attr_count(signer) > 0) {
        CMS_SignerInfo_set1_signer_cert(signer, cert);
        if (CMS_SignerInfo_verify(signer) != 1)
            report.signatureProblem = "the signature does not verify with its certificate's key";
        platform::clearOpensslErrors();
        const auto* digest = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
            signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (!digest) {
            report.digestProblem = "the signature has no message digest";
            return;
        }
        std::vector<uint8_t> expected;
        // For these two subfilters the messageDigest attribute covers the encapsulated content.
        // For /adbe.pkcs7.sha1 that content must itself be the SHA-1 digest of the signed ranges.
        if (documentTimestamp || sha1Content) {
            ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
            if (!content || !*content) {
                report.digestProblem = "the signature holds no content";
                return;
            }
            expected = digestBytes({ASN1_STRING_get0_data(*content),
                                    static_cast<size_t>(ASN1_STRING_length(*content))},
                                   md);
            if (sha1Content) {
                const std::vector<uint8_t> sha1 = digestRanges(context.file, r, EVP_sha1());
                if (sha1.size() != static_cast<size_t>(ASN1_STRING_length(*content)) ||
                    std::memcmp(sha1.data(), ASN1_STRING_get0_data(*content), sha1.size()) != 0)
                    report.digestProblem = "the digest of the signed bytes is not the one the "
                                           "signature holds";
            }
        } else {
            // In every other case the signature is detached, and the digest covers the signed
            // ranges.
            expected = digestRanges(context.file, r, md);
        }
        if (static_cast<size_t>(ASN1_STRING_length(digest)) != expected.size() ||
            std::memcmp(ASN1_STRING_get0_data(digest), expected.data(), expected.size()) != 0)
            report.digestProblem = documentTimestamp || sha1Content
                                       ? "the signed content does not match its digest"
                                       : "the digest of the signed bytes is not the one the "
                                         "signature holds";
    } else if (!documentTimestamp) {
        // No signed attributes: the signature is over the signed bytes themselves.
        std::vector<uint8_t> content;
        // The signed ranges are joined and passed to CMS_verify as the detached content.
        for (size_t i = 0; i + 1 < r.size(); i += 2)
            content.insert(content.end(), context.file.begin() + r[i],
                           context.file.begin() + r[i] + r[i + 1]);
        platform::UniqueBio bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        if (!bio || CMS_verify(cms.get(), nullptr, nullptr, bio.get(), nullptr,
                               CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
            report.signatureProblem = "the signature does not verify over the signed bytes";
        platform::clearOpensslErrors();
    }

    if (documentTimestamp) {
        report.hasTimestamp = true;
        try {
            // A document timestamp is itself the token, and its imprint must be the digest of the
            // signed ranges. Because that imprint is what ties it to the file, a failure is also a
            // digest problem.
            token = checkToken(der, {}, context.file, &r);
        } catch (const Ex& e) {
            report.timestampProblem = e.message();
            if (report.digestProblem.empty())
                report.digestProblem = e.message();
        }
    } else {
        // The signature timestamp: an unsigned attribute over the signature value.
        const int at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
        if (at >= 0) {
            report.hasTimestamp = true;
            X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, at);
            ASN1_TYPE* value = attribute ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
            // The attribute's value must be a SEQUENCE, which holds the token as a ContentInfo.
            if (!value || value->type != V_ASN1_SEQUENCE) {
                report.timestampProblem = "the timestamp attribute holds no token";
            } else {
                const ASN1_OCTET_STRING* signatureValue = CMS_SignerInfo_get0_signature(signer);
                try {
                    token =
                        checkToken({ASN1_STRING_get0_data(value->value.sequence),
                                    static_cast<size_t>(ASN1_STRING_length(value->value.sequence))},
                                   {ASN1_STRING_get0_data(signatureValue),
                                    static_cast<size_t>(ASN1_STRING_length(signatureValue))},
                                   context.file, nullptr);
                } catch (const Ex& e) {
                    report.timestampProblem = e.message();
                }
            }
        }
    }
    if (token) {
        report.timestampAuthority = token->authority;
        report.timestampTime = formatUtc(token->time);
        // A document timestamp's authority is its signer, judged below; a signature
        // timestamp's must be trusted too, or the time it gives proves nothing.
        if (!documentTimestamp) {
            const std::string problem = authorityProblem(context, *token);
            if (!problem.empty()) {
                report.timestampProblem = "its authority is not trusted: " + problem;
                // Without the token the signer is judged at the current time and the signature
                // counts as not timestamped. hasTimestamp stays set, and the problem makes valid()
                // false.
                token.reset();
            }
        }
    }

    Evidence evidence;
    // Only the CMS attribute's evidence is gathered here; judgeSigner adds the document security
    // store's.
    addCmsRevocation(signer, evidence);
    const bool timestamped = token.has_value();
    const time_t at = timestamped ? token->time : static_cast<time_t>(platform::unixTime());
    try {
        // An exception from chain building becomes the trust problem, and the rest of the report
        // is kept.
        judgeSigner(context, cert, certs.get(), evidence, at, timestamped, report);
    } catch (const Ex& e) {
        report.trustProblem = e.message();
    }
    platform::clearOpensslErrors();
}

} // namespace

const char* revocationStatusName(RevocationStatus status) {
    switch (status) {
    case RevocationStatus::Good:
        return "good";
    case RevocationStatus::Revoked:
        return "revoked";
    case RevocationStatus::Unknown:
        break;
    }
    return "unknown";
}

// True when no revision follows the signature.
bool SignatureReport::changesAllowed() const {
    return std::all_of(later.begin(), later.end(),
                       [](const LaterRevision& revision) { return revision.allowed(); });
}

bool SignatureReport::valid() const {
    return intact() && changesAllowed() && trusted && !revokedBeforeSigning &&
           (!hasTimestamp || timestampProblem.empty());
}

int VerifyReport::validCount() const {
    return static_cast<int>(std::count_if(signatures.begin(), signatures.end(),
                                          [](const SignatureReport& s) { return s.valid(); }));
}

VerifyReport verifyDocument(PdfMem& document, std::span<const uint8_t> file,
                            const VerifyOptions& options) {
    VerifyReport report;
    Context context{document, file, options, {}};
    // The security store's evidence is read once and shared by all signatures.
    if (Tok* dss = securityStore(document)) {
        addStoreEntries(document, dss, "/OCSPs", context.storeEvidence.ocsp);
        addStoreEntries(document, dss, "/CRLs", context.storeEvidence.crls);
    }
    const std::vector<RevisionEnd> ends = revisionEnds(file);
    PdfObjects& objects = *document.objects;
    Tok* catalog = objects.getValue(document.rootObjNum);
    Tok* perms = isDict(catalog) ? objects.resolve(catalog->get("/Perms")) : nullptr;
    // The certification signature is found by comparing pointers, so /Perms /DocMDP must resolve
    // to the same node as the field's signature dictionary.
    const Tok* certifying = isDict(perms) ? objects.resolve(perms->get("/DocMDP")) : nullptr;
    const int permission = certifying ? certificationPermission(document) : 0;
    for (const SignedField& signedField : signatureValuedFields(document)) {
        SignatureReport signature;
        signature.field = fieldName(objects, signedField.field);
        const Tok* subFilter = objects.resolve(signedField.signature->get("/SubFilter"));
        if (subFilter && subFilter->is(TokType::Name))
            signature.subFilter = std::string(subFilter->text());
        signature.documentTimestamp = signedField.signature->isType("/DocTimeStamp") ||
                                      signature.subFilter == "/ETSI.RFC3161";
        // An absent /M gives an empty text, which pdfDate returns unchanged, so the signing time
        // stays empty.
        signature.signingTime = pdfDate(pdfStringToBytes(
            objects.resolve(signedField.signature->get("/M")) &&
                    objects.resolve(signedField.signature->get("/M"))->is(TokType::String)
                ? objects.resolve(signedField.signature->get("/M"))->text()
                : std::string_view()));
        if (certifying == signedField.signature)
            signature.certification = permission;
        // checkRange runs first, and checkSignature does nothing when it found a problem.
        checkRange(context, signedField.signature, ends, signature);
        try {
            checkSignature(context, signedField.signature, signature);
        } catch (const Ex& e) {
            // When checking throws, a problem recorded earlier is kept in place of the exception's
            // message.
            if (signature.signatureProblem.empty())
                signature.signatureProblem = e.message();
        }
        // This applies when judgeSigner was never reached, for example because the range or the
        // CMS message could not be read.
        if (!signature.trusted && signature.trustProblem.empty()) {
            signature.trustProblem = "not checked: the signature or its certificate cannot be read";
            signature.revocationSource = "not checked";
        }
        report.signatures.push_back(std::move(signature));
    }
    // Sorting is stable, so signatures with the same signedEnd keep field order; those with range
    // problems stay at 0 and come first.
    std::stable_sort(report.signatures.begin(), report.signatures.end(),
                     [](const SignatureReport& a, const SignatureReport& b) {
                         return a.signedEnd < b.signedEnd;
                     });

    // The revisions after each signature, compared once each.
    std::map<int64_t, std::unique_ptr<PdfMem>> revisions;
    // Parses the file's first end bytes once per end and caches the result. The parse status is
    // ignored, and options.documentPassword lets encrypted revisions open.
    const auto revisionAt = [&](int64_t end) -> PdfMem& {
        auto& slot = revisions[end];
        if (!slot) {
            int status = 0;
            slot = std::make_unique<PdfMem>(file.data(), end, &status, options.documentPassword);
        }
        return *slot;
    };
    // Keyed by (start, end), so signatures that share a stretch of later revisions share one
    // comparison; each signature stores a copy of it.
    std::map<std::pair<int64_t, int64_t>, LaterRevision> compared;
    const auto size = static_cast<int64_t>(file.size());
    for (SignatureReport& signature : report.signatures) {
        // Only signatures with a usable range get later revisions.
        if (signature.signedEnd <= 0 || !signature.rangeProblem.empty())
            continue;
        int64_t start = signature.signedEnd;
        std::vector<int64_t> later;
        // Takes every revision whose "%%EOF" lies at or after the signed end. A signature's own
        // marker lies at least five bytes before signedEnd, so it is excluded.
        for (const RevisionEnd& e : ends)
            if (e.marker >= start)
                later.push_back(e.end);
        // A file of very many updates is judged in fewer steps: the last ones as one.
        if (later.size() > kMaxRevisionsCompared)
            later.resize(kMaxRevisionsCompared);
        // Bytes after the last "%%EOF" (beyond an end of line) are a revision of their own.
        const int64_t last = later.empty() ? start : later.back();
        // Example: signedEnd 3000, one later end at 4997 and file size 4998 give one comparison,
        // 3000 to 4998, against the parsed document; with size 5000 there are two, 3000 to 4997
        // and 4997 to 5000. When signedEnd equals size nothing is compared.
        if (!later.empty() && size - last <= 2)
            later.back() = size;
        else if (size - last > 2)
            later.push_back(size);
        for (const int64_t end : later) {
            auto [it, fresh] = compared.try_emplace({start, end});
            LaterRevision& revision = it->second;
            if (fresh) {
                revision.start = start;
                revision.end = end;
                try {
                    PdfMem& before = revisionAt(start);
                    // The last revision is the whole file, and the already-parsed document stands
                    // for it.
                    PdfMem& after = end == size ? document : revisionAt(end);
                    revision.comparison = compareRevisions(before, after);
                } catch (const Ex& e) {
                    // An unreadable revision is recorded with its reason, and the walk goes on.
                    revision.readable = false;
                    revision.problem = e.message();
                }
            }
            signature.later.push_back(revision);
            // Each revision is compared with the one just before it.
            start = end;
        }
    }

    // PAdES levels: B-B, a timestamp (B-T), validation data in the file (B-LT), a document
    // timestamp over them (B-LTA).
    Tok* dss = securityStore(document);
    // Validation data counts only when the store holds at least one OCSP response or CRL that
    // could be read.
    const bool validationData =
        dss && (!context.storeEvidence.ocsp.empty() || !context.storeEvidence.crls.empty());
    for (SignatureReport& signature : report.signatures) {
        // Levels are given only to /ETSI.CAdES.detached signatures.
        if (signature.subFilter != "/ETSI.CAdES.detached")
            continue;
        signature.padesLevel = "B-B";
        if (!signature.hasTimestamp || !signature.timestampProblem.empty())
            continue;
        signature.padesLevel = "B-T";
        if (!validationData)
            continue;
        signature.padesLevel = "B-LT";
        // Archived when an intact document timestamp signs more of the file than this signature
        // does.
        const bool archived = std::any_of(report.signatures.begin(), report.signatures.end(),
                                          [&signature](const SignatureReport& other) {
                                              return other.documentTimestamp && other.intact() &&
                                                     other.signedEnd > signature.signedEnd;
                                          });
        if (archived)
            signature.padesLevel = "B-LTA";
    }
    return report;
}

} // namespace pdflib
