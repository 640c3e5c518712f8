// PlainCopy: writes an object value read from bytes straight in TokWriter's layout, without
// building a Tok tree, for objects that are written unchanged apart from their references.
//
// Only the plain forms are taken: numbers, names, strings, true/false/null, "n g R"
// references, arrays and dictionaries whose keys are names, white space and comments between
// tokens. Anything else (other keywords, a stray delimiter, a dictionary with an odd number of
// entries or a key that is not a name, nesting deeper than kMaxPlainDepth, an unterminated
// string or container, more than one value) makes copy() return false; the caller then
// parses the object and writes its tree, which gives the same bytes whenever copy() succeeds.
// Every byte read is bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdflib/syntax/tok.h"

namespace pdflib {

// Deeper nesting is left to the parser (which caps it higher).
inline constexpr int kMaxPlainDepth = 200;

class PlainCopy {
public:
    // How the value ends.
    enum class End {
        Endobj, // the value, then the keyword "endobj" (an indirect object in a file)
        Input,  // the value, then the end of the bytes (a member of an object stream)
    };

    // Old object number -> new number; a target without one (0, or outside the map) is
    // written as null, as the writer writes a reference to an object that does not exist.
    struct Renumbering {
        const int32_t* map = nullptr;
        size_t size = 0;
    };

    // Appends the value's bytes to `out` and returns true; false (with `out` cut back to its
    // size on entry) when the bytes hold anything but the plain forms.
    bool copy(std::string_view bytes, End end, Renumbering renumbering, std::string& out);

private:
    enum class Kind : uint8_t { Number, Name, String, True, False, Null, Ref, Array, Dict, Close };
    struct Item {
        Kind kind;
        uint32_t start; // text offset in the bytes (Number, Name, String)
        uint32_t length;
        // Ref: the new number (0: written as null). Array, Dict: direct children. Close: 0.
        int32_t value;
    };
    struct Open {
        uint32_t item; // index of the Array or Dict item
        int32_t count; // children so far
    };

    bool tokenize(std::string_view bytes, End end, Renumbering renumbering);
    void emit(std::string_view bytes, std::string& out) const;

    // Reused between calls: no allocation per object once they have grown.
    std::vector<Item> m_items;
    std::vector<Open> m_open;
};

// The same renumbering on a parsed value's reference nodes (the tree path): each reference
// takes its new number and keeps the old one in priorObjNum; one without a new number
// becomes null.
void renumberReferences(const TokVector& references, PlainCopy::Renumbering renumbering);

} // namespace pdflib
