// Installed fonts: the file of the face the system's font configuration picks for a family
// name, read whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FontFileData {
    std::string path;           // the font file
    int index = 0;              // the face's index inside a collection file (0 otherwise)
    std::vector<uint8_t> bytes; // the whole file
};

// Asks fontconfig for the best TrueType match of `family` (aliases apply, so "Arial" may
// resolve to a metric-compatible face) and reads its file. False when nothing matches or the
// file cannot be read (or is larger than 64 MiB).
bool loadFontFile(const std::string& family, FontFileData& out);

// Reads a font file named by the user (index 0); false when it cannot be read, is empty or
// larger than 64 MiB.
bool readFontFile(const std::string& path, FontFileData& out);

} // namespace platform
