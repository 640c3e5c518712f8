/*
 * Finds the font file that fontconfig's configuration matches to a family name and reads it into
 * memory, or reads a file given by path. Both public functions fill a FontFileData and share one
 * reader that caps the size at 64 MiB.
 */
#include "platform/fontlookup.h"

#include <cstdio>
#include <memory>

#include <fontconfig/fontconfig.h>

namespace platform {

namespace {

// 64 × 1024 × 1024 = 67,108,864 bytes; larger files are refused before any buffer is sized.
constexpr long kMaxFontFileSize = 64L * 1024 * 1024;

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The size comes from seeking to the end and calling ftell. Empty files are refused. A short fread
// returns false, but bytes keeps the size it was resized to.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(file.get());
    if (size <= 0 || size > kMaxFontFileSize || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    bytes.resize(static_cast<size_t>(size));
    return std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

} // namespace

bool loadFontFile(const std::string& family, FontFileData& out) {
    FcConfig* config = FcConfigGetCurrent(); // initialises the library on first use
    if (!config)
        return false;
    PatternPtr pattern(FcPatternCreate());
    if (!pattern)
        return false;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddString(pattern.get(), FC_FONTFORMAT, reinterpret_cast<const FcChar8*>("TrueType"));
    // fontconfig's own rules must edit the pattern first, then the defaults are added; FcFontMatch
    // expects a pattern prepared in this order.
    if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern))
        return false;
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    PatternPtr match(FcFontMatch(config, pattern.get(), &result));
    if (!match || result != FcResultMatch)
        return false;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file)
        return false;
    int index = 0;
    // A match without FC_INDEX is read as face 0.
    if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) != FcResultMatch)
        index = 0;
    // The string belongs to the match pattern, so it is copied here, before the pattern is
    // destroyed.
    out.path = reinterpret_cast<const char*>(file);
    out.index = index;
    // path and index are already set when reading the file fails.
    return readWholeFile(out.path, out.bytes);
}

bool readFontFile(const std::string& path, FontFileData& out) {
    out.path = path;
    out.index = 0;
    return readWholeFile(path, out.bytes);
}

} // namespace platform
