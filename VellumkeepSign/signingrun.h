// The signing run: from the parameter map to the appearance and signer settings, through
// the backend's open, certificate, key, add-signature and save, to one message on standard
// output and an exit code.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VellumkeepSign/commandline.h"
#include "VellumkeepSign/signingbackend.h"
#include "base/secret.h"
#include "pdflib/appearance/signatureappearance.h"

namespace vksign {

// The appearance settings of the options (image-file, location, reason, page, position,
// the show-* flags, x, y, width, height).
pdflib::SignatureAppearance buildAppearance(const ParameterMap& params);

// What the settings file says about every signature: the digest algorithm (hashAlgo, with
// its warning for an unknown value) and the stored PIN (wiped with this). Read once per run.
struct StoredSettings {
    std::string digestAlgorithm;
    std::string storedPin;
    static StoredSettings read();
    ~StoredSettings() { pdflib::wipeSecret(storedPin); }
};

// The signer settings of timestamp-url, certified-permission and pades, with the stored
// settings given (a batch reads them once for all its documents) or else read now.
SignerSettings buildSignerSettings(const ParameterMap& params,
                                   const StoredSettings* stored = nullptr);

// The PAdES level a value of /pades asks for: "n", "no", "0" or nothing for none, "y", "yes"
// or "1" for the baseline (B-B, B-T with a timestamp), "lt" for long-term validation data
// (B-LT), "lta" for B-LT followed by a document timestamp (B-LTA), "extend" for the renewal
// of a signed document (no new signature); letters in any case. Nothing for any other value.
enum class PadesLevel { None, Baseline, LongTerm, LongTermArchive, Extend };
std::optional<PadesLevel> padesLevel(std::u16string_view value);

// Why the options cannot make a signature (checked before the document is touched), or
// empty when they can.
std::u16string optionProblem(const ParameterMap& params);

// The answer to /list-fields: one line per signature field, tab-separated: name,
// "page N", the box "[x1 y1 x2 y2]", "empty" or "signed by NAME, TIME", then "lock: …" and
// "seed values: …" when the field has them.
std::string fieldListing(const std::vector<pdflib::SignatureFieldInfo>& fields);

// A secret of the command line (UTF-8), wiped when the run is done with it.
struct Secret {
    std::string text;
    bool given = false;
    void wipe() { pdflib::wipeSecret(text); }
    ~Secret() { wipe(); }
};

// The secret of option name, given as its value or (name + "-from") by its source. Empty,
// or why the source could not be read.
std::u16string readSecretOption(const ParameterMap& params, std::u16string_view name,
                                Secret& secret);
// The signing run's two secrets, the document password first (both may come from one
// descriptor). Empty, or why a source could not be read.
std::u16string readSigningSecrets(const ParameterMap& params, Secret& documentPassword,
                                  Secret& keyPass);

// What a run prints on standard output, and its exit code.
struct RunResult {
    std::string output;
    int exitCode = 0;
};

// Selects the certificate of /sha1 (building its chain), acquires its key and opens it with
// keyPass (asked for on the terminal when it is needed and not given; wiped once used).
// Nothing when the key can sign, else the failed run; raises pdflib::Ex as the backend does.
std::optional<RunResult> openSigningKey(const ParameterMap& params, SigningBackend& backend,
                                        Secret& keyPass);

// A narrow library text (UTF-8, else taken as Windows-1252) as UTF-8 for the console.
std::string narrowForConsole(std::string_view text);

// Runs the signing of a parsed command line through backend. Never raises: every failure
// becomes its message (with the line feed of the fatal message routine) and exit code 1.
// The document is locked from before it is opened until after it is saved: a second run on
// the same file waits (up to 120 s, saying so on standard error when that is a terminal) and
// then signs the document the first one wrote. The stored settings as for buildSignerSettings.
RunResult runSigning(const ParameterMap& params, SigningBackend& backend,
                     const StoredSettings* stored = nullptr);
// The longest wait for another run on the same file (120 s unless a test shortens it).
void setLockWaitForTesting(std::chrono::milliseconds wait);

// The whole program behind main(): parse, run with the build's backend, print.
// args[0] is the program path.
int signMain(std::span<const std::u16string> args);

} // namespace vksign
