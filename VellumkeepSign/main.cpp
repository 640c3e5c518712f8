// VellumkeepSign: adds one digital signature to a PDF file and writes it back in place.
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "VellumkeepSign/signingrun.h"
#include "platform/debug.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    // The process ends when the run does: freeing OpenSSL's tables one by one at exit costs a
    // few percent of a small document's run and gives nothing back. Our own keys are wiped
    // and freed by their owners before main returns, as before.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // VELLUMKEEP_DEBUG: the library's diagnostics go to standard error.
    platform::installDebugTraceSink();
    // Arguments arrive as UTF-8 and are handled as UTF-16.
    std::vector<std::u16string> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i)
        args.push_back(platform::utf8ToUtf16(argv[i] ? argv[i] : ""));
    return vksign::signMain(args);
}
