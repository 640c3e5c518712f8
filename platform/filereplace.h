// Replacing a file's contents without ever leaving it half written.
//
// The new bytes go to a temporary file in the target's folder, are flushed to disk, and
// the temporary file is then renamed over the target. A failure at any step (no space,
// no permission, a size limit, a killed process) leaves the old file exactly as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

struct FileReplaceResult {
    bool ok = false;
    int error = 0;       // errno of the failing step; 0 on success
    std::string message; // the system's text for it, naming the step; empty on success
};

// Marker for writeFileAtomically: keep the target's permission bits (and owner).
inline constexpr int kKeepPermissions = -1;

// The one atomic file writer of the program: data becomes the whole contents of path.
// - permissions kKeepPermissions: an existing target keeps its permission bits (and, where
//   allowed, its owner and group); a new file gets 0666 less the umask. Otherwise the file
//   gets exactly these bits (0600 for secrets), whatever it had before.
// - A symbolic link is written through: the file it finally points at is replaced and the
//   link stays a link (a dangling link creates the file it names).
// - Empty data writes an empty file.
FileReplaceResult writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                                      int permissions = kKeepPermissions);

// Write data as the new contents of path (writeFileAtomically, keeping permissions).
// - An existing target keeps its permission bits (and, where allowed, its owner and group);
//   a new file gets 0666 less the umask.
// - A symbolic link is written through: the file it finally points at is replaced and the
//   link stays a link (a dangling link creates the file it names).
// - Empty data is refused (the caller never means to truncate a document to nothing).
FileReplaceResult replaceFileContents(const std::string& path, std::span<const uint8_t> data);

// writeFileAtomically in steps, for contents that are still being finished while they are
// written: append the bytes as they are ready (the disk starts on them at once), overwrite a
// few of them later at an offset, then commit, which flushes them and renames the temporary
// file over the target. Destroying it without a commit leaves the target as it was. Each step
// after a failure fails with the first failure's result.
class FileReplacement {
public:
    FileReplacement();
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    FileReplaceResult begin(const std::string& path, int permissions = kKeepPermissions);
    FileReplaceResult append(std::span<const uint8_t> bytes);
    // Bytes already appended, written again at offset (they must lie inside what was appended).
    FileReplaceResult overwrite(int64_t offset, std::span<const uint8_t> bytes);
    FileReplaceResult commit();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The path a chain of symbolic links ends at (path itself when it is no link); the last
// component need not exist. At most 40 links are followed.
std::string resolveLinkChain(const std::string& path);

} // namespace platform
