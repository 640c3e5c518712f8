// Where an incremental update continues a file.
#pragma once

#include <cstdint>
#include <span>

namespace pdflib {

struct UpdateTarget {
    // Offset of the file's last cross-reference section (the update's /Prev).
    int64_t prevOffset = 0;
    // That section is a cross-reference stream (the update then writes one too).
    bool xrefStream = false;
    // A section was found there. Without one an update cannot chain to the earlier objects.
    bool found = false;
    // The object number of that section when it is a stream (a file's /Size need not
    // cover it: new objects must not take it), else 0.
    int sectionObjNum = 0;
};

// Reads the offset after the file's last "startxref" and looks at what stands there: "xref"
// is a table, "n g obj" a stream. When the tail names no section that can be found,
// `fallbackOffset` (where the reader found the last section) is used instead.
UpdateTarget findUpdateTarget(std::span<const uint8_t> file, int64_t fallbackOffset);

} // namespace pdflib
