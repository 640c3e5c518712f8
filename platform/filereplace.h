// Replacing a file's contents without ever leaving it half written.
//
// The new bytes go to a temporary file in the target's folder, are flushed to disk, and
// the temporary file is then renamed over the target. A failure at any step (no space,
// no permission, a size limit, a killed process) leaves the old file exactly as it was.
//
// The temporary file is named ".<name>.vellumkeep-unfinished-XXXXXX". Only a process that
// could not clean up (killed by SIGKILL, a power loss) leaves one behind; the next
// replacement of the same file removes those that are older than its process and that no
// running process holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

struct FileReplaceResult {
    bool ok = false;
    int error = 0;       // errno of the failing step; 0 on success
    std::string message; // the system's text for it, naming the step; empty on success
    // The commit was refused because the target is no longer the file it was expected to be
    // (FileReplacement::expectTarget); error is ESTALE.
    bool targetChanged = false;
};

// What tells one version of a file from another: a replacement by rename gives the path
// another device or inode, a rewrite in place another size or modification time.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0; // modification time, nanoseconds since 1970
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file an open descriptor refers to / a path names (through symbolic
// links); nothing when it cannot be read.
std::optional<FileIdentity> fileIdentityOf(int fd);
std::optional<FileIdentity> fileIdentity(const std::string& path);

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
//
// Before the rename, commit can check what was written (read back through the temporary
// file's descriptor) and that the target is still the version the caller read; either
// failing leaves the target as it was and removes the temporary file.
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

    // The temporary file's descriptor, to read back what was appended so far while more is
    // being made (it stays open and owned here); -1 before begin.
    int readBackDescriptor() const;

    // Commit only while the target (as resolved by begin) is still this version of the file;
    // otherwise someone else changed it meanwhile, and their change is kept.
    void expectTarget(const FileIdentity& identity);

    // Reads the flushed temporary file through fd (which stays open and owned here) and
    // returns why it is not what was meant to be written, or an empty text.
    using Check = std::function<std::string(int fd)>;
    // Flushes the bytes, runs check (when given; its text becomes the failure's message, with
    // error EIO), compares the target with the expected version, then renames.
    FileReplaceResult commit(const Check& check = {});
    // After a successful commit: the identity of the file now at the target.
    std::optional<FileIdentity> committedIdentity() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The path a chain of symbolic links ends at (path itself when it is no link); the last
// component need not exist. At most 40 links are followed.
std::string resolveLinkChain(const std::string& path);

// The name a replacement of target gives its temporary file, without the six characters that
// make it unique.
std::string unfinishedFilePrefix(const std::string& target);

} // namespace platform
