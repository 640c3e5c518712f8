/*
 * Stores cross-reference entries by object number, decodes cross-reference stream rows into them,
 * and indexes every "n g obj" header of a file image by position and by number. Entries are
 * written through set, which keeps the first value written for a number, or put, which overwrites.
 * Both ignore numbers outside 0..limit. readXrefStreamRows feeds set row by row and skips rows
 * whose fields do not fit. ObjHeaderIndex is built in one scan and afterwards only queried by
 * binary search.
 */
#include "pdflib/document/xreftable.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pdflib {

// Only tab, line feed, carriage return and space count here. Form feed and NUL do not.
bool isPdfWhiteSpace(uint8_t c) {
    return c == 9 || c == 10 || c == 13 || c == 32;
}

bool XrefTable::set(int n, uint8_t type, int32_t offset, int32_t index) {
    if (n < 0 || n > m_limit)
        return false;
    // A slot that exists but still has type kUnset may be written. Only an entry already set
    // blocks the write.
    if (static_cast<size_t>(n) < m_entries.count() &&
        m_entries[static_cast<size_t>(n)].type != kUnset)
        return false;
    put(n, type, offset, index);
    return true;
}

void XrefTable::put(int n, uint8_t type, int32_t offset, int32_t index) {
    if (n < 0 || n > m_limit)
        return;
    const auto i = static_cast<size_t>(n);
    // When the table is shorter than i+1, slot i is created first so the assignment below has
    // somewhere to go.
    if (i >= m_entries.count())
        m_entries.set(i, XrefEntry{});
    m_entries[i] = XrefEntry{type, offset, index};
}

const XrefTable::XrefEntry* XrefTable::find(int n) const {
    if (n < 0 || static_cast<size_t>(n) >= m_entries.count())
        return nullptr;
    return &m_entries[static_cast<size_t>(n)];
}

XrefTable::XrefEntry* XrefTable::find(int n) {
    if (n < 0 || static_cast<size_t>(n) >= m_entries.count())
        return nullptr;
    return &m_entries[static_cast<size_t>(n)];
}

namespace {
// Big-endian unsigned field; false when it does not fit 63 bits.
bool readField(const uint8_t* p, int64_t width, uint64_t& value) {
    value = 0;
    for (int64_t i = 0; i < width; ++i) {
        // If any of the top nine bits are set, the next shift by 8 would reach bit 63, so only
        // values of up to 63 bits pass. For example, eight bytes starting 0x80 fail on the last
        // byte, while 0x7F passes. Width 0 gives 0.
        if (value >> 55)
            return false;
        value = (value << 8) | p[i];
    }
    return true;
}
} // namespace

int readXrefStreamRows(XrefTable& table, std::span<const uint8_t> data, const int64_t widths[3],
                       const std::vector<std::pair<int64_t, int64_t>>& index, int* unknownTypes) {
    // Capping each width at the data size also keeps rowSize from overflowing.
    for (int i = 0; i < 3; ++i)
        if (widths[i] < 0 || widths[i] > static_cast<int64_t>(data.size()))
            return 0;
    const int64_t rowSize = widths[0] + widths[1] + widths[2];
    if (rowSize <= 0)
        return 0;
    // Only whole rows are read, and a trailing partial row is ignored. For example, widths 1, 2, 1
    // over 10 bytes give 2 rows.
    const int64_t rows = static_cast<int64_t>(data.size()) / rowSize;
    int64_t row = 0;
    for (const auto& [first, count] : index) {
        // row runs on across all index pairs. Stopping at rows keeps every read inside data even
        // when the counts claim more.
        for (int64_t k = 0; k < count && row < rows; ++k, ++row) {
            const int64_t num = first + k;
            // A number outside int32 still uses up its row, because row advances with k.
            if (num < 0 || num > std::numeric_limits<int32_t>::max())
                continue;
            const uint8_t* p = data.data() + row * rowSize;
            // type starts at 1, so a zero-width type field reads as in use.
            uint64_t type = 1, f2 = 0, f3 = 0;
            if (widths[0] > 0 && !readField(p, widths[0], type))
                continue;
            if (!readField(p + widths[0], widths[1], f2) ||
                !readField(p + widths[0] + widths[1], widths[2], f3))
                continue;
            // Both fields are checked whatever the type, so an oversized third field drops even a
            // type 1 row, which does not store it.
            if (f2 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
                f3 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                continue;
            const int n = static_cast<int>(num);
            switch (type) {
            case 0:
                table.set(n, XrefTable::kFree, 0);
                break;
            case 1:
                table.set(n, XrefTable::kInUse, static_cast<int32_t>(f2));
                break;
            case 2:
                table.set(n, XrefTable::kCompressed, static_cast<int32_t>(f2),
                          static_cast<int32_t>(f3));
                break;
            default:
                if (unknownTypes) // unknown types leave the entry unset
                    ++*unknownTypes;
                break;
            }
        }
        if (row >= rows)
            break;
    }
    // The count includes rows skipped for bad numbers, bad fields or unknown types.
    return static_cast<int>(row);
}

ObjHeaderIndex::ObjHeaderIndex(std::span<const uint8_t> image) {
    const uint8_t* base = image.data();
    const int64_t size = static_cast<int64_t>(image.size());
    int64_t pos = 0;
    while (pos + 3 <= size) {
        // Searching only up to size-2 keeps kw+1 and kw+2 in bounds for the 'b' and 'j' tests.
        const void* hit = std::memchr(base + pos, 'o', static_cast<size_t>(size - pos - 2));
        if (!hit)
            break;
        const int64_t kw = static_cast<const uint8_t*>(hit) - base;
        // On a miss the scan moves on by one byte, so a candidate starting inside the rejected one
        // is still found.
        pos = kw + 1;
        // kw == 0 is tested before base[kw - 1] is read, so index -1 is never touched.
        if (base[kw + 1] != 'b' || base[kw + 2] != 'j' || kw == 0 || !isPdfWhiteSpace(base[kw - 1]))
            continue;
        // Backward: white space, generation digits, white space, object number digits.
        int64_t p = kw - 1;
        while (p >= 0 && isPdfWhiteSpace(base[p]))
            --p;
        const int64_t genEnd = p;
        while (p >= 0 && base[p] >= '0' && base[p] <= '9')
            --p;
        // p == genEnd means there were no generation digits. The byte before the digits must be
        // white space, and p < 0 means the image began with them.
        if (p == genEnd || p < 0 || !isPdfWhiteSpace(base[p]))
            continue;
        while (p >= 0 && isPdfWhiteSpace(base[p]))
            --p;
        const int64_t numEnd = p;
        while (p >= 0 && base[p] >= '0' && base[p] <= '9')
            --p;
        // p may reach -1 when the object number starts the image. afterSpace then counts it as
        // following white space.
        if (p == numEnd)
            continue;
        const int64_t start = p + 1;
        int64_t value = 0;
        // A number of 11 or more digits becomes -1 at once. A 10-digit value can still exceed
        // INT32_MAX and is turned into -1 below. For example, "12 0 obj" gives 12.
        for (int64_t i = start; i <= numEnd && value >= 0; ++i)
            value = (numEnd - start >= 10) ? -1 : value * 10 + (base[i] - '0');
        const int32_t objNum = (value < 0 || value > std::numeric_limits<int32_t>::max())
                                   ? -1
                                   : static_cast<int32_t>(value);
        // kw only grows, so headers end up sorted by position, which the searches below rely on.
        m_headers.push_back(Header{start, kw, objNum, p < 0 || isPdfWhiteSpace(base[p])});
        pos = kw + 3;
    }
    m_byNum.reserve(m_headers.size());
    // Only headers with a valid number that follow white space get into m_byNum. "x12 0 obj" stays
    // in headers, but lastHeaderFor cannot find it.
    for (size_t i = 0; i < m_headers.size(); ++i)
        if (m_headers[i].objNum >= 0 && m_headers[i].afterSpace)
            m_byNum.emplace_back(m_headers[i].objNum, static_cast<int32_t>(i));
    // Stable sort keeps file order within one number, so the last one is the latest.
    std::stable_sort(m_byNum.begin(), m_byNum.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

const ObjHeaderIndex::Header* ObjHeaderIndex::firstKeywordFrom(int64_t from) const {
    auto it = std::lower_bound(m_headers.begin(), m_headers.end(), from,
                               [](const Header& h, int64_t v) { return h.keyword < v; });
    return it == m_headers.end() ? nullptr : &*it;
}

const ObjHeaderIndex::Header* ObjHeaderIndex::lastKeywordEndingBy(int64_t to) const {
    auto it = std::upper_bound(m_headers.begin(), m_headers.end(), to,
                               [](int64_t v, const Header& h) { return v < h.keyword + 3; });
    return it == m_headers.begin() ? nullptr : &*(it - 1);
}

const ObjHeaderIndex::Header* ObjHeaderIndex::lastHeaderFor(int n) const {
    auto it = std::upper_bound(m_byNum.begin(), m_byNum.end(), n,
                               [](int v, const auto& e) { return v < e.first; });
    // upper_bound lands just past the run of entries for n. The entry before it is that run's
    // last, the latest in the file, or a smaller number when n is absent.
    if (it == m_byNum.begin() || (it - 1)->first != n)
        return nullptr;
    return &m_headers[static_cast<size_t>((it - 1)->second)];
}

} // namespace pdflib
