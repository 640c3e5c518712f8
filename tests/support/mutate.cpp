/*
 * Makes one damaged copy per call. Every position and amount comes from the raw generator output
 * reduced by modulo, so a given seed and kind give the same bytes.
 */
#include "support/mutate.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace vktest {

std::string mutate(std::string bytes, int kind, std::mt19937& rng) {
    const size_t size = bytes.size();
    // Inputs under two bytes come back unchanged, which also keeps every modulo divisor below
    // nonzero.
    if (size < 2)
        return bytes;
    switch (kind) {
    case 0:
        // The new length runs from a quarter of the size up to one byte short of it; for 100
        // bytes, 25 to 99.
        bytes.resize(size / 4 + rng() % (size - size / 4));
        break;
    case 1:
        // One to four single-bit flips, each at a random byte; the same byte can be hit twice.
        for (int i = 1 + int(rng() % 4); i > 0; --i)
            bytes[rng() % size] ^= char(1u << (rng() % 8));
        break;
    case 2: {
        const size_t at = rng() % size;
        // The range is clipped at the end of the data.
        const size_t n = std::min<size_t>(1 + rng() % 64, size - at);
        std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n), '\0');
        break;
    }
    case 3: {
        const size_t at = rng() % size;
        const size_t n = std::min<size_t>(1 + rng() % 256, size - at);
        // The copy goes right after its source, so the data grows by n bytes.
        bytes.insert(at + n, bytes.substr(at, n));
        break;
    }
    default: {
        std::vector<std::pair<size_t, size_t>> spots;
        for (const char* key : {"/Kids", "/Type", "/Count", "/Pages", " 0 obj"})
            for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1))
                spots.emplace_back(at, std::strlen(key));
        if (spots.empty())
            return mutate(std::move(bytes), 1, rng);
        const auto [at, n] = spots[rng() % spots.size()];
        // The offset skips the key's first character, so for /Kids only K, i, d or s changes.
        bytes[at + 1 + rng() % (n - 1)] ^= char(1u << (rng() % 8));
        break;
    }
    }
    return bytes;
}

} // namespace vktest
