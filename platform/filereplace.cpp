#include "platform/filereplace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::string dirName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileReplaceResult failure(const char* step, int error, const std::string& path) {
    FileReplaceResult r;
    r.error = error;
    r.message = std::string(step) + " " + path + ": " + std::strerror(error);
    return r;
}

// Closes the descriptor and removes the temporary file unless it was committed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    int create(const std::string& folder, const std::string& name) {
        std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".vk-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        m_fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (m_fd < 0)
            return errno;
        m_path.assign(buf.data());
        return 0;
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }
    void committed() { m_path.clear(); }

private:
    int m_fd = -1;
    std::string m_path;
};

int writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

std::string resolveLinkChain(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return current;
        std::string link(target.data(), static_cast<size_t>(n));
        if (!link.empty() && link[0] == '/')
            current = link;
        else
            current = dirName(current) + "/" + link;
    }
    return current;
}

FileReplaceResult replaceFileContents(const std::string& path, std::span<const uint8_t> data) {
    const std::span<const uint8_t> one[] = {data};
    return replaceFileContents(path, one);
}

FileReplaceResult replaceFileContents(const std::string& path,
                                      std::span<const std::span<const uint8_t>> pieces) {
    size_t total = 0;
    for (const auto& piece : pieces)
        total += piece.size();
    if (total == 0)
        return failure("refusing to write empty data to", EINVAL, path);
    return writeFileAtomically(path, pieces);
}

FileReplaceResult writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                                      int permissions) {
    const std::span<const uint8_t> one[] = {data};
    return writeFileAtomically(path, one, permissions);
}

FileReplaceResult writeFileAtomically(const std::string& path,
                                      std::span<const std::span<const uint8_t>> pieces,
                                      int permissions) {
    const std::string target = resolveLinkChain(path);

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return failure("not a regular file:", EISDIR, target);

    TempFile temp;
    if (const int e = temp.create(dirName(target), baseName(target)))
        return failure("cannot create a temporary file beside", e, target);

    mode_t mode;
    if (permissions != kKeepPermissions) {
        mode = static_cast<mode_t>(permissions) & 07777;
    } else if (exists) {
        mode = old.st_mode & 07777;
        // Keep the owner where we may; an ordinary user cannot give files away.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0)
            (void)!::fchown(temp.fd(), static_cast<uid_t>(-1), old.st_gid);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(temp.fd(), mode) != 0)
        return failure("cannot set permissions of", errno, temp.path());
    for (const auto& piece : pieces)
        if (const int e = writeAll(temp.fd(), piece.data(), piece.size()))
            return failure("cannot write", e, temp.path());
    if (::fsync(temp.fd()) != 0)
        return failure("cannot flush", errno, temp.path());
    if (const int e = temp.close())
        return failure("cannot close", e, temp.path());
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return failure("cannot replace", errno, target);
    temp.committed();

    // Make the rename itself durable; failing here no longer endangers either version.
    const int dirFd = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return FileReplaceResult{true, 0, {}};
}

} // namespace platform
