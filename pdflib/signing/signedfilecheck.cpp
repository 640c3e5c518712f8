/*
 * Reads a just-written signed file back and checks it against the layout that was written: its
 * size, the /ByteRange text, the hex string in the /Contents hole, and the digest of everything
 * but the hole, which must equal the message digest the CMS signer holds. While hashing, the bytes
 * of the original file, when a path is given, must match the start of the new file.
 * digestSignedBytes can take that digest earlier and record a failure instead of raising, and
 * checkSignedFile reuses it when the algorithm matches. checkSignedFile turns every Ex into its
 * returned message, so an empty string means the file passed.
 */
#include "pdflib/signing/signedfilecheck.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "pdflib/crypto/cmscheck.h"
#include "pdflib/crypto/hasher.h"
#include "platform/filereplace.h"

namespace pdflib {

namespace {

// Read back in pieces this size, into storage that is not zero-filled first (a fresh page of
// memory costs more to fault in than its bytes cost to read).
constexpr size_t kChunk = 1u << 20;

// Exactly length bytes at offset, or raises.
void readAt(int fd, int64_t offset, uint8_t* out, size_t length, const char* what) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, out + done, length - done, offset + static_cast<int64_t>(done));
        // pread may return fewer bytes than asked, hence the loop; a read interrupted by a signal
        // is retried.
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means the file ended before length bytes were read.
        if (n <= 0)
            VK_THROW(std::string("cannot read back ") + what + ": " +
                     (n < 0 ? std::strerror(errno) : "it ended early"));
        done += static_cast<size_t>(n);
    }
}

// The four numbers of "[n n n n]" at the start of text, or raises.
std::vector<long long> byteRangeNumbers(const std::string& text) {
    std::vector<long long> numbers;
    size_t i = 0;
    // The array must start at the first byte read, and only space, LF and CR may separate its
    // numbers.
    if (text.empty() || text[i++] != '[')
        VK_THROW("no /ByteRange array where it was written");
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        if (i < text.size() && text[i] == ']')
            break;
        // No sign, no fraction and no fifth number are accepted, and reaching the end of the text
        // before ']' raises too.
        if (i >= text.size() || text[i] < '0' || text[i] > '9' || numbers.size() == 4)
            VK_THROW("the /ByteRange array is not four numbers: " + text);
        long long value = 0;
        // Digits stop adding once the value reaches 2^40, which keeps value * 10 + 9 well inside
        // long long.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (1LL << 40))
            value = value * 10 + (text[i++] - '0');
        numbers.push_back(value);
    }
    if (numbers.size() != 4)
        VK_THROW("the /ByteRange array is not four numbers: " + text.substr(0, i + 1));
    return numbers;
}

void checkByteRange(int fd, const SignedFileLayout& layout) {
    std::string text(64, '\0');
    // Up to 64 bytes are read, fewer when the array sits near the end of the file.
    const auto available =
        static_cast<size_t>(std::min<int64_t>(64, layout.fileSize - layout.byteRangeAt));
    text.resize(available);
    readAt(fd, layout.byteRangeAt, reinterpret_cast<uint8_t*>(text.data()), text.size(),
           "/ByteRange");
    const auto r = byteRangeNumbers(text);
    // With the hole at 1000 to 5000 and 5200 signed bytes, the only accepted array is [0 1000 5000
    // 200].
    if (r[0] != 0 || r[1] != layout.holeStart || r[2] != layout.holeEnd ||
        r[2] + r[3] != layout.signedEnd)
        VK_THROW("/ByteRange [" + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " +
                 std::to_string(r[2]) + " " + std::to_string(r[3]) +
                 "] does not cover the signed bytes but the signature (" +
                 std::to_string(layout.holeStart) + " to " + std::to_string(layout.holeEnd) +
                 " of " + std::to_string(layout.signedEnd) + ")");
}

// The DER in the /Contents hole (with the zero padding after it).
std::vector<uint8_t> holeBytes(int fd, const SignedFileLayout& layout) {
    std::string hex(static_cast<size_t>(layout.holeEnd - layout.holeStart), '\0');
    readAt(fd, layout.holeStart, reinterpret_cast<uint8_t*>(hex.data()), hex.size(),
           "the signature");
    // The hole spans '<' to '>' inclusive, so an even number of hex digits makes an even total.
    if (hex.size() < 2 || hex.front() != '<' || hex.back() != '>' || hex.size() % 2 != 0)
        VK_THROW("the signature's place does not hold a hexadecimal string");
    std::vector<uint8_t> der;
    der.reserve(hex.size() / 2);
    // For "<0A1B>" (6 bytes), i takes 1 and 3, giving 0x0A and 0x1B, and i = 5 stops before the
    // '>'. Zero padding in the hole comes out as zero bytes.
    for (size_t i = 1; i + 2 < hex.size(); i += 2) {
        const int high = hexDigitValue(hex[i]);
        const int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            VK_THROW("the signature's place holds other characters than hexadecimal digits");
        der.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return der;
}

// Hashes the signed ranges of the written file and compares the original's bytes with its
// beginning, in one pass.
std::vector<uint8_t> hashSignedBytes(int fd, const SignedFileLayout& layout,
                                     DigestAlgorithm digest) {
    int original = -1;
    if (!layout.originalPath.empty()) {
        original = ::open(layout.originalPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (original < 0)
            VK_THROW("cannot read the original file again: " + std::string(std::strerror(errno)));
    }
    // Closes the original file on every exit, including when a read or comparison raises.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{original};

    Hasher hasher(digest);
    const std::unique_ptr<uint8_t[]> written(new uint8_t[kChunk]);
    const std::unique_ptr<uint8_t[]> before(original >= 0 ? new uint8_t[kChunk] : nullptr);
    for (int64_t at = 0; at < layout.signedEnd;) {
        const auto length = static_cast<size_t>(std::min<int64_t>(kChunk, layout.signedEnd - at));
        readAt(fd, at, written.get(), length, "the signed file");
        // When called from checkSignedFile, originalSize is at most holeStart, so the compared
        // bytes never reach into the hole.
        if (at < layout.originalSize) {
            const auto common =
                static_cast<size_t>(std::min<int64_t>(length, layout.originalSize - at));
            readAt(original, at, before.get(), common, "the original file");
            if (std::memcmp(written.get(), before.get(), common) != 0)
                VK_THROW(
                    "the original file's bytes are not an unchanged beginning of the signed file");
        }
        // Everything but the hole.
        const int64_t end = at + static_cast<int64_t>(length);
        // Clamping cuts the hole out of each chunk: for a chunk from 0 to 1048576 and a hole from
        // 1000 to 5000, it hashes 0 to 1000 and 5000 to the end. A chunk wholly before or after
        // the hole is hashed whole, with one of the two calls taking 0 bytes.
        const int64_t cutStart = std::clamp(layout.holeStart, at, end);
        const int64_t cutEnd = std::clamp(layout.holeEnd, at, end);
        hasher.hashData(written.get(), static_cast<size_t>(cutStart - at));
        hasher.hashData(written.get() + (cutEnd - at), static_cast<size_t>(end - cutEnd));
        at = end;
    }
    hasher.finish();
    return {hasher.bytes().begin(), hasher.bytes().end()};
}

// The digest of the signed bytes: the one taken earlier when it is of that algorithm (with
// what it found), else read now.
std::vector<uint8_t> signedBytesDigest(int fd, const SignedFileLayout& layout,
                                       DigestAlgorithm digest) {
    // A digest taken earlier is reused only for the same algorithm, and a failure recorded then is
    // raised now.
    if (!layout.signedBytes || layout.signedBytes->digest != digest)
        return hashSignedBytes(fd, layout, digest);
    if (!layout.signedBytes->problem.empty())
        VK_THROW(layout.signedBytes->problem);
    return layout.signedBytes->value;
}

} // namespace

SignedBytesDigest digestSignedBytes(int fd, const SignedFileLayout& layout,
                                    DigestAlgorithm digest) {
    SignedBytesDigest result;
    result.digest = digest;
    try {
        // The failure is kept as text rather than raised, so checkSignedFile can report it later.
        result.value = hashSignedBytes(fd, layout, digest);
    } catch (const Ex& ex) {
        result.problem = ex.message();
    }
    return result;
}

std::string checkSignedFile(int fd, const SignedFileLayout& layout) {
    try {
        const auto identity = platform::fileIdentityOf(fd);
        // A missing identity is reported as -1 bytes.
        if (!identity || identity->size != layout.fileSize)
            VK_THROW("the written file has " + std::to_string(identity ? identity->size : -1) +
                     " bytes, not the " + std::to_string(layout.fileSize) + " that were written");
        // Requires 0 < holeStart < holeEnd <= signedEnd <= fileSize, byteRangeAt inside the file,
        // and the original ending no later than the hole's start.
        if (layout.holeStart <= 0 || layout.holeEnd <= layout.holeStart ||
            layout.signedEnd < layout.holeEnd || layout.signedEnd > layout.fileSize ||
            layout.byteRangeAt <= 0 || layout.byteRangeAt >= layout.fileSize ||
            layout.originalSize > layout.holeStart)
            VK_THROW("the signature's place in the file is not consistent");
        checkByteRange(fd, layout);
        const std::vector<uint8_t> der = holeBytes(fd, layout);
        // Without the signer's certificate the CMS is not checked, but the signed bytes are still
        // read back and compared with the original, using SHA-256 with the digest discarded.
        if (layout.certificateDer.empty()) {
            (void)signedBytesDigest(fd, layout, DigestAlgorithm::Sha256);
            return {};
        }
        const CmsSignerFacts signer = checkCmsSigner(der, layout.certificateDer);
        // The file is hashed with the signer's own digest algorithm, so the result can be compared
        // with the message digest it signed.
        const std::vector<uint8_t> digest = signedBytesDigest(fd, layout, signer.digest);
        if (digest != signer.messageDigest)
            VK_THROW("the digest of the signed bytes is not the one the signature holds");
        return {};
    } catch (const Ex& ex) {
        return ex.message();
    }
}

} // namespace pdflib
