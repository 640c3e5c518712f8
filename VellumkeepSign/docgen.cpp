// Build-time generator of VellumkeepSign's manual page and bash completion:
//   vksign_docgen man <README.md> <output>
//   vksign_docgen completion <output>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "VellumkeepSign/manual.h"

namespace {

// Binary mode writes the text byte for byte; the stream state after the flush reports a failed
// open or a failed write, which main turns into exit status 1.
bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "man" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream readme;
        readme << in.rdbuf();
        // A README that cannot be read and an empty one both fail, since the manual page takes its
        // option and failure text from it.
        if (!in || readme.str().empty()) {
            std::fprintf(stderr, "vksign_docgen: cannot read %s\n", argv[2]);
            return 1;
        }
        return writeText(argv[3], vksign::manualPage(readme.str())) ? 0 : 1;
    }
    if (what == "completion" && argc == 3)
        return writeText(argv[2], vksign::bashCompletion()) ? 0 : 1;
    // Exit 2 marks a wrong command line, apart from 1 for a failed read or write.
    std::fprintf(stderr, "usage: vksign_docgen man README.md out | completion out\n");
    return 2;
}
