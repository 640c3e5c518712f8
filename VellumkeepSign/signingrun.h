// The signing run: from the parameter map to the appearance and signer settings, through
// the backend's open, certificate, key, add-signature and save, to one message on standard
// output and an exit code.
#pragma once

#include <span>
#include <string>

#include "VellumkeepSign/commandline.h"
#include "VellumkeepSign/signingbackend.h"
#include "pdflib/signing/signatureappearance.h"

namespace vksign {

// The appearance settings of the options (image-file, location, reason, page, position,
// the show-* flags, x, y, width, height).
pdflib::SignatureAppearance buildAppearance(const ParameterMap& params);

// The signer settings of timestamp-url and certified-permission.
SignerSettings buildSignerSettings(const ParameterMap& params);

// What a run prints on standard output, and its exit code.
struct RunResult {
    std::string output;
    int exitCode = 0;
};

// Runs the signing of a parsed command line through backend. Never raises: every failure
// becomes its message (with the line feed of the fatal message routine) and exit code 1.
RunResult runSigning(const ParameterMap& params, SigningBackend& backend);

// The whole program behind main(): parse, run with the build's backend, print.
// args[0] is the program path.
int signMain(std::span<const std::u16string> args);

} // namespace vksign
