// Files and folders for tests: a temporary folder that cleans up after itself, and reading
// and writing whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vktest {

// A fresh folder under the system temporary folder (named <prefix>-XXXXXX), removed with its
// contents at the end (write permission is restored first where a test took it away).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vktest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    // The folder, or a name inside it, as text.
    std::string str(const std::string& name = "") const;

private:
    std::filesystem::path m_path;
};

// The whole file. A file that cannot be read throws std::runtime_error naming it: a test
// that expects a file to be missing says so with std::filesystem::exists.
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);
std::string readFileText(const std::filesystem::path& path);
// Replaces the file's contents; throws std::runtime_error when it cannot.
void writeFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void writeFileText(const std::filesystem::path& path, std::string_view text);

} // namespace vktest
