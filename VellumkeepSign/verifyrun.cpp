/*
 * Checks the signatures of a PDF file and renders the result for the console. runVerify reads the
 * options, opens the file with the document password, builds a certificate store when it can, and
 * passes the parsed document and the bytes of the whole file to pdflib::verifyDocument. It then
 * turns the VerifyReport into either verifyReportText or verifyReportJson. The helpers in the
 * anonymous namespace format single pieces of a report: printable and quoted guard text from the
 * file in the words report, while escapeJson, js, jsOrNull and jb build JSON values. The exit code
 * follows from how many signatures are valid, or is kCannotRead when the file cannot be opened or
 * the check throws.
 */
#include "VellumkeepSign/verifyrun.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "base/ex.h"
#include "pdflib/crypto/certificatestore.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/pdf.h"
#include "pdflib/verify/signatureverify.h"
#include "platform/text.h"

namespace vksign {

namespace {

using pdflib::LaterRevision;
using pdflib::SignatureReport;
using pdflib::VerifyReport;

// Exit code for a file that cannot be opened or whose check throws; option errors give 1, as does
// a report with an invalid signature or with none.
constexpr int kCannotRead = 2;

// Text from the file (names, subjects) with its control characters shown as "?", so that it
// cannot pass for lines of the report.
std::string printable(std::string text) {
    // Bytes 0x80 and above are kept, so UTF-8 names come through unchanged; only ASCII control
    // bytes and DEL are replaced. For example "A\nB" becomes "A?B".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// Quote marks inside the text are left as they are; the outer quotes only show where the text
// begins and ends in a report line.
std::string quoted(const std::string& text) {
    return "\"" + printable(text) + "\"";
}

// Only the first problem is reported, in the order byte range, digest, signature, so a range
// problem hides any digest or signature problem. With no problem, the wording depends on whether
// later revisions follow the signed one.
std::string integrityLine(const SignatureReport& s) {
    if (!s.rangeProblem.empty())
        return "NOT intact: " + s.rangeProblem;
    if (!s.digestProblem.empty())
        return "NOT intact: " + s.digestProblem;
    if (!s.signatureProblem.empty())
        return "NOT intact: " + s.signatureProblem;
    return s.later.empty() ? "intact (the byte ranges cover the whole file but the signature; the "
                             "digest matches; the signature verifies)"
                           : "intact (the byte ranges cover the file up to the end of the signed "
                             "revision but the signature; the digest matches; the signature "
                             "verifies)";
}

// Called only for a nonzero certification level; any value other than 1 or 2, not only 3, gets the
// third wording.
const char* certificationText(int permission) {
    switch (permission) {
    case 1:
        return "no changes allowed (1)";
    case 2:
        return "form filling and signing allowed (2)";
    default:
        return "form filling, signing and annotations allowed (3)";
    }
}

// One change of a later revision. For example, objNum 7, kind "K", detail "D" and allowed false
// give: object 7: K "D" (NOT allowed). An empty detail is left out.
std::string changeLine(const pdflib::RevisionChange& change) {
    std::string line = "object " + std::to_string(change.objNum) + ": " + change.kind;
    if (!change.detail.empty())
        line += " " + quoted(change.detail);
    return line + (change.allowed ? " (allowed)" : " (NOT allowed)");
}

// Three cases. Unreadable byte ranges make the coverage unknown, and later revisions are not
// listed then. No later revisions means the signature covers the whole document. Otherwise each
// later revision is listed by byte span with its verdict, a read problem if any, and its object
// changes, indented two and four spaces past indent. Two revisions give "After signing: 2 later
// revisions".
std::string afterSigning(const SignatureReport& s, const std::string& indent) {
    if (!s.rangeProblem.empty())
        return indent + "After signing: not known (the byte ranges cannot be read)\n";
    if (s.later.empty())
        return indent + "After signing: covers the whole document\n";
    std::string text = indent + "After signing: " + std::to_string(s.later.size()) +
                       (s.later.size() == 1 ? " later revision" : " later revisions") + "\n";
    for (const LaterRevision& revision : s.later) {
        text += indent + "  bytes " + std::to_string(revision.start) + " to " +
                std::to_string(revision.end) + ": " +
                (revision.allowed() ? "allowed" : "NOT allowed") + "\n";
        if (!revision.readable)
            text += indent + "    the revision cannot be read: " + revision.problem + "\n";
        for (const auto& change : revision.comparison.changes)
            text += indent + "    " + changeLine(change) + "\n";
    }
    return text;
}

std::string escapeJson(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char code[8];
                // Only reached for bytes 0 to 0x1F, so the escape takes six characters plus the
                // terminator and fits the eight-byte buffer.
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                out += code;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string js(const std::string& text) {
    return "\"" + escapeJson(text) + "\"";
}

// An empty string becomes JSON null, so absent and empty values look the same in the output.
std::string jsOrNull(const std::string& text) {
    return text.empty() ? "null" : js(text);
}

const char* jb(bool value) {
    return value ? "true" : "false";
}

} // namespace

// One block per signature in the report's order, numbered from 1, then a total line. Names taken
// from the file go through printable(). A report with no signatures gives "The file holds no
// signature." and "0 of 0 signatures valid".
std::string verifyReportText(const VerifyReport& report) {
    std::string text;
    const size_t count = report.signatures.size();
    for (size_t i = 0; i < count; ++i) {
        const SignatureReport& s = report.signatures[i];
        text += std::string(s.documentTimestamp ? "Document timestamp " : "Signature ") +
                std::to_string(i + 1) + " of " + std::to_string(count) + ": field " +
                quoted(s.field) + "\n";
        text += "  Type: " + (s.subFilter.empty() ? std::string("(none)") : s.subFilter);
        if (!s.padesLevel.empty())
            text += ", PAdES " + s.padesLevel;
        if (s.certification != 0)
            text += ", certification: " + std::string(certificationText(s.certification));
        text += "\n";
        text += "  Signer: " + (s.signer.empty() ? std::string("(unknown)") : printable(s.signer)) +
                "\n";
        // A document timestamp has no separate signing time, so the line is skipped for it; for a
        // signature the timestamp's time follows in parentheses when there is one.
        if (!s.documentTimestamp)
            text += "  Signing time: " +
                    (s.signingTime.empty() ? std::string("(not given)") : s.signingTime) +
                    (s.timestampTime.empty() ? "" : " (timestamp: " + s.timestampTime + ")") + "\n";
        text += "  Integrity: " + integrityLine(s) + "\n";
        // There are three trust outcomes. A trusted signature shows its root when known. A reason
        // starting with "not checked" is shown as it stands. Otherwise the line reads NOT trusted,
        // with the reason and any advice after a dash.
        if (s.trusted)
            text += "  Trust: trusted" +
                    (s.root.empty() ? "" : " (root " + printable(s.root) + ")") + "\n";
        else if (s.trustProblem.starts_with("not checked"))
            text += "  Trust: " + s.trustProblem + "\n";
        else
            text += "  Trust: NOT trusted: " + printable(s.trustProblem) +
                    (s.trustAdvice.empty() ? "" : " - " + s.trustAdvice) + "\n";
        // The status name comes first, then the revocation time and the source of the answer when
        // they are known.
        text += std::string("  Revocation: ") + pdflib::revocationStatusName(s.revocation);
        if (!s.revocationTime.empty())
            text += " on " + s.revocationTime;
        if (!s.revocationSource.empty())
            text += " (" + s.revocationSource + ")";
        text += "\n";
        // With a timestamp, an empty timestampProblem means it verified and the authority and time
        // are shown; otherwise the problem is shown instead.
        if (s.hasTimestamp)
            text += "  Timestamp: " +
                    (s.timestampProblem.empty()
                         ? "verified, from " +
                               (s.timestampAuthority.empty() ? std::string("(unknown authority)")
                                                             : printable(s.timestampAuthority)) +
                               ", at " + s.timestampTime + ", imprint matches"
                         : "NOT valid: " + s.timestampProblem) +
                    "\n";
        else
            text += "  Timestamp: none\n";
        text += afterSigning(s, "  ");
        text += std::string("  Verdict: ") + (s.valid() ? "valid" : "NOT valid") + "\n";
    }
    if (count == 0)
        text += "The file holds no signature.\n";
    // count covers every entry of signatures, document timestamps included; exactly one entry uses
    // the singular.
    text += std::to_string(report.validCount()) + " of " + std::to_string(count) +
            (count == 1 ? " signature valid\n" : " signatures valid\n");
    return text;
}

// Every text value passes through js or jsOrNull, which escape it. The top-level object holds the
// file name, one object per signature with the same facts as the words report, then the number
// valid and the total.
std::string verifyReportJson(const std::string& file, const VerifyReport& report) {
    std::string out = "{\n  \"file\": " + js(file) + ",\n  \"signatures\": [";
    const size_t count = report.signatures.size();
    for (size_t i = 0; i < count; ++i) {
        const SignatureReport& s = report.signatures[i];
        // The first entry opens on a new line and each later one after a comma, so no trailing
        // comma appears.
        out += i ? ",\n    {" : "\n    {";
        out += "\"field\": " + js(s.field);
        out += ", \"kind\": " + js(s.documentTimestamp ? "document timestamp" : "signature");
        out += ", \"subFilter\": " + jsOrNull(s.subFilter);
        out += ", \"padesLevel\": " + jsOrNull(s.padesLevel);
        // Zero, meaning no certification, is written as null.
        out += ", \"certification\": " +
               (s.certification ? std::to_string(s.certification) : std::string("null"));
        out += ", \"signer\": " + jsOrNull(s.signer);
        out += ", \"signingTime\": " + jsOrNull(s.signingTime);
        // The byte range numbers are joined by ", "; for example {0, 840, 960, 500} gives [0, 840,
        // 960, 500].
        out += ", \"byteRange\": [";
        for (size_t k = 0; k < s.byteRange.size(); ++k)
            out += (k ? ", " : "") + std::to_string(s.byteRange[k]);
        out += "]";
        // Each of the three problems checked by integrityLine is its own member here, null when
        // there is none.
        out += ", \"integrity\": {\"intact\": " + std::string(jb(s.intact())) +
               ", \"byteRange\": " + jsOrNull(s.rangeProblem) +
               ", \"digest\": " + jsOrNull(s.digestProblem) +
               ", \"signature\": " + jsOrNull(s.signatureProblem) + "}";
        out += ", \"trust\": {\"trusted\": " + std::string(jb(s.trusted)) +
               ", \"root\": " + jsOrNull(s.root) + ", \"reason\": " + jsOrNull(s.trustProblem) +
               ", \"advice\": " + jsOrNull(s.trustAdvice) + "}";
        out += ", \"revocation\": {\"status\": " + js(pdflib::revocationStatusName(s.revocation)) +
               ", \"revokedAt\": " + jsOrNull(s.revocationTime) +
               ", \"source\": " + jsOrNull(s.revocationSource) + "}";
        if (s.hasTimestamp)
            out += ", \"timestamp\": {\"valid\": " + std::string(jb(s.timestampProblem.empty())) +
                   ", \"authority\": " + jsOrNull(s.timestampAuthority) +
                   ", \"time\": " + jsOrNull(s.timestampTime) +
                   ", \"problem\": " + jsOrNull(s.timestampProblem) + "}";
        else
            out += ", \"timestamp\": null";
        // True only when the byte ranges could be read and no revision follows the signed one,
        // matching "covers the whole document" in the words report.
        out += ", \"coversWholeDocument\": " +
               std::string(jb(s.rangeProblem.empty() && s.later.empty()));
        out += ", \"laterRevisions\": [";
        for (size_t k = 0; k < s.later.size(); ++k) {
            const LaterRevision& revision = s.later[k];
            out += k ? ", " : "";
            out += "{\"start\": " + std::to_string(revision.start) +
                   ", \"end\": " + std::to_string(revision.end) +
                   ", \"allowed\": " + jb(revision.allowed()) +
                   ", \"problem\": " + jsOrNull(revision.problem) + ", \"changes\": [";
            for (size_t c = 0; c < revision.comparison.changes.size(); ++c) {
                const auto& change = revision.comparison.changes[c];
                out += c ? ", " : "";
                out += "{\"object\": " + std::to_string(change.objNum) +
                       ", \"kind\": " + js(change.kind) +
                       ", \"detail\": " + jsOrNull(change.detail) +
                       ", \"allowed\": " + jb(change.allowed) + "}";
            }
            out += "]}";
        }
        out += "]";
        out += ", \"valid\": " + std::string(jb(s.valid())) + "}";
    }
    // With no signatures the array closes right after its bracket, giving "signatures": [],.
    out += count ? "\n  ],\n" : "],\n";
    out += "  \"valid\": " + std::to_string(report.validCount()) +
           ",\n  \"total\": " + std::to_string(count) + "\n}\n";
    return out;
}

RunResult runVerify(const ParameterMap& params) {
    const std::u16string path = optionValue(params, u"verify");
    const std::u16string format = optionValue(params, u"verify-format");
    // An absent /verify-format gives an empty value, which selects the words report.
    if (!format.empty() && format != u"text" && format != u"json")
        return {consoleText(u"invalid value for /verify-format: " + format + u" (text or json)") +
                    "\n",
                1};
    // Both password checks come before any file access, and both return exit code 1.
    if (params.contains(u"document-password") && params.contains(u"document-password-from"))
        return {"give either /document-password or /document-password-from, not both\n", 1};
    // readSecretOption fills password from either option; a non-empty returned text is the reason
    // it could not.
    Secret password;
    if (const auto problem = readSecretOption(params, u"document-password", password);
        !problem.empty())
        return {consoleText(problem) + "\n", 1};
    try {
        pdflib::Pdf pdf;
        pdf.setDocumentPassword(password.text);
        // A failed open returns kCannotRead with the path and, when describeOpenFailure gives one,
        // its reason on the next line.
        if (!pdf.open(path)) {
            const std::u16string reason = describeOpenFailure(pdf);
            return {consoleText(u"Could not open file: " + path +
                                (reason.empty() ? u"" : u"\n" + reason)) +
                        "\n",
                    kCannotRead};
        }
        pdflib::PdfMem& document = *pdf.document();
        const std::span<const uint8_t> image = document.image();
        // file starts imageBase bytes before the image and is that much longer. For example,
        // imageBase 16 and a 1000-byte image give a 1016-byte span whose byte 16 is the image's
        // first byte.
        const std::span<const uint8_t> file(image.data() - document.imageBase(),
                                            image.size() +
                                                static_cast<size_t>(document.imageBase()));
        std::unique_ptr<pdflib::CertificateStore> store;
        // Only a pdflib::Ex from creating the store is absorbed; store stays null then.
        try {
            store = std::make_unique<pdflib::CertificateStore>();
        } catch (const pdflib::Ex& e) {
            // Without a store only the system's roots are trusted.
            (void)e;
        }
        pdflib::VerifyOptions options;
        // Online checks are on unless flagValue reports /offline as set.
        options.online = !flagValue(optionValue(params, u"offline"));
        options.documentPassword = password.text;
        // A store that was made but did not open is passed as null, like one that could not be
        // made.
        options.store = store && store->isOpen() ? &store->store() : nullptr;
        const VerifyReport report = pdflib::verifyDocument(document, file, options);
        // The copy of the password in options is wiped as soon as verification is done, before the
        // reports are built.
        pdflib::wipeSecret(options.documentPassword);
        // A file without signatures counts as not all valid, so it exits with 1 like one with an
        // invalid signature.
        const bool allValid = !report.signatures.empty() &&
                              report.validCount() == static_cast<int>(report.signatures.size());
        // The JSON report names the file by its path converted to UTF-8.
        std::string output = format == u"json"
                                 ? verifyReportJson(platform::utf16ToUtf8(path), report)
                                 : verifyReportText(report);
        return {std::move(output), allValid ? 0 : 1};
    } catch (const pdflib::Ex& e) {
        // Errors raised while verifying end like a failed open, with exit code kCannotRead. A
        // library error shows message(), without the source location that what() adds.
        return {consoleText(u"Could not open file: " + path) + "\n" + e.message() + "\n",
                kCannotRead};
    } catch (const std::exception& e) {
        return {consoleText(u"Could not open file: " + path) + "\n" + e.what() + "\n", kCannotRead};
    }
}

} // namespace vksign
