#include "VellumkeepSign/signingrun.h"

#include <exception>
#include <memory>

#include "base/ex.h"
#include "platform/text.h"

namespace vksign {

namespace {

using pdflib::SignatureAppearance;

// A failed run: text and the fatal message routine's line feed, exit code 1.
RunResult failure(std::u16string_view text) {
    return {consoleText(text) + "\n", 1};
}

// Narrow texts from the library (exception texts) are UTF-8 on this platform; a text that
// is not valid UTF-8 is taken as Windows-1252 so the console still gets valid UTF-8.
std::string narrowForConsole(std::string_view text) {
    const std::string utf8 = platform::utf16ToUtf8(platform::utf8ToUtf16(text));
    if (utf8 == text)
        return utf8;
    return platform::utf16ToUtf8(platform::ansiToUtf16(text));
}

RunResult narrowFailure(std::string_view text) {
    return {narrowForConsole(text) + "\n", 1};
}

} // namespace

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
    return std::nullopt;
}

std::u16string optionProblem(const ParameterMap& params) {
    const std::u16string pades = optionValue(params, u"pades");
    const auto level = padesLevel(pades);
    if (!level)
        return u"invalid value for /pades: " + pades + u" (y, lt or n)";
    if (*level == PadesLevel::LongTerm && optionValue(params, u"timestamp-url").empty())
        return u"PAdES B-LT needs a timestamp: give /timestamp-url";
    return {};
}

SignerSettings buildSignerSettings(const ParameterMap& params) {
    SignerSettings s;
    s.subFilter = "/adbe.pkcs7.detached";
    const PadesLevel pades = padesLevel(optionValue(params, u"pades")).value_or(PadesLevel::None);
    if (pades != PadesLevel::None)
        s.subFilter = "/ETSI.CAdES.detached";
    s.longTermValidation = pades == PadesLevel::LongTerm;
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
    return s;
}

RunResult runSigning(const ParameterMap& params, SigningBackend& backend) {
    const std::u16string path = optionValue(params, u"f");
    // Every exception ends the run with a message: library exceptions print their text,
    // anything else (which the library should not let out) its description.
    if (const std::u16string problem = optionProblem(params); !problem.empty())
        return failure(problem);
    try {
        if (!backend.open(path)) {
            // A damaged encryption dictionary is named, not left as a bare refusal.
            static constexpr std::u16string_view kDamaged =
                u"the document's encryption dictionary is damaged";
            if (backend.lastError().find(kDamaged) != std::u16string::npos)
                return failure(u"Could not open file: " + path + u" - " + std::u16string(kDamaged));
            return failure(u"Could not open file: " + path);
        }
        backend.setIncrementalUpdate(flagValue(optionValue(params, u"incremental")));
        backend.selectCertificate(optionValue(params, u"sha1"));
        backend.acquireKey();
        const std::u16string pass = optionValue(params, u"pass");
        if (!pass.empty() && !backend.setPin(platform::utf16ToAnsi(pass)))
            return failure(u"Failed to set password for private key\n"
                           u"The passphrase given with /pass does not open the private key of "
                           u"this certificate.");
        auto appearance = std::make_unique<SignatureAppearance>(buildAppearance(params));
        const SignerSettings signer = buildSignerSettings(params);
        if (!backend.addSignature(std::move(appearance), signer))
            VK_THROW("addSignature failed - " + platform::utf16ToUtf8(backend.lastError()));
        if (!backend.save(path))
            return failure(u"Unable to save file [" + path + u"] - " + backend.lastError());
    } catch (const pdflib::Ex& e) {
        return narrowFailure(e.text()); // the text ends in a line feed: an empty line follows
    } catch (const std::exception& e) {
        return narrowFailure(e.what());
    } catch (const char* text) {
        return narrowFailure(text ? text : "unexpected error");
    } catch (...) {
        return narrowFailure("unexpected error");
    }
    return {"Success\n", 0};
}

int signMain(std::span<const std::u16string> args) {
    const ParameterMap params = parseCommandLine(args);
    RunResult result;
    {
        // The backend (the document and everything it owns) is released before printing.
        const std::unique_ptr<SigningBackend> backend = makeSigningBackend();
        result = runSigning(params, *backend);
    }
    writeStdout(result.output);
    return result.exitCode;
}

} // namespace vksign
