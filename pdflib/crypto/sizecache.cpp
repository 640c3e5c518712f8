#include "pdflib/crypto/sizecache.h"

#include <charconv>
#include <vector>

#include "platform/registry.h"

namespace pdflib {

namespace {

constexpr char kValueName[] = "certSizeCache";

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

// Decimal text as the runtime's atoi reads it: leading digits, 0 when there are none.
int parseSize(const std::string& text) {
    int value = 0;
    const char* begin = text.data();
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++begin;
    std::from_chars(begin, text.data() + text.size(), value);
    return !text.empty() && text[0] == '-' ? -value : value;
}

} // namespace

SizeCache& SizeCache::instance() {
    static SizeCache cache;
    return cache;
}

void SizeCache::load() {
    if (!m_text.empty())
        return;
    m_text = platform::registryReadString(platform::kVellumkeepKey, kValueName).value_or("");
    const std::vector<std::string> pieces = splitPieces(m_text);
    for (size_t i = 0; i + 1 < pieces.size(); i += 2)
        m_sizes[pieces[i]] = parseSize(pieces[i + 1]);
}

std::optional<int> SizeCache::lookup(const std::string& key) {
    load();
    const auto it = m_sizes.find(key);
    if (it == m_sizes.end())
        return std::nullopt;
    return it->second;
}

void SizeCache::store(const std::string& key, int size) {
    load();
    const auto it = m_sizes.find(key);
    if (it != m_sizes.end() && it->second >= size)
        return;
    m_sizes[key] = size;
    std::string text;
    for (const auto& [name, value] : m_sizes)
        text += name + ";" + std::to_string(value) + ";";
    m_text = text;
    // A registry that cannot be written leaves the cache in memory only.
    (void)platform::registryWriteString(platform::kVellumkeepKey, kValueName, text);
}

void SizeCache::deleteStored() {
    (void)platform::registryDeleteValue(platform::kVellumkeepKey, "certSizeTS");
    (void)platform::registryDeleteValue(platform::kVellumkeepKey, kValueName);
    m_text.clear();
    m_sizes.clear();
}

void SizeCache::resetForTesting() {
    m_text.clear();
    m_sizes.clear();
}

} // namespace pdflib
