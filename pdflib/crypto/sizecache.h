// The size cache: how large signatures and timestamp responses came out before, so the
// hole reserved for the next signature can be sized without signing twice.
//
// A sorted map from key text to a size in bytes, kept in the registry value "certSizeCache"
// under "Software\Vellumkeep" as "key;size;" pairs. The program makes one for its run and
// hands it to every signature (Signature::sizeCache); documents signed at once on several
// threads may share it. Signature sizes are
// keyed by the certificate's thumbprint plus "-1" (revocation data embedded) or "-0";
// timestamp response sizes by the timestamp server list text. Cached sizes only grow.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pdflib {

class SizeCache {
public:
    // The largest size kept: a stored value that is not a size from 1 to this (negative,
    // zero, huge, not a number) is ignored and dropped from the stored text.
    static constexpr int kMaxSize = 1 << 20;

    SizeCache() = default;
    SizeCache(const SizeCache&) = delete;
    SizeCache& operator=(const SizeCache&) = delete;

    // Reads the registry value unless a non-empty text was loaded already.
    void load();
    std::optional<int> lookup(const std::string& key);
    // Sets the size when the key is new or its cached size is smaller, and then writes the
    // whole map back to the registry; otherwise (or for a size out of range) nothing changes.
    void store(const std::string& key, int size);

    static std::string signatureKey(const std::string& thumbprint, bool embedRevocation) {
        return thumbprint + (embedRevocation ? "-1" : "-0");
    }
    void recordSignatureSize(const std::string& thumbprint, bool embedRevocation, int size) {
        store(signatureKey(thumbprint, embedRevocation), size);
    }
    void recordTimestampSize(const std::string& serverList, int size) { store(serverList, size); }

    // Deletes the stored values ("certSizeCache" and "certSizeTS") and forgets the sizes, so
    // that the next signing measures them anew (after a signature outgrew its estimate).
    void deleteStored();

    // Forgets what was loaded, so the next use reads the registry again.
    void resetForTesting();

private:
    void loadLocked();
    void writeBack();

    std::mutex m_mutex;

    std::string m_text;
    std::map<std::string, int> m_sizes;
};

} // namespace pdflib
