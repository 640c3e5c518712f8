/*
 * Builds and judges a signing certificate's chain with OpenSSL. buildCertificateChain verifies the
 * leaf against the store's Root certificates and the system's roots, with the store's My and CA
 * certificates and any extra issuers as intermediates. When a root is missing it adds matching
 * system bundle roots, and when an issuer is missing it can fetch one from a "CA issuers" address
 * and verify again. It can then ask OCSP responders, falling back to CRLs, about each certificate
 * below a self-signed top. Verification errors and revocation outcomes are ranked into
 * ChainProblems, and the first becomes the policy status. chainEvidenceLapse reports when the
 * collected evidence or a certificate first runs out.
 */
#include "platform/certchain.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "platform/httpclient.h"
#include "platform/syserror.h"
#include "platform/systemroots.h"

namespace platform {

// A name for messages; a value outside the enum gives "?".
const char* revocationOutcomeName(RevocationOutcome outcome) {
    switch (outcome) {
    case RevocationOutcome::NotChecked:
        return "not checked";
    case RevocationOutcome::Good:
        return "good";
    case RevocationOutcome::Revoked:
        return "revoked";
    case RevocationOutcome::NoSource:
        return "no revocation source";
    case RevocationOutcome::Offline:
        return "revocation source offline";
    }
    return "?";
}

// Addresses from the OCSP entries of the Authority Information Access extension. A certificate
// without them gives an empty list.
std::vector<std::string> ocspUrls(X509* cert) {
    std::vector<std::string> urls;
    STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(cert);
    for (int i = 0; list != nullptr && i < sk_OPENSSL_STRING_num(list); ++i)
        urls.emplace_back(sk_OPENSSL_STRING_value(list, i));
    X509_email_free(list);
    // Parsing may leave entries on the OpenSSL error queue. Clearing them keeps them from being
    // reported with a later, unrelated failure.
    clearOpensslErrors();
    return urls;
}

std::vector<std::string> crlUrls(X509* cert) {
    std::vector<std::string> urls;
    UniqueCrlDistPoints points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    clearOpensslErrors();
    if (!points)
        return urls;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 is a full name. A name relative to the issuer is skipped, as are names that are
        // not URIs.
        if (point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    return urls;
}

namespace {

std::string timeText(const ASN1_TIME* time);

// Limits the rounds in which buildCertificateChain downloads missing issuers.
constexpr int kMaxIssuerFetches = 4;

// Only http and https addresses are ever contacted; any other scheme is skipped.
bool isHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

std::string subjectText(X509* cert) {
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Unreserved characters pass through, and every other byte becomes %XX. This encodes base64's "+",
// "/" and "=" for the URL path.
std::string percentEncode(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string base64(std::span<const uint8_t> bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL. For example,
    // 20 bytes need 4 * 7 + 1 = 29 bytes of room, and the result is then cut to the 28 characters
    // written.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// maxBytes: the limit of the answer for its kind (HttpClient::kMax…).
bool httpGet(const std::string& url, const ChainOptions& options, int64_t maxBytes,
             std::vector<uint8_t>& body, std::string& error) {
    HttpClient client;
    client.setTimeoutMs(options.timeoutMs);
    client.setMaxAnswerBytes(maxBytes);
    pdflib::MemBuffer sink;
    if (!client.get(sink, url)) {
        // Without error text from the client, the failure is described by the HTTP status of the
        // answer.
        error = !client.errorText().empty()
                    ? client.errorText()
                    : "HTTP status " + std::to_string(client.statusCode()) + " from " + url;
        return false;
    }
    body.assign(sink.bytes().begin(), sink.bytes().end());
    return true;
}

// An atTime of 0 means now; any other value checks the evidence as of that moment.
time_t checkTime(const ChainOptions& options) {
    return options.atTime != 0 ? options.atTime : time(nullptr);
}

// Clocks differ a little: the margin allowed around every revocation date.
constexpr time_t kClockSkew = 300;
// An OCSP answer that does not say when the next one is due is taken only while this fresh.
constexpr time_t kMaxAgeWithoutNextUpdate = 24 * 3600;

// Empty when thisUpdate/nextUpdate make the evidence current at `now`, else why not.
std::string staleness(const ASN1_TIME* thisUpdate, const ASN1_TIME* nextUpdate, time_t now,
                      time_t maxAgeWithoutNext) {
    // thisUpdate must lie before now plus the skew. A missing thisUpdate counts as not yet valid.
    time_t later = now + kClockSkew;
    if (thisUpdate == nullptr || X509_cmp_time(thisUpdate, &later) >= 0)
        return "is not valid yet (thisUpdate " + timeText(thisUpdate) + ")";
    time_t earlier = now - kClockSkew;
    // A nextUpdate up to 300 seconds in the past still passes. When nextUpdate is present, no age
    // limit applies.
    if (nextUpdate != nullptr) {
        if (X509_cmp_time(nextUpdate, &earlier) <= 0)
            return "is out of date (nextUpdate " + timeText(nextUpdate) + ")";
        return {};
    }
    // A maxAgeWithoutNext of 0, as CRLs pass it, turns the age limit off. OCSP passes one day, so
    // an answer with thisUpdate 25 hours ago and no nextUpdate is stale.
    time_t oldest = now - maxAgeWithoutNext;
    if (maxAgeWithoutNext > 0 && X509_cmp_time(thisUpdate, &oldest) <= 0)
        return "has no nextUpdate and is older than a day (thisUpdate " + timeText(thisUpdate) +
               ")";
    return {};
}

// One OCSP question about cert; fills info on a definite answer (good or revoked) and
// returns true then. Otherwise error says what went wrong.
bool askOcsp(X509* cert, X509* issuer, const std::string& url, X509_STORE* responderTrust,
             STACK_OF(X509) * chainCerts, const ChainOptions& options, RevocationInfo& info,
             std::string& error) {
    // id identifies the certificate by its issuer with SHA-1. It is kept to find the answer about
    // this certificate in the response, and a copy goes into the request.
    UniqueOcspCertId id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    UniqueOcspRequest request(OCSP_REQUEST_new());
    if (!id || !request) {
        error = "cannot build the OCSP request";
        return false;
    }
    // The request takes ownership of the copy only when adding succeeds, so the copy is freed here
    // when adding fails.
    OCSP_CERTID* requestId = OCSP_CERTID_dup(id.get());
    if (requestId == nullptr || OCSP_request_add0_id(request.get(), requestId) == nullptr) {
        OCSP_CERTID_free(requestId);
        error = "cannot build the OCSP request";
        return false;
    }
    // A nonce ties the answer to this request when the responder echoes it.
    if (OCSP_request_add1_nonce(request.get(), nullptr, 16) != 1) {
        clearOpensslErrors();
        error = "cannot build the OCSP request";
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_OCSP_REQUEST(request.get(), &der);
    if (derLength <= 0) {
        error = "cannot encode the OCSP request";
        return false;
    }
    // GET form: the DER request, base64 encoded and then percent-encoded, is appended to the
    // responder URL after a slash.
    const std::string encoded = base64(std::span(der, static_cast<size_t>(derLength)));
    OPENSSL_free(der);
    std::string address = url;
    if (address.empty() || address.back() != '/')
        address += '/';
    address += percentEncode(encoded);

    std::vector<uint8_t> body;
    // The answer is capped at HttpClient::kMaxOcspAnswer bytes.
    if (!httpGet(address, options, HttpClient::kMaxOcspAnswer, body, error)) {
        error = "OCSP " + url + ": " + error;
        return false;
    }
    const unsigned char* p = body.data();
    UniqueOcspResponse response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
    if (!response) {
        clearOpensslErrors();
        error = "the OCSP responder at " + url + " sent no OCSP response";
        return false;
    }
    // Only the response's own bytes are kept (and embedded), nothing sent after it.
    body.resize(static_cast<size_t>(p - body.data()));
    const int status = OCSP_response_status(response.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        error = std::string("the OCSP responder answered ") + OCSP_response_status_str(status);
        return false;
    }
    UniqueOcspBasicResp basic(OCSP_response_get1_basic(response.get()));
    // The response signature must verify against the chain's certificates and responderTrust. The
    // caller builds responderTrust from the trusted roots and the chain's top.
    if (!basic || OCSP_basic_verify(basic.get(), chainCerts, responderTrust, 0) != 1) {
        error = "the OCSP response from " + url + " does not verify: " + takeOpensslErrors();
        return false;
    }
    int certStatus = 0;
    int reason = 0;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    // Finds the single response about this certificate among those the answer carries; its absence
    // fails this responder.
    if (OCSP_resp_find_status(basic.get(), id.get(), &certStatus, &reason, &revokedAt, &thisUpdate,
                              &nextUpdate) != 1) {
        error = "the OCSP response from " + url + " does not cover the certificate";
        return false;
    }
    // A responder that echoes nonces must echo ours; one that ignores them (-1) is judged
    // by the freshness of its answer alone.
    if (OCSP_check_nonce(request.get(), basic.get()) == 0) {
        error = "the OCSP response from " + url + " answers another request (its nonce differs)";
        return false;
    }
    if (const std::string stale =
            staleness(thisUpdate, nextUpdate, checkTime(options), kMaxAgeWithoutNextUpdate);
        !stale.empty()) {
        error = "the OCSP response from " + url + " " + stale;
        return false;
    }
    // Only good or revoked is a definite answer. An unknown status fails this responder, so the
    // caller tries its next source.
    if (certStatus == V_OCSP_CERTSTATUS_UNKNOWN) {
        error = "the OCSP responder at " + url + " does not know the certificate";
        return false;
    }
    info.kind = EvidenceKind::Ocsp;
    // body now holds only the trimmed DER response, and it becomes the evidence kept in info.
    info.data = std::move(body);
    info.url = url;
    if (certStatus == V_OCSP_CERTSTATUS_REVOKED) {
        info.outcome = RevocationOutcome::Revoked;
        // The reason is optional in a response (-1 when absent).
        info.message = reason >= 0 ? std::string("revoked (") + OCSP_crl_reason_str(reason) + ")"
                                   : std::string("revoked");
        info.message += ", OCSP " + url;
    } else {
        info.outcome = RevocationOutcome::Good;
    }
    return true;
}

// Empty when the CRL speaks for every revocation of cert (a complete CRL, or one whose
// issuing distribution point covers cert and the address it came from), else why not: a
// partial CRL does not clear a certificate outside its scope.
std::string crlScopeProblem(X509_CRL* crl, X509* cert, const std::string& url) {
    // A delta CRL is refused outright, whatever its other extensions say.
    const int deltaAt = X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1);
    if (deltaAt >= 0)
        return "is a delta CRL, which lists only recent changes";
    int critical = 0;
    ISSUING_DIST_POINT* idp = static_cast<ISSUING_DIST_POINT*>(
        X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &critical, nullptr));
    if (idp == nullptr) {
        // -1: absent; anything else is an extension that does not parse.
        const bool damaged = critical != -1;
        clearOpensslErrors();
        return damaged ? "has an issuing distribution point that cannot be read" : "";
    }
    std::string problem;
    // X509_check_ca above 0 counts the certificate as a CA for the onlyCA and onlyuser tests.
    const bool isCa = X509_check_ca(cert) > 0;
    if (idp->onlysomereasons != nullptr)
        problem = "covers only some revocation reasons";
    else if (idp->indirectCRL != 0)
        problem = "is an indirect CRL";
    else if (idp->onlyattr != 0)
        problem = "covers only attribute certificates";
    else if (idp->onlyCA != 0 && !isCa)
        problem = "covers only CA certificates";
    else if (idp->onlyuser != 0 && isCa)
        problem = "covers only end-entity certificates";
    else if (idp->distpoint != nullptr) {
        // A relative name cannot be compared, so it is taken as matching. A full name matches only
        // when one of its URIs equals url exactly, character for character.
        bool named = idp->distpoint->type != 0; // a relative name is not compared
        const GENERAL_NAMES* names =
            idp->distpoint->type == 0 ? idp->distpoint->name.fullname : nullptr;
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !named; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            named = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<size_t>(ASN1_STRING_length(uri))) == url;
        }
        if (!named)
            problem = "belongs to another distribution point";
    }
    ISSUING_DIST_POINT_free(idp);
    clearOpensslErrors();
    return problem;
}

bool askCrl(X509* cert, X509* issuer, const std::string& url, const ChainOptions& options,
            RevocationInfo& info, std::string& error) {
    std::vector<uint8_t> body;
    if (!httpGet(url, options, HttpClient::kMaxCrlAnswer, body, error)) {
        error = "CRL " + url + ": " + error;
        return false;
    }
    const unsigned char* p = body.data();
    UniqueX509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
    // DER is tried first; a body that does not parse as DER is tried as PEM.
    if (!crl && !body.empty()) {
        UniqueBio bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
        if (bio)
            crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    }
    clearOpensslErrors();
    if (!crl) {
        error = "no CRL at " + url;
        return false;
    }
    // The CRL must name the certificate's issuer and verify with the public key of the issuer
    // certificate passed in from the chain.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0 ||
        X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1) {
        clearOpensslErrors();
        error = "the CRL at " + url + " is not signed by the certificate's issuer";
        return false;
    }
    // CRLs get no age limit when nextUpdate is missing, because the maximum age passed is 0.
    if (const std::string stale =
            staleness(X509_CRL_get0_lastUpdate(crl.get()), X509_CRL_get0_nextUpdate(crl.get()),
                      checkTime(options), 0);
        !stale.empty()) {
        error = "the CRL at " + url + " " + stale;
        return false;
    }
    if (const std::string narrow = crlScopeProblem(crl.get(), cert, url); !narrow.empty()) {
        error = "the CRL at " + url + " " + narrow;
        return false;
    }
    // Re-encoded from the parsed CRL, so a CRL downloaded as PEM is kept as DER.
    unsigned char* der = nullptr;
    const int derLength = i2d_X509_CRL(crl.get(), &der);
    if (derLength <= 0) {
        error = "cannot encode the CRL from " + url;
        return false;
    }
    info.kind = EvidenceKind::Crl;
    info.data.assign(der, der + derLength);
    OPENSSL_free(der);
    info.url = url;
    X509_REVOKED* entry = nullptr;
    // Only a return of 1, meaning the serial is listed, counts as revoked; any other return counts
    // as good.
    if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1) {
        info.outcome = RevocationOutcome::Revoked;
        info.message = "revoked, CRL " + url;
    } else {
        info.outcome = RevocationOutcome::Good;
    }
    return true;
}

// Tries the OCSP addresses and then the CRL addresses, in the certificate's order, and stops at
// the first definite answer. Each failure is added to a message joined with "; ". Without an
// issuer, nothing is asked.
void checkRevocation(ChainElement& element, X509* issuer, X509_STORE* responderTrust,
                     STACK_OF(X509) * chainCerts, const ChainOptions& options) {
    RevocationInfo& info = element.revocation;
    X509* cert = element.cert.get();
    const auto ocsp = ocspUrls(cert);
    const auto crls = crlUrls(cert);
    bool anySource = false;
    std::string errors;
    auto note = [&errors](const std::string& error) {
        if (!errors.empty())
            errors += "; ";
        errors += error;
    };
    if (issuer != nullptr) {
        for (const auto& url : ocsp) {
            if (!isHttpUrl(url))
                continue;
            anySource = true;
            std::string error;
            if (askOcsp(cert, issuer, url, responderTrust, chainCerts, options, info, error))
                return;
            note(error);
        }
        for (const auto& url : crls) {
            if (!isHttpUrl(url))
                continue;
            anySource = true;
            std::string error;
            if (askCrl(cert, issuer, url, options, info, error))
                return;
            note(error);
        }
    } else if (!ocsp.empty() || !crls.empty()) {
        anySource = true;
        note("the issuer certificate was not found");
    }
    // With an issuer, only http(s) addresses count as sources; without one, any named address
    // does. Offline means a source existed but gave no definite answer; NoSource means none was
    // named.
    info.outcome = anySource ? RevocationOutcome::Offline : RevocationOutcome::NoSource;
    info.message = anySource ? errors : "no OCSP responder and no CRL distribution point";
}

// Addresses from the "CA issuers" entries of the Authority Information Access extension; only URI
// locations are taken.
std::vector<std::string> caIssuerUrls(X509* cert) {
    std::vector<std::string> urls;
    UniqueAuthorityInfoAccess access(static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
    clearOpensslErrors();
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(description->method) != NID_ad_ca_issuers ||
            description->location->type != GEN_URI)
            continue;
        const ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
        urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<size_t>(ASN1_STRING_length(uri)));
    }
    return urls;
}

// Certificates served at a "CA issuers" address: DER or PEM certificates, or a PKCS#7
// "certs-only" bundle.
std::vector<UniqueX509> readIssuerCertificates(const std::vector<uint8_t>& body) {
    std::vector<UniqueX509> certs = readCertificates(body);
    // Certificates found as DER or PEM are returned as they are. An empty body, or one larger than
    // INT32_MAX bytes, is not tried as PKCS#7.
    if (!certs.empty() || body.empty() || body.size() > INT32_MAX)
        return certs;
    const unsigned char* p = body.data();
    PKCS7* bundle = d2i_PKCS7(nullptr, &p, static_cast<long>(body.size()));
    if (bundle != nullptr && PKCS7_type_is_signed(bundle) && bundle->d.sign != nullptr) {
        STACK_OF(X509)* list = bundle->d.sign->cert;
        for (int i = 0; list != nullptr && i < sk_X509_num(list); ++i)
            certs.push_back(upRef(sk_X509_value(list, i)));
    }
    PKCS7_free(bundle);
    clearOpensslErrors();
    return certs;
}

struct VerifyErrors {
    // Depth 0 is the leaf, and each further depth is one step closer to the root.
    std::map<int, std::vector<int>> byDepth; // every error per chain position, in order

    // The first error at depth, 0 when none.
    int first(int depth) const {
        const auto it = byDepth.find(depth);
        return it == byDepth.end() || it->second.empty() ? 0 : it->second.front();
    }
};

// The verify callback. It records each distinct failure per depth into the VerifyErrors attached
// as app data, and returns 1 so OpenSSL keeps building the chain after a failure.
int recordVerifyError(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0) {
        auto* errors = static_cast<VerifyErrors*>(X509_STORE_CTX_get_app_data(ctx));
        const int depth = X509_STORE_CTX_get_error_depth(ctx);
        if (errors != nullptr) {
            std::vector<int>& list = errors->byDepth[depth];
            const int error = X509_STORE_CTX_get_error(ctx);
            if (std::find(list.begin(), list.end(), error) == list.end())
                list.push_back(error);
        }
    }
    return 1; // go on: the chain is wanted even when it does not verify
}

enum class ErrorClass { None, Signature, UntrustedRoot, Chaining, Expired };

// Maps an OpenSSL verify error to the class used for ranking. Any error not listed, such as a
// missing issuer, counts as a chaining problem.
ErrorClass classify(int error) {
    switch (error) {
    case X509_V_OK:
        return ErrorClass::None;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return ErrorClass::Signature;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return ErrorClass::UntrustedRoot;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ErrorClass::Expired;
    default:
        return ErrorClass::Chaining;
    }
}

// The system's trusted roots. The hashed folder is searched on demand, one subject at a time;
// the system keeps it in step with the bundle file. The bundle named by SSL_CERT_FILE is
// searched only when a chain's root was not found otherwise, through its index by subject
// (systemroots.h). SSL_CERT_DIR and SSL_CERT_FILE are honoured as OpenSSL's default locations
// would honour them.
void addSystemRootFolder(X509_STORE* trust) {
    // The environment variable OpenSSL names for the certificate folder overrides the built-in
    // folder. If the lookup cannot be added, the store goes on without it.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(trust, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, dir ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
}

// Adds the bundle's certificates that the chain being built could ask for: by the names of
// the leaf, the untrusted certificates and what the chain holds so far.
bool addBundleRootsFor(X509_STORE* trust, X509* leaf, STACK_OF(X509) * untrusted,
                       X509_STORE_CTX* ctx, std::vector<UniqueX509>& added) {
    // The names searched are those of the leaf, the untrusted certificates and the chain built so
    // far, in that order.
    std::vector<X509*> certs = {leaf};
    for (STACK_OF(X509) * list : {untrusted, X509_STORE_CTX_get0_chain(ctx)})
        for (int i = 0; list != nullptr && i < sk_X509_num(list); ++i)
            certs.push_back(sk_X509_value(list, i));
    return addSystemBundleRoots(trust, certs, added);
}

void addStoreCerts(X509_STORE* trust, const CertStore& store,
                   const std::vector<UniqueX509>& bundleRoots) {
    // Store roots are trusted directly, followed by the system folder and any bundle roots that
    // earlier rounds found.
    for (auto& entry : store.certificates(StoreKind::Root))
        X509_STORE_add_cert(trust, entry.cert.get()); // a duplicate is harmless
    addSystemRootFolder(trust);
    for (const auto& cert : bundleRoots)
        X509_STORE_add_cert(trust, cert.get());
    clearOpensslErrors();
}

// True when the chain built so far ends without a trusted root: its top's issuer was not
// found, or its top is a self-signed certificate that nothing trusts.
bool rootMissing(const VerifyErrors& errors, X509_STORE_CTX* ctx) {
    // Judged by the first error recorded at the depth of the chain's top; an empty chain never
    // counts as missing a root.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
    const int length = built != nullptr ? sk_X509_num(built) : 0;
    if (length == 0)
        return false;
    switch (errors.first(length - 1)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace {

// "2026-12-13 03:09 UTC" for a certificate time ("?" when unreadable).
std::string timeText(const ASN1_TIME* time) {
    struct tm tm {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return "?";
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

// What the user can do about a chain policy status, in this program's terms.
std::string policyAdvice(uint32_t status, X509* cert, const ChainOptions& options) {
    // Advice for the statuses buildCertificateChain ranks; any other status gives an empty string.
    switch (status) {
    case syserr::kCertEUntrustedRoot:
        return "The root certificate is not trusted: add it with VellumkeepCerts /trust FILE.";
    case syserr::kCertEChaining:
        return "An issuing certificate of the chain is missing: add it to the store with "
               "VellumkeepCerts /import FILE.";
    case syserr::kCertEExpired: {
        const ASN1_TIME* from = X509_get0_notBefore(cert);
        const ASN1_TIME* to = X509_get0_notAfter(cert);
        // Uses the checking time, so a check at a past signing time judges the validity dates as
        // of then.
        time_t now = options.atTime != 0 ? options.atTime : std::time(nullptr);
        // Not valid yet when notBefore lies after that time; otherwise the certificate has
        // expired.
        const bool early = X509_cmp_time(from, &now) > 0;
        return std::string("The certificate ") + (early ? "is not valid yet" : "has expired") +
               ": it is valid from " + timeText(from) + " to " + timeText(to) + ".";
    }
    case syserr::kCryptERevoked:
        return "The certificate has been revoked: it can no longer be used to sign; ask your "
               "certificate provider for a new one.";
    case syserr::kCryptERevocationOffline: {
        std::string addresses;
        for (const auto& url : ocspUrls(cert))
            addresses += (addresses.empty() ? "" : ", ") + url;
        for (const auto& url : crlUrls(cert))
            addresses += (addresses.empty() ? "" : ", ") + url;
        return "The certificate's revocation server could not be reached (" + addresses +
               "); sign with /embed-revocation n to sign without revocation data.";
    }
    case kTrustECertSignature:
        return "A certificate of the chain is damaged or was not issued by the certificate "
               "named as its issuer: import the chain again from your certificate provider.";
    case syserr::kCryptENoRevocationCheck:
        return "The certificate names no revocation server; sign with /embed-revocation n.";
    default:
        return {};
    }
}

} // namespace

// The trust store is built fresh for each call, and its certificates come only from the store and
// the system. A missing root or issuer triggers a new verification with more certificates. The
// chain's elements, their revocation state and the ranked problems all go into result.
ChainResult buildCertificateChain(X509* leaf, const CertStore& store, const ChainOptions& options) {
    ChainResult result;
    UniqueX509Store trust(X509_STORE_new());
    VK_CHECK_OPENSSL(trust != nullptr, "X509_STORE_new");
    // The trusted store starts with the store's roots and the system folder. Bundle roots are
    // added only when a verification round needs them.
    addStoreCerts(trust.get(), store, {});
    std::vector<UniqueX509> bundleRoots; // taken from the SSL_CERT_FILE bundle

    UniqueX509Stack untrusted(sk_X509_new_null());
    VK_CHECK_OPENSSL(untrusted != nullptr, "sk_X509_new_null");
    // My and CA certificates are offered as untrusted intermediates. When the push succeeds, the
    // stack takes ownership of the certificate from the entry.
    for (const StoreKind kind : {StoreKind::My, StoreKind::CA})
        for (auto& entry : store.certificates(kind))
            if (sk_X509_push(untrusted.get(), entry.cert.get()) > 0)
                (void)entry.cert.release();
    // Extra issuers stay owned by the caller; the stack takes its own reference to each one.
    for (X509* extra : options.extraIssuers)
        if (extra && sk_X509_push(untrusted.get(), extra) > 0)
            X509_up_ref(extra);

    // Verify; when the chain stops at a certificate whose issuer is nowhere in the store,
    // fetch that issuer from the certificate's "CA issuers" address and try again.
    UniqueX509StoreCtx ctx;
    VerifyErrors errors;
    std::vector<std::string> fetched;
    // Each round verifies with a fresh context over the grown stores. A round that only added
    // bundle roots is not counted, and fetching stops once round reaches kMaxIssuerFetches, so at
    // most 4 rounds download issuers.
    for (int round = 0;; ++round) {
        ctx.reset(X509_STORE_CTX_new());
        VK_CHECK_OPENSSL(ctx != nullptr, "X509_STORE_CTX_new");
        VK_CHECK_OPENSSL(X509_STORE_CTX_init(ctx.get(), trust.get(), leaf, untrusted.get()) == 1,
                         "X509_STORE_CTX_init");
        // A non-zero checking time, such as a signing time, fixes the date that validity is judged
        // at.
        if (options.atTime != 0)
            X509_STORE_CTX_set_time(ctx.get(), 0, options.atTime);
        // errors is reset in each round and must outlive X509_verify_cert, because the callback
        // writes into it.
        errors = VerifyErrors();
        X509_STORE_CTX_set_app_data(ctx.get(), &errors);
        X509_STORE_CTX_set_verify_cb(ctx.get(), recordVerifyError);
        // The result is ignored: errors holds every failure, and the chain built so far is used
        // either way.
        X509_verify_cert(ctx.get());
        clearOpensslErrors();
        if (rootMissing(errors, ctx.get()) &&
            addBundleRootsFor(trust.get(), leaf, untrusted.get(), ctx.get(), bundleRoots)) {
            --round; // the bundle is not a fetch
            continue;
        }
        // Downloads happen only when allowed, within the round limit, and only while the top's
        // issuer is missing.
        if (!options.fetchMissingIssuers || round >= kMaxIssuerFetches)
            break;
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
        const int length = built != nullptr ? sk_X509_num(built) : 0;
        if (length == 0)
            break;
        X509* top = sk_X509_value(built, length - 1);
        const int topError = errors.first(length - 1);
        if (topError != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
            topError != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
            break;
        bool added = false;
        // Each address is fetched at most once over all rounds, and a failed download is skipped
        // without a message. The loop ends when a round adds no certificate.
        for (const auto& url : caIssuerUrls(top)) {
            if (!isHttpUrl(url) || std::find(fetched.begin(), fetched.end(), url) != fetched.end())
                continue;
            fetched.push_back(url);
            std::vector<uint8_t> body;
            std::string error;
            if (!httpGet(url, options, HttpClient::kMaxCertificateAnswer, body, error))
                continue;
            for (auto& cert : readIssuerCertificates(body))
                if (sk_X509_push(untrusted.get(), cert.get()) > 0) {
                    (void)cert.release();
                    added = true;
                }
        }
        if (!added)
            break;
    }

    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int count = chain != nullptr ? sk_X509_num(chain) : 0;
    // Elements follow the chain order: index 0 is the leaf, up to the top that verification
    // reached.
    for (int i = 0; i < count; ++i) {
        ChainElement element;
        element.cert = upRef(sk_X509_value(chain, i));
        element.der = certificateDer(element.cert.get());
        if (auto it = errors.byDepth.find(i); it != errors.byDepth.end()) {
            element.verifyErrors = it->second;
            element.verifyError = errors.first(i);
        }
        result.elements.push_back(std::move(element));
    }
    // If the context built no chain, the leaf alone is reported with an unspecified error, so
    // elements is not empty below.
    if (result.elements.empty()) {
        ChainElement element;
        element.cert = upRef(leaf);
        element.der = certificateDer(leaf);
        element.verifyError = X509_V_ERR_UNSPECIFIED;
        element.verifyErrors = {X509_V_ERR_UNSPECIFIED};
        result.elements.push_back(std::move(element));
    }
    const size_t n = result.elements.size();
    X509* top = result.elements.back().cert.get();
    const bool topSelfSigned = isSelfSigned(top);
    // Only the top element is tested for self-signing; the others keep their default flag.
    result.elements.back().selfSigned = topSelfSigned;

    if (options.checkRevocation) {
        // OCSP responses are checked against the trust store and the top of this chain,
        // so a response from the issuer's responder is recognised even when the chain is
        // not trusted or incomplete (the policy status reports that separately).
        UniqueX509Store responderTrust(X509_STORE_new());
        VK_CHECK_OPENSSL(responderTrust != nullptr, "X509_STORE_new");
        addStoreCerts(responderTrust.get(), store, bundleRoots);
        X509_STORE_add_cert(responderTrust.get(), top);
        // Partial chains let a responder's certificate verify against the chain's top even when
        // that top is not a root.
        X509_STORE_set_flags(responderTrust.get(), X509_V_FLAG_PARTIAL_CHAIN);
        clearOpensslErrors();
        UniqueX509Stack chainCerts(sk_X509_new_null());
        VK_CHECK_OPENSSL(chainCerts != nullptr, "sk_X509_new_null");
        for (auto& element : result.elements)
            if (sk_X509_push(chainCerts.get(), element.cert.get()) > 0)
                X509_up_ref(element.cert.get());
        for (size_t i = 0; i < n; ++i) {
            if (i + 1 == n && topSelfSigned)
                continue; // a self-signed root is not checked
            // The issuer of element i is element i + 1. A top that is not self-signed has no
            // issuer here, so checkRevocation reports it as offline when it names an address and
            // as having no source otherwise.
            X509* issuer = i + 1 < n ? result.elements[i + 1].cert.get() : nullptr;
            checkRevocation(result.elements[i], issuer, responderTrust.get(), chainCerts.get(),
                            options);
        }
    }

    // Every kind of problem of the whole chain, most important first; the first is the
    // policy status. All errors of an element count: a self-signed certificate that has
    // also expired is both untrusted and expired.
    struct Found {
        uint32_t status;
        size_t index;
        std::string detail;
    };
    std::vector<Found> found;
    // Adds at most one problem per class: for the first element, leaf upward, that has an error of
    // that class.
    auto firstWith = [&](ErrorClass wanted, uint32_t status) {
        for (size_t i = 0; i < n; ++i)
            for (const int error : result.elements[i].verifyErrors)
                if (classify(error) == wanted) {
                    found.push_back({status, i, X509_verify_cert_error_string(error)});
                    return;
                }
    };
    auto firstOutcome = [&](RevocationOutcome wanted, uint32_t status) {
        for (size_t i = 0; i < n; ++i)
            if (result.elements[i].revocation.outcome == wanted) {
                found.push_back({status, i, result.elements[i].revocation.message});
                return;
            }
    };
    // The order of these calls sets the ranking: signature failures first and a missing revocation
    // source last. The first problem found becomes the policy status.
    firstWith(ErrorClass::Signature, kTrustECertSignature);
    firstWith(ErrorClass::UntrustedRoot, syserr::kCertEUntrustedRoot);
    firstWith(ErrorClass::Chaining, syserr::kCertEChaining);
    firstWith(ErrorClass::Expired, syserr::kCertEExpired);
    firstOutcome(RevocationOutcome::Revoked, syserr::kCryptERevoked);
    firstOutcome(RevocationOutcome::Offline, syserr::kCryptERevocationOffline);
    firstOutcome(RevocationOutcome::NoSource, syserr::kCryptENoRevocationCheck);
    for (const Found& problem : found) {
        std::string text = systemMessage(problem.status);
        // A status for which systemMessage gives no text falls back to this sentence.
        if (text.empty())
            text = "The certificate's signature does not verify.";
        X509* cert = result.elements[problem.index].cert.get();
        ChainProblem entry;
        entry.status = problem.status;
        entry.index = problem.index;
        entry.message = text + " Certificate: " + subjectText(cert);
        if (!problem.detail.empty())
            entry.message += " (" + problem.detail + ")";
        entry.advice = policyAdvice(problem.status, cert, options);
        result.problems.push_back(std::move(entry));
    }
    // With no problems, the policy fields keep the values ChainResult starts with.
    if (!result.problems.empty()) {
        result.policyStatus = result.problems.front().status;
        result.policyMessage = result.problems.front().message;
        result.policyAdvice = result.problems.front().advice;
    }
    return result;
}

namespace {

// Seconds since 1970 of a certificate or revocation time; 0 when it is absent or unreadable.
time_t asn1Seconds(const ASN1_TIME* time) {
    struct tm tm {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return 0;
    // ASN1_TIME_to_tm gives UTC fields, so timegm converts them without a local time zone.
    return timegm(&tm);
}

// When one piece of evidence lapses (0: never, or it cannot be read, so it is not reused
// on a guess: the chain check that took it decided it was current).
time_t evidenceLapse(const RevocationInfo& info) {
    // Parses the stored DER evidence again, as a CRL or an OCSP response depending on its kind.
    // Evidence of any other kind never lapses here.
    const unsigned char* p = info.data.data();
    const long size = static_cast<long>(info.data.size());
    if (info.kind == EvidenceKind::Crl) {
        UniqueX509Crl crl(d2i_X509_CRL(nullptr, &p, size));
        if (!crl) {
            clearOpensslErrors();
            return 0;
        }
        // A CRL without nextUpdate gives 0, the same as evidence that never lapses.
        return asn1Seconds(X509_CRL_get0_nextUpdate(crl.get()));
    }
    if (info.kind != EvidenceKind::Ocsp)
        return 0;
    UniqueOcspResponse response(d2i_OCSP_RESPONSE(nullptr, &p, size));
    UniqueOcspBasicResp basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
    if (!basic) {
        clearOpensslErrors();
        return 0;
    }
    time_t earliest = 0;
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revokedAt = nullptr;
        (void)OCSP_single_get0_status(OCSP_resp_get0(basic.get(), i), &reason, &revokedAt,
                                      &thisUpdate, &nextUpdate);
        time_t lapse = asn1Seconds(nextUpdate);
        // Without nextUpdate, an OCSP answer lapses one day after thisUpdate, the same limit
        // askOcsp applied when it accepted the answer.
        if (nextUpdate == nullptr && thisUpdate != nullptr)
            lapse = asn1Seconds(thisUpdate) + kMaxAgeWithoutNextUpdate;
        // Keeps the earliest lapse among the single responses in the answer; a lapse of 0 is
        // ignored.
        if (lapse != 0 && (earliest == 0 || lapse < earliest))
            earliest = lapse;
    }
    return earliest;
}

} // namespace

// Returns the earliest of each element's evidence lapse and certificate notAfter, or 0 when none
// is known. Example: an OCSP nextUpdate 7 days away and certificates ending in 30 and 300 days
// give the time 7 days away.
time_t chainEvidenceLapse(const std::vector<ChainElement>& elements) {
    time_t earliest = 0;
    const auto take = [&earliest](time_t lapse) {
        if (lapse != 0 && (earliest == 0 || lapse < earliest))
            earliest = lapse;
    };
    for (const ChainElement& element : elements) {
        take(evidenceLapse(element.revocation));
        if (element.cert)
            take(asn1Seconds(X509_get0_notAfter(element.cert.get())));
    }
    return earliest;
}

} // namespace platform
