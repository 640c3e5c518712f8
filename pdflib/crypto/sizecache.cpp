/*
 * Remembers sizes in bytes per key text and keeps them in one registry value as "key;size;" text.
 * loadLocked reads and parses that text once and fills the sorted map. store only ever raises a
 * size and rewrites the whole value through writeBack. Every public method takes m_mutex, and the
 * *Locked and writeBack helpers expect it held. deleteStored and resetForTesting empty both the
 * text and the map, so the next use reads the registry again.
 */
#include "pdflib/crypto/sizecache.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/registry.h"

namespace pdflib {

namespace {

constexpr char kValueName[] = "certSizeCache";

// Splits at ';' and drops empty pieces. For example, "abc-1;4096;;ts;2000;" gives [abc-1, 4096,
// ts, 2000]. Text without ';' is a single piece, and empty text gives none.
std::vector<std::string> splitPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t end = text.find(';', pos);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > pos)
            pieces.push_back(text.substr(pos, stop - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return pieces;
}

// A stored size: its leading decimal digits, when they make a plausible size (1 to
// SizeCache::kMaxSize); nothing for a negative, zero, oversized or unreadable one.
std::optional<int> parseSize(const std::string& text) {
    int value = 0;
    // from_chars stops at the first non-digit, so "12x" reads as 12. A value that overflows int
    // sets error and is dropped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value <= 0 || value > SizeCache::kMaxSize)
        return std::nullopt;
    return value;
}

} // namespace

void SizeCache::load() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    loadLocked();
}

void SizeCache::loadLocked() {
    // The loaded text, not the map, marks the cache as loaded. While the stored value is absent or
    // empty, each call reads the registry again.
    if (!m_text.empty())
        return;
    m_text = platform::registryReadString(platform::kVellumkeepKey, kValueName).value_or("");
    const std::vector<std::string> pieces = splitPieces(m_text);
    bool dropped = false;
    // Pieces pair up as key then size, and a last unpaired piece is ignored. A key seen twice
    // keeps its last valid size.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        if (const auto size = parseSize(pieces[i + 1]))
            m_sizes[pieces[i]] = *size;
        else
            dropped = true;
    }
    // A damaged or hostile value is written back without what was ignored.
    if (dropped)
        writeBack();
}

void SizeCache::writeBack() {
    std::string text;
    // The map iterates in key order, so the text is rewritten sorted and without duplicates, e.g.
    // "a-0;900;b-1;4100;".
    for (const auto& [name, value] : m_sizes)
        text += name + ";" + std::to_string(value) + ";";
    m_text = text;
    // A registry that cannot be written leaves the cache in memory only.
    (void)platform::registryWriteString(platform::kVellumkeepKey, kValueName, text);
}

std::optional<int> SizeCache::lookup(const std::string& key) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    loadLocked();
    const auto it = m_sizes.find(key);
    if (it == m_sizes.end())
        return std::nullopt;
    return it->second;
}

void SizeCache::store(const std::string& key, int size) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    loadLocked();
    if (size <= 0 || size > kMaxSize)
        return;
    const auto it = m_sizes.find(key);
    // An equal or smaller size leaves the map and the registry untouched, so cached sizes only
    // grow.
    if (it != m_sizes.end() && it->second >= size)
        return;
    m_sizes[key] = size;
    writeBack();
}

void SizeCache::deleteStored() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    (void)platform::registryDeleteValue(platform::kVellumkeepKey, "certSizeTS");
    (void)platform::registryDeleteValue(platform::kVellumkeepKey, kValueName);
    m_text.clear();
    m_sizes.clear();
}

void SizeCache::resetForTesting() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_text.clear();
    m_sizes.clear();
}

} // namespace pdflib
