#include "VellumkeepSign/signingrun.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <unistd.h>

#include "VellumkeepSign/batchrun.h"
#include "VellumkeepSign/secretsource.h"
#include "VellumkeepSign/verifyrun.h"
#include "base/ex.h"
#include "base/secret.h"
#include "base/trace.h"
#include "pdflib/crypto/signature.h"
#include "platform/filelock.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace vksign {

// Narrow texts from the library (exception texts) are UTF-8 on this platform; a text that
// is not valid UTF-8 is taken as Windows-1252 so the console still gets valid UTF-8.
std::string narrowForConsole(std::string_view text) {
    const std::string utf8 = platform::utf16ToUtf8(platform::utf8ToUtf16(text));
    if (utf8 == text)
        return utf8;
    return platform::utf16ToUtf8(platform::ansiToUtf16(text));
}

namespace {

using pdflib::SignatureAppearance;

// A failed run: text and the fatal message routine's line feed, exit code 1.
RunResult failure(std::u16string_view text) {
    return {consoleText(text) + "\n", 1};
}

RunResult narrowFailure(std::string_view text) {
    return {narrowForConsole(text) + "\n", 1};
}

// How long a run waits for another run that is signing the same file.
constexpr std::chrono::milliseconds kLockWait{120000};
std::chrono::milliseconds g_lockWait = kLockWait;

// Takes the document's lock (see platform/filelock.h) for the run: a run that finds another
// one signing the file waits for it and then signs what that one wrote. Empty when the run
// may go on (also when the file cannot be opened: open() then says so), else the refusal.
std::u16string lockDocument(const std::u16string& path, platform::FileLock& lock) {
    const std::string file = platform::utf16ToUtf8(path);
    const auto tell = [&file] {
        // Only a person watching a terminal needs telling why nothing happens.
        if (::isatty(STDERR_FILENO)) {
            const std::string line =
                "Waiting for another run that is signing " + file + " to finish...\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
    };
    switch (lock.acquire(file, g_lockWait, tell)) {
    case platform::FileLock::Outcome::TimedOut:
        return u"Could not open file: " + path + u" - another run is still signing it after " +
               platform::utf8ToUtf16(std::to_string(g_lockWait.count() / 1000)) +
               u" s of waiting; nothing was written";
    case platform::FileLock::Outcome::Unsupported:
        pdflib::trace("The file system of [%s] keeps no locks: runs on it at the same time are not "
                      "serialised\n",
                      file.c_str());
        break;
    case platform::FileLock::Outcome::Locked:
    case platform::FileLock::Outcome::NoFile:
        break;
    }
    return {};
}

} // namespace

// The secret of option name, given as its value or (name + "-from") by its source. Empty,
// or why the source could not be read.
std::u16string readSecretOption(const ParameterMap& params, std::u16string_view name,
                                Secret& secret) {
    const std::u16string fromName = std::u16string(name) + u"-from";
    if (const auto it = params.find(fromName); it != params.end()) {
        std::string problem;
        if (!readSecret(platform::utf16ToUtf8(it->second), secret.text, problem))
            return u"Could not read /" + fromName + u" " + it->second + u": " +
                   platform::utf8ToUtf16(problem);
        secret.given = true;
        return {};
    }
    if (const auto it = params.find(std::u16string(name)); it != params.end()) {
        secret.text = platform::utf16ToUtf8(it->second);
        secret.given = true;
        return {};
    }
    return {};
}

std::u16string readSigningSecrets(const ParameterMap& params, Secret& documentPassword,
                                  Secret& keyPass) {
    if (auto problem = readSecretOption(params, u"document-password", documentPassword);
        !problem.empty())
        return problem;
    return readSecretOption(params, u"pass", keyPass);
}

SignatureAppearance buildAppearance(const ParameterMap& params) {
    const auto value = [&params](std::u16string_view name) { return optionValue(params, name); };
    const auto flag = [&value](std::u16string_view name) { return flagValue(value(name)); };
    SignatureAppearance a;
    a.imageFile = value(u"image-file");
    a.location = value(u"location");
    a.reason = value(u"reason");
    a.page = integerValue(value(u"page"), 1);
    a.position = value(u"position");
    uint16_t flags = 0;
    if (flag(u"show-cert-name"))
        flags |= SignatureAppearance::kShowCertName;
    if (flag(u"show-dist-name"))
        flags |= SignatureAppearance::kShowDistName;
    if (flag(u"show-reason") && !a.reason.empty())
        flags |= SignatureAppearance::kShowReason;
    if (flag(u"show-location") && !a.location.empty())
        flags |= SignatureAppearance::kShowLocation;
    if (flag(u"show-date"))
        flags |= SignatureAppearance::kShowDate;
    if (flag(u"show-time"))
        flags |= SignatureAppearance::kShowTime;
    if (flag(u"show-date-time"))
        flags |= SignatureAppearance::kShowDateTime;
    a.textFlags = flags;
    a.customText = params.contains(u"text");
    a.text = value(u"text");
    a.fontFile = value(u"font");
    // Computed in double: a large width cannot overflow.
    a.left = integerValue(value(u"x"), 0);
    a.bottom = integerValue(value(u"y"), 0);
    a.right = a.left + integerValue(value(u"width"), 100);
    a.top = a.bottom + integerValue(value(u"height"), 100);
    a.visible = !value(u"width").empty() && !value(u"height").empty() ? 1 : 0;
    a.fieldName = value(u"field");
    for (const char16_t* placement : {u"page", u"position", u"x", u"y", u"width", u"height"})
        a.placementGiven = a.placementGiven || params.contains(placement);
    return a;
}

std::optional<PadesLevel> padesLevel(std::u16string_view value) {
    std::u16string lower(value);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    if (lower.empty() || lower == u"n" || lower == u"no" || lower == u"0")
        return PadesLevel::None;
    if (lower == u"y" || lower == u"yes" || lower == u"1")
        return PadesLevel::Baseline;
    if (lower == u"lt")
        return PadesLevel::LongTerm;
    if (lower == u"lta")
        return PadesLevel::LongTermArchive;
    if (lower == u"extend")
        return PadesLevel::Extend;
    return std::nullopt;
}

std::u16string optionProblem(const ParameterMap& params) {
    const std::u16string pades = optionValue(params, u"pades");
    const auto level = padesLevel(pades);
    if (!level)
        return u"invalid value for /pades: " + pades + u" (y, lt, lta, extend or n)";
    const bool noServer = optionValue(params, u"timestamp-url").empty();
    if (*level == PadesLevel::LongTerm && noServer)
        return u"PAdES B-LT needs a timestamp: give /timestamp-url";
    if (*level == PadesLevel::LongTermArchive && noServer)
        return u"PAdES B-LTA needs a timestamp: give /timestamp-url";
    if (*level == PadesLevel::Extend && noServer)
        return u"PAdES renewal needs a timestamp: give /timestamp-url";
    if (params.contains(u"pass") && params.contains(u"pass-from"))
        return u"give either /pass or /pass-from, not both";
    if (params.contains(u"document-password") && params.contains(u"document-password-from"))
        return u"give either /document-password or /document-password-from, not both";
    return {};
}

StoredSettings StoredSettings::read() {
    StoredSettings settings;
    settings.digestAlgorithm = pdflib::readDigestAlgorithm();
    settings.storedPin = pdflib::readStoredPin();
    return settings;
}

SignerSettings buildSignerSettings(const ParameterMap& params, const StoredSettings* stored) {
    SignerSettings s;
    s.subFilter = "/adbe.pkcs7.detached";
    const PadesLevel pades = padesLevel(optionValue(params, u"pades")).value_or(PadesLevel::None);
    if (pades != PadesLevel::None)
        s.subFilter = "/ETSI.CAdES.detached";
    s.longTermValidation = pades == PadesLevel::LongTerm || pades == PadesLevel::LongTermArchive;
    s.archiveTimestamp = pades == PadesLevel::LongTermArchive;
    s.timestampServers = platform::utf16ToAnsi(optionValue(params, u"timestamp-url"));
    s.timestamp = !s.timestampServers.empty();
    // On unless switched off: without revocation data a signature can be made offline.
    const std::u16string embed = optionValue(params, u"embed-revocation");
    s.embedRevocation = embed.empty() || flagValue(embed);
    const int32_t permission = integerValue(optionValue(params, u"certified-permission"), 0);
    if (permission >= 1 && permission <= 3) {
        s.certify = true;
        s.certifyPermission = permission;
    }
    if (stored) {
        s.digestAlgorithm = stored->digestAlgorithm;
        s.storedPin = stored->storedPin;
    } else {
        const StoredSettings read = StoredSettings::read();
        s.digestAlgorithm = read.digestAlgorithm;
        s.storedPin = read.storedPin;
    }
    return s;
}

std::string fieldListing(const std::vector<pdflib::SignatureFieldInfo>& fields) {
    const auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        std::string s = text;
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
        return s == "-0" ? std::string("0") : s;
    };
    std::string out;
    for (const auto& field : fields) {
        out += field.name + "\t";
        out += field.page > 0 ? "page " + std::to_string(field.page) : std::string("no page");
        out += "\t[";
        for (size_t i = 0; i < field.rect.size() && i < 4; ++i)
            out += (i ? " " : "") + number(field.rect[i]);
        out += "]\t";
        if (field.isSigned)
            out += "signed by " + (field.signer.empty() ? std::string("?") : field.signer) + ", " +
                   (field.signingTime.empty() ? std::string("?") : field.signingTime);
        else
            out += "empty";
        if (!field.lock.empty())
            out += "\tlock: " + field.lock;
        if (!field.seedValues.empty())
            out += "\tseed values: " + field.seedValues;
        out += "\n";
    }
    return out;
}

namespace {

// Without /field, a document with unsigned signature fields gets a new field all the same;
// standard error says which fields could have been signed instead.
void hintAtUnsignedFields(const std::vector<std::string>& names) {
    if (names.empty())
        return;
    std::string line = "The document has unsigned signature fields (";
    for (size_t i = 0; i < names.size(); ++i)
        line += (i ? ", '" : "'") + names[i] + "'";
    line += "); a new field was added: /field NAME signs into one of them.\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace

std::optional<RunResult> openSigningKey(const ParameterMap& params, SigningBackend& backend,
                                        Secret& keyPass) {
    backend.selectCertificate(optionValue(params, u"sha1"));
    backend.acquireKey();
    bool fromPrompt = false;
    if (!keyPass.given && backend.keyNeedsPin()) {
        // Asked for on the terminal; without one the signing fails as before, with the
        // key's own message.
        const std::string prompt =
            consoleText(u"Passphrase for " + backend.certificateName() + u": ");
        if (auto typed = platform::readSecretFromTerminal(prompt)) {
            keyPass.given = fromPrompt = true;
            keyPass.text = std::move(*typed);
        }
    }
    std::u16string widePass = platform::utf8ToUtf16(keyPass.text);
    const pdflib::WipedString narrowPass(platform::utf16ToAnsi(widePass));
    pdflib::wipeSecret(widePass);
    const bool pinTaken =
        !keyPass.given || keyPass.text.empty() || backend.setPin(narrowPass.get());
    keyPass.wipe();
    if (!pinTaken)
        return failure(params.contains(u"pass") && !fromPrompt
                           ? u"Failed to set password for private key\n"
                             u"The passphrase given with /pass does not open the private "
                             u"key of this certificate."
                           : u"Failed to set password for private key\n"
                             u"The passphrase given does not open the private key of this "
                             u"certificate.");
    return std::nullopt;
}

RunResult runSigning(const ParameterMap& params, SigningBackend& backend,
                     const StoredSettings* stored) {
    const std::u16string path = optionValue(params, u"f");
    // Every exception ends the run with a message: library exceptions print their text,
    // anything else (which the library should not let out) its description.
    if (const std::u16string problem = optionProblem(params); !problem.empty())
        return failure(problem);
    // Secrets given by source are read before the document is touched (the document
    // password first when both come from one descriptor).
    Secret documentPassword, keyPass;
    if (const auto problem = readSigningSecrets(params, documentPassword, keyPass);
        !problem.empty())
        return failure(problem);
    // Held from before the file is read until after it is replaced (the end of this function).
    platform::FileLock lock;
    try {
        if (const std::u16string refusal = lockDocument(path, lock); !refusal.empty())
            return failure(refusal);
        backend.setDocumentPassword(documentPassword.text);
        documentPassword.wipe();
        if (!backend.open(path)) {
            const std::u16string reason = backend.openFailureReason();
            return failure(u"Could not open file: " + path + (reason.empty() ? u"" : u"\n") +
                           reason);
        }
        if (flagValue(optionValue(params, u"list-fields")))
            return {fieldListing(backend.signatureFields()), 0};
        // Renewal adds no signature: no certificate or key is needed.
        if (padesLevel(optionValue(params, u"pades")) == PadesLevel::Extend) {
            if (!backend.renew(path, platform::utf16ToAnsi(optionValue(params, u"timestamp-url"))))
                return failure(u"Unable to save file [" + path + u"] - " + backend.lastError());
            return {"Success\n", 0};
        }
        const std::vector<std::string> unsignedBefore = backend.unsignedSignatureFields();
        backend.setIncrementalUpdate(flagValue(optionValue(params, u"incremental")));
        if (auto failed = openSigningKey(params, backend, keyPass))
            return *failed;
        auto appearance = std::make_unique<SignatureAppearance>(buildAppearance(params));
        SignerSettings signer = buildSignerSettings(params, stored);
        const bool added = backend.addSignature(std::move(appearance), signer);
        pdflib::wipeSecret(signer.storedPin);
        if (!added)
            VK_THROW("addSignature failed - " + platform::utf16ToUtf8(backend.lastError()));
        if (!backend.save(path))
            return failure(u"Unable to save file [" + path + u"] - " + backend.lastError());
        if (!params.contains(u"field"))
            hintAtUnsignedFields(unsignedBefore);
    } catch (const pdflib::Ex& e) {
        return narrowFailure(e.text()); // the text ends in a line feed: an empty line follows
    } catch (const std::exception& e) {
        return narrowFailure(e.what());
    } catch (const char* text) {
        return narrowFailure(text ? text : "unexpected error");
    } catch (...) {
        return narrowFailure("unexpected error");
    }
    // "Success" stays the first line; what the user should know follows it.
    const std::string notice = backend.notice();
    return {notice.empty() ? "Success\n" : "Success\n" + narrowForConsole(notice) + "\n", 0};
}

void setLockWaitForTesting(std::chrono::milliseconds wait) {
    g_lockWait = wait;
}

int signMain(std::span<const std::u16string> args) {
    const ParameterMap params = parseCommandLine(args);
    if (params.contains(u"batch"))
        return runBatch(params, *makeSigningBackend());
    RunResult result;
    if (params.contains(u"verify")) {
        result = runVerify(params);
    } else {
        // The backend (the document and everything it owns) is released before printing.
        const std::unique_ptr<SigningBackend> backend = makeSigningBackend();
        result = runSigning(params, *backend);
    }
    writeStdout(result.output);
    return result.exitCode;
}

} // namespace vksign
