// Signing many documents in one run (/batch LIST): the key is opened, the chain built and
// its revocation evidence fetched once for the whole run (the evidence again when it lapses),
// and every document of the list is then signed as a run with /f would sign it (its own
// lock, timestamp, replacement and check), /jobs at a time.
//
// Standard output gets one line per document in list order, "OK<TAB>path" or
// "FAILED<TAB>path<TAB>first line of the message", then "Signed N of M documents"; the exit
// code is 0 when every document was signed. A failure that concerns every document (options,
// list, certificate, key, chain) ends the run with the single-document message before any
// document is touched. Standard error shows the progress when it is a terminal.
#pragma once

#include <optional>
#include <string>

#include "VellumkeepSign/commandline.h"
#include "VellumkeepSign/signingbackend.h"

namespace vksign {

// The number of documents signed at the same time: the value of /jobs (a whole number from 1),
// else the number of processors. Nothing for a value that is no such number.
std::optional<unsigned> batchJobs(const ParameterMap& params);

// Runs the batch /batch names with the run's backend (the one that opens the key), printing
// as it goes. Returns the exit code.
int runBatch(const ParameterMap& params, SigningBackend& backend);

} // namespace vksign
