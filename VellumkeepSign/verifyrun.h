// The check of a signed file (/verify FILE): every signature and document timestamp, oldest
// first, in words or as JSON (/verify-format json), then how many are valid. The file is
// only read.
#pragma once

#include <string>

#include "VellumkeepSign/commandline.h"
#include "VellumkeepSign/signingrun.h"

namespace pdflib {
struct VerifyReport;
}

namespace vksign {

// Runs /verify: exit code 0 when every signature is valid, 1 when one is not (or the file
// has none), 2 when the file cannot be read ("Could not open file: <path>" and the reason).
// Never raises.
RunResult runVerify(const ParameterMap& params);

// The report in words, and as one JSON document.
std::string verifyReportText(const pdflib::VerifyReport& report);
std::string verifyReportJson(const std::string& file, const pdflib::VerifyReport& report);

} // namespace vksign
