// The cross-reference index of a document (where each object lies), the decoding of
// cross-reference stream rows, and the one-pass index of every "n g obj" header in a file
// image that the object loader falls back to when the index is wrong.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/vector.h"

namespace pdflib {

class XrefTable {
public:
    struct XrefEntry {
        uint8_t type = 0;   // 0 unset, 'n' in use, 'f' free, 'c' in an object stream
        int32_t offset = 0; // 'n': byte offset of the object; 'c': number of the object stream
        int32_t index = 0;  // 'c': index of the object within the stream
    };
    static constexpr uint8_t kUnset = 0;
    static constexpr uint8_t kInUse = 'n';
    static constexpr uint8_t kFree = 'f';
    static constexpr uint8_t kCompressed = 'c';
    // PDF's own limit on the number of indirect objects; higher numbers are ignored.
    static constexpr int kMaxObjNum = 8388607;

    XrefTable() : m_entries(200) {}

    // Highest object number accepted (numbers above it are ignored, so a hostile section
    // cannot make the table huge). Defaults to kMaxObjNum.
    void setLimit(int maxObjNum) { m_limit = maxObjNum < kMaxObjNum ? maxObjNum : kMaxObjNum; }
    int limit() const { return m_limit; }

    // Sets entry n unless it is set already: sections are read newest first, so the first
    // one read for a number wins. Returns whether the entry was written.
    bool set(int n, uint8_t type, int32_t offset, int32_t index = 0);
    // Overwrites entry n (used by reconstruction and offset correction).
    void put(int n, uint8_t type, int32_t offset, int32_t index = 0);

    // Entry n, or nullptr when n is outside the table.
    const XrefEntry* find(int n) const;
    XrefEntry* find(int n);

    // Number of entries (highest object number set + 1), 0 when empty.
    int count() const { return static_cast<int>(m_entries.count()); }
    bool empty() const { return m_entries.empty(); }
    void clear() { m_entries.clear(); }

private:
    Vector<XrefEntry> m_entries;
    int m_limit = kMaxObjNum;
};

// Decodes the rows of a cross-reference stream into `table`. `widths` are the three /W
// fields (none negative); `index` lists (first object number, count) pairs. Rows are never
// read past the end of `data`; a type field of width 0 means type 1; fields wider than 4
// bytes are read in full and a value that does not fit an offset leaves the entry unset.
// Returns the number of rows read; `unknownTypes`, when given, counts the rows of a type other
// than 0, 1 and 2 (which leave their entry unset: damaged or undecoded data).
int readXrefStreamRows(XrefTable& table, std::span<const uint8_t> data, const int64_t widths[3],
                       const std::vector<std::pair<int64_t, int64_t>>& index,
                       int* unknownTypes = nullptr);

// Every object header of a file image: "digits ws digits ws obj" where the byte before
// "obj" is white space. Built by one pass over the image.
class ObjHeaderIndex {
public:
    struct Header {
        int64_t start;   // offset of the object number's first digit
        int64_t keyword; // offset of "obj"
        int32_t objNum;  // -1 when the number does not fit
        bool afterSpace; // the number follows white space (or starts the image)
    };

    explicit ObjHeaderIndex(std::span<const uint8_t> image);

    const std::vector<Header>& headers() const { return m_headers; }
    // First header whose "obj" starts at or after `from`; nullptr when none.
    const Header* firstKeywordFrom(int64_t from) const;
    // Last header whose "obj" ends at or before `to`; nullptr when none.
    const Header* lastKeywordEndingBy(int64_t to) const;
    // The last header in the image for object n that follows white space; nullptr if none.
    const Header* lastHeaderFor(int n) const;

private:
    std::vector<Header> m_headers;                    // by position
    std::vector<std::pair<int32_t, int32_t>> m_byNum; // (objNum, index of its last header)
};

bool isPdfWhiteSpace(uint8_t c);

} // namespace pdflib
