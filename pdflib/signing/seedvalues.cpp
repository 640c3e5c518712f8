/*
 * Applies the seed value dictionary (/SV) of the signature field being signed. Constraints the
 * program can meet adjust the Signature settings and the appearance's reason, and a required
 * constraint it cannot meet raises Ex naming the field. The checks run in a fixed order
 * (/SubFilter, /DigestMethod, /Reasons, /TimeStamp, /AddRevInfo, /MDP, then /Cert), so the first
 * one that fails gives the message. The /Ff bits of the seed dictionary and of its /Cert
 * dictionary decide which constraints are required. The helpers read arrays with references
 * followed and compare certificates, key usages and policy OIDs with the signing certificate.
 */
#include "pdflib/signing/seedvalues.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "base/ex.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/document/formfields.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// /Ff bits of a seed value dictionary: the constraints that are required.
constexpr int kRequireSubFilter = 2;
constexpr int kRequireReasons = 8;
constexpr int kRequireAddRevInfo = 32;
constexpr int kRequireDigestMethod = 64;
// /Ff bits of its /Cert dictionary.
constexpr int kRequireSubject = 1;
constexpr int kRequireIssuer = 2;
constexpr int kRequireOid = 4;
constexpr int kRequireKeyUsage = 32;

// /Ff is read as a real and truncated; when it is absent or not a number the result is 0, so
// nothing is required.
int flagsOf(PdfObjects& objects, const Tok* dict) {
    const Tok* ff = objects.resolvedEntry(dict, "/Ff");
    return ff && ff->is(TokType::Number) ? static_cast<int>(ff->getReal()) : 0;
}

// The elements of array `key` of dict, references followed.
std::vector<const Tok*> arrayItems(PdfObjects& objects, const Tok* dict, std::string_view key) {
    // A missing or non-array entry gives an empty list; items that resolve to null are dropped,
    // and items of other types are kept for the callers to filter.
    std::vector<const Tok*> items;
    const Tok* array = objects.resolvedEntry(dict, key);
    if (!array || !array->is(TokType::Array))
        return items;
    for (int i = 0; i < array->itemCount(); ++i) {
        const Tok* item = array->getItem(i);
        if (item && item->is(TokType::Reference))
            item = objects.getValue(item->intValue);
        if (item)
            items.push_back(item);
    }
    return items;
}

// Joins the items' source text with spaces, such as "/SHA384 /SHA512", for refusals.
std::string namesText(const std::vector<const Tok*>& items) {
    std::string text;
    for (const Tok* item : items)
        text += (text.empty() ? "" : " ") + item->toText();
    return text;
}

// Null or a non-string gives an empty string, which never equals a non-empty DER.
std::string stringBytes(const Tok* string) {
    return string && string->is(TokType::String) ? pdfStringToBytes(string->text()) : std::string();
}

// Compares each listed string's decoded bytes with the DER byte for byte, without parsing either.
bool derListed(const std::vector<const Tok*>& listed, std::span<const uint8_t> der) {
    const std::string bytes(der.begin(), der.end());
    for (const Tok* item : listed)
        if (stringBytes(item) == bytes)
            return true;
    return false;
}

// The certificate's key usage as a seed value's /KeyUsage strings write it: one character
// per usage, digitalSignature first and decipherOnly ninth, '1' when granted. A
// certificate without the extension grants every usage.
std::string keyUsageBits(X509* certificate) {
    const uint32_t usage = X509_get_key_usage(certificate);
    static constexpr uint32_t kBits[9] = {
        KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
        KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
        KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    // Example: a certificate granting only digitalSignature and nonRepudiation gives "110000000".
    std::string bits;
    for (const uint32_t bit : kBits)
        bits += (usage & bit) ? '1' : '0';
    return bits;
}

// '1' asks for a usage, '0' forbids it, anything else leaves it open.
bool keyUsageFits(const std::string& pattern, const std::string& bits) {
    // Only up to the shorter length is compared, so a pattern "1" asks only for digitalSignature.
    // Example: "1X0" fits "110000000", and "01" does not.
    for (size_t i = 0; i < pattern.size() && i < bits.size(); ++i)
        if ((pattern[i] == '1' && bits[i] != '1') || (pattern[i] == '0' && bits[i] != '0'))
            return false;
    return true;
}

// The policy identifiers of the certificate's certificate policies extension (dotted).
std::vector<std::string> policyOids(X509* certificate) {
    // X509_get_ext_d2i gives null when the extension is absent, which leaves the list empty;
    // OBJ_obj2txt with no_name 1 writes the dotted form that the /OID strings are compared with.
    std::vector<std::string> oids;
    const std::unique_ptr<CERTIFICATEPOLICIES, decltype(&CERTIFICATEPOLICIES_free)> policies(
        static_cast<CERTIFICATEPOLICIES*>(
            X509_get_ext_d2i(certificate, NID_certificate_policies, nullptr, nullptr)),
        &CERTIFICATEPOLICIES_free);
    for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        char text[128];
        if (info && OBJ_obj2txt(text, sizeof text, info->policyid, 1) > 0)
            oids.emplace_back(text);
    }
    return oids;
}

} // namespace

void applySeedValues(PdfMem& document, const FormField& field, Signature& signer,
                     SignatureAppearance& appearance, const Certificate* certificate) {
    PdfObjects& objects = *document.objects;
    // Without an /SV dictionary there is nothing to apply.
    const Tok* seed = objects.resolvedEntry(field.node.dict, "/SV");
    if (!isDict(seed))
        return;
    const std::string name = "'" + field.node.name + "'";
    const int required = flagsOf(objects, seed);

    // The signature's format: the user's PAdES choice when listed, else the first listed
    // format this program makes.
    if (const auto listed = arrayItems(objects, seed, "/SubFilter"); !listed.empty()) {
        // With a CAdES signer and CAdES listed, keep is true and nothing changes. With a CMS
        // signer, keep stays false, so subFilter becomes the first supported format listed, which
        // may be CAdES. When no listed format is supported, a required /SubFilter raises Ex and an
        // optional one leaves the signer as it is.
        bool keep = false;
        std::string first;
        for (const Tok* item : listed) {
            const std::string text = item->is(TokType::Name) ? std::string(item->text()) : "";
            keep = keep || (signer.isCades() && text == kSubFilterCades);
            if (first.empty() && (text == kSubFilterCms || text == kSubFilterCades))
                first = text;
        }
        if (!keep && !first.empty())
            signer.subFilter = first;
        else if (!keep && (required & kRequireSubFilter))
            VK_THROWF("seed value /SubFilter of field %s requires %s, which this program does "
                      "not make",
                      name.c_str(), namesText(listed).c_str());
    }
    if (const auto listed = arrayItems(objects, seed, "/DigestMethod"); !listed.empty()) {
        std::string chosen;
        // The first listed name this signer can use wins, and other names such as /SHA512 are
        // skipped. When none is usable, a required list raises Ex and an optional one keeps the
        // signer's digest.
        for (const Tok* item : listed) {
            if (!chosen.empty() || !item->is(TokType::Name))
                continue;
            // A CAdES signature digests with SHA-256 only.
            if (item->equals(TokType::Name, "/SHA256"))
                chosen = kOidSha256;
            else if (item->equals(TokType::Name, "/SHA1") && !signer.isCades())
                chosen = kOidSha1;
        }
        if (!chosen.empty())
            signer.digestAlgorithm = chosen;
        else if (required & kRequireDigestMethod)
            VK_THROWF("seed value /DigestMethod of field %s requires %s, which this program "
                      "does not use for this signature",
                      name.c_str(), namesText(listed).c_str());
    }
    if (const auto listed = arrayItems(objects, seed, "/Reasons"); !listed.empty()) {
        std::vector<std::u16string> reasons;
        for (const Tok* item : listed)
            if (item->is(TokType::String))
                reasons.push_back(pdfStringToText(item->text()));
        // A list holding one empty string asks for no reason at all.
        const bool noReason = reasons.size() == 1 && reasons.front().empty();
        bool listedReason = false;
        std::string shown;
        for (const auto& reason : reasons) {
            listedReason = listedReason || reason == appearance.reason;
            shown += (shown.empty() ? "'" : ", '") + platform::utf16ToUtf8(reason) + "'";
        }
        // When required, a no-reason list forbids any /reason, and any other list needs the given
        // reason to equal one entry exactly. When not required, an empty reason takes the first
        // listed entry, which for a no-reason list is empty and changes nothing.
        if (required & kRequireReasons) {
            if (noReason && !appearance.reason.empty())
                VK_THROWF("seed value /Reasons of field %s requires a signature without a "
                          "reason: leave out /reason",
                          name.c_str());
            if (!noReason && !listedReason)
                VK_THROWF("seed value /Reasons of field %s requires one of these reasons "
                          "(/reason): %s",
                          name.c_str(), shown.c_str());
        } else if (appearance.reason.empty() && !reasons.empty()) {
            appearance.reason = reasons.front();
        }
    }
    if (const Tok* timestamp = objects.resolvedEntry(seed, "/TimeStamp"); isDict(timestamp)) {
        // The seed's /URL is used only when no timestamp server was given, and it then turns the
        // timestamp on. Bit 1 of the /TimeStamp /Ff requires a server from either source.
        const std::string url = textStringUtf8(objects.resolvedEntry(timestamp, "/URL"));
        if (signer.timestampServers.empty() && !url.empty()) {
            signer.timestampServers = url;
            signer.timestampWanted = true;
        }
        if ((flagsOf(objects, timestamp) & 1) && signer.timestampServers.empty())
            VK_THROWF("seed value /TimeStamp of field %s requires a timestamp: give "
                      "/timestamp-url",
                      name.c_str());
    }
    // /AddRevInfo counts as true when the Boolean token has a nonzero intValue or the text "true".
    // It refuses only when it is true, required by /Ff bit 32, and embedding is turned off.
    if (const Tok* revocation = objects.resolvedEntry(seed, "/AddRevInfo");
        revocation && revocation->is(TokType::Boolean) &&
        (revocation->intValue != 0 || revocation->text() == "true") &&
        (required & kRequireAddRevInfo) && !signer.embedRevocation)
        VK_THROWF("seed value /AddRevInfo of field %s requires the revocation data in the "
                  "signature: leave out /embed-revocation n",
                  name.c_str());
    if (const Tok* mdp = objects.resolvedEntry(seed, "/MDP"); isDict(mdp)) {
        const Tok* p = objects.resolvedEntry(mdp, "/P");
        // A missing or non-numeric /P gives -1 and no constraint. 0 forbids certifying, and 1 to 3
        // require a certifying signature with exactly that permission; other values are not
        // checked.
        const int permission = p && p->is(TokType::Number) ? static_cast<int>(p->getReal()) : -1;
        if (permission == 0 && signer.certify)
            VK_THROWF("seed value /MDP of field %s forbids a certifying signature: leave out "
                      "/certified-permission",
                      name.c_str());
        if (permission >= 1 && permission <= 3 &&
            (!signer.certify || signer.certifyPermission != permission))
            VK_THROWF("seed value /MDP of field %s requires a certifying signature with "
                      "permission %d: give /certified-permission %d",
                      name.c_str(), permission, permission);
    }
    // The /Cert checks are skipped when certificate is null. Each one applies only when its /Ff
    // bit is set and its list is non-empty.
    if (const Tok* cert = objects.resolvedEntry(seed, "/Cert"); isDict(cert) && certificate) {
        const int certRequired = flagsOf(objects, cert);
        const auto subjects = arrayItems(objects, cert, "/Subject");
        // /Subject entries are compared byte for byte with the DER of the selected certificate.
        if ((certRequired & kRequireSubject) && !subjects.empty() &&
            !derListed(subjects, certificate->selectedDer()))
            VK_THROWF("seed value /Cert /Subject of field %s requires another signing "
                      "certificate",
                      name.c_str());
        const auto issuers = arrayItems(objects, cert, "/Issuer");
        if ((certRequired & kRequireIssuer) && !issuers.empty()) {
            const auto chain = certificate->chainDer();
            bool issued = false;
            // Starts at 1, skipping the signing certificate, so only certificates above it in the
            // chain can match /Issuer.
            for (size_t i = 1; i < chain.size(); ++i)
                issued = issued || derListed(issuers, chain[i]);
            if (!issued)
                VK_THROWF("seed value /Cert /Issuer of field %s requires a certificate issued "
                          "by another authority",
                          name.c_str());
        }
        const auto usages = arrayItems(objects, cert, "/KeyUsage");
        if ((certRequired & kRequireKeyUsage) && !usages.empty() && certificate->selected()) {
            const std::string bits = keyUsageBits(certificate->selected());
            bool fits = false;
            // Any one listed pattern that fits is enough; non-string entries never fit.
            for (const Tok* usage : usages)
                fits = fits || (usage->is(TokType::String) &&
                                keyUsageFits(pdfStringToBytes(usage->text()), bits));
            if (!fits)
                VK_THROWF("seed value /Cert /KeyUsage of field %s requires a certificate with "
                          "other key usages (this one has %s)",
                          name.c_str(), bits.c_str());
        }
        const auto oids = arrayItems(objects, cert, "/OID");
        if ((certRequired & kRequireOid) && !oids.empty() && certificate->selected()) {
            const std::vector<std::string> held = policyOids(certificate->selected());
            bool fits = false;
            // Any listed OID equal to any policy the certificate holds is enough; a certificate
            // without the policies extension fails a required /OID.
            for (const Tok* oid : oids)
                for (const std::string& policy : held)
                    fits = fits ||
                           (oid->is(TokType::String) && pdfStringToBytes(oid->text()) == policy);
            if (!fits)
                VK_THROWF("seed value /Cert /OID of field %s requires a certificate issued under "
                          "another policy",
                          name.c_str());
        }
    }
}

} // namespace pdflib
