/*
 * Implements the temporary folder and the whole-file helpers on std::filesystem and binary
 * streams; the byte and text variants share one code path, so each pair fails in the same way.
 */
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vktest {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX inside the pattern's own buffer, so after success the
    // pattern holds the folder's actual name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    // Errors go into ec instead of being thrown because a destructor must not throw; removal goes
    // as far as it can.
    std::error_code ec;
    // Folders a test made read-only would keep their contents from being removed.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped so permissions outside the temporary folder stay
        // unchanged.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

std::string TempDir::str(const std::string& name) const {
    // The default empty name returns the folder itself, without a trailing separator.
    return name.empty() ? m_path.string() : (m_path / name).string();
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readFileText(const std::filesystem::path& path) {
    const auto bytes = readFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFileText(path,
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeFileText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is checked only after writing, so both a failed open and a failed write throw.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace vktest
