/*
 * Finds a UTF-16 unit's record by binary search, so the code-page table must be sorted by unicode.
 * Among equal records the one for code page 1252 wins, otherwise the first; an absent unit gives
 * null.
 */
#include <algorithm>

#include "pdflib/appearance/codepagetable.h"

namespace pdflib {

const CodePageRecord* findCodePageRecord(char16_t unicode) {
    const CodePageRecord* begin = kCodePageTable;
    const CodePageRecord* end = kCodePageTable + kCodePageTableSize;
    const CodePageRecord* first =
        std::lower_bound(begin, end, unicode, [](const CodePageRecord& r, char16_t u) {
            return r.unicode < static_cast<uint16_t>(u);
        });
    if (first == end || first->unicode != unicode)
        return nullptr;
    for (const CodePageRecord* r = first; r != end && r->unicode == unicode; ++r)
        if (r->codePage == 1252)
            return r;
    return first;
}

} // namespace pdflib
