/*
 * Records, by object number, where each set-aside stream's data lies, and answers lookups from
 * that record. add appends entries in any order and marks the number in a per-number bitmap,
 * clearing the sorted flag when a number does not rise. find checks the bitmap first, sorts and
 * removes duplicates only when needed, then binary-searches. keywordBefore works alone, stepping
 * back from a data start to the "stream" keyword.
 */
#include "pdflib/document/streamspans.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pdflib {

bool StreamSpans::add(int n, Span span) {
    if (n <= 0 || span.dataStart < 0 || span.length < 0 ||
        span.length > std::numeric_limits<uint32_t>::max())
        return false;
    const auto i = static_cast<size_t>(n);
    if (m_recorded.size() <= i)
        m_recorded.resize(i + 1 + i / 2, false);
    m_recorded[i] = true;
    // An equal number also clears the flag: recording the same object again leaves a duplicate
    // that sort must drop.
    if (!m_entries.empty() && m_entries.back().n >= n)
        m_sorted = false;
    m_entries.push_back({n, static_cast<uint32_t>(span.length), span.dataStart});
    return true;
}

void StreamSpans::sort() {
    // Entries of the same number keep their order: the last one recorded stays.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.n < b.n; });
    size_t kept = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        // Within a run of equal numbers only the last entry is kept, which stable_sort left as the
        // one recorded last.
        if (i + 1 < m_entries.size() && m_entries[i + 1].n == m_entries[i].n)
            continue;
        m_entries[kept++] = m_entries[i];
    }
    m_entries.resize(kept);
    m_sorted = true;
}

bool StreamSpans::find(int n, Span& span) {
    if (n <= 0 || static_cast<size_t>(n) >= m_recorded.size() ||
        !m_recorded[static_cast<size_t>(n)])
        return false;
    // Sorting waits until a lookup, so a long run of adds costs no repeated sorting.
    if (!m_sorted)
        sort();
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), n,
                                     [](const Entry& e, int value) { return e.n < value; });
    if (it == m_entries.end() || it->n != n)
        return false;
    span = {it->dataStart, static_cast<int64_t>(it->length)};
    return true;
}

void StreamSpans::clear() {
    m_entries = {};
    m_recorded = {};
    m_sorted = true;
}

int64_t StreamSpans::keywordBefore(std::span<const uint8_t> image, int64_t dataStart) {
    if (dataStart < 0 || static_cast<uint64_t>(dataStart) > image.size())
        return -1;
    int64_t end = dataStart;
    // Steps back over "\n", then over "\r", so "\r\n", "\n" and a lone "\r" are all passed; for
    // "stream\r\n" with data at 8, end becomes 6 and 0 is returned.
    if (end > 0 && image[static_cast<size_t>(end - 1)] == '\n')
        --end;
    if (end > 0 && image[static_cast<size_t>(end - 1)] == '\r')
        --end;
    if (end < 6 || std::memcmp(image.data() + end - 6, "stream", 6) != 0)
        return -1;
    return end - 6;
}

} // namespace pdflib
