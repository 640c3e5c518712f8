// Tok: one node of a PDF value tree (number, name, string, reference, array, dictionary,
// keyword ...).
//
// Text. A node's text is either a view into bytes owned elsewhere (the file image, a decoded
// object stream, or the buffer of an ancestor that took ownership with ownText()) or a heap
// copy the node owns (ownsText()). Views must not outlive the bytes they point into.
//
// Ownership. A node owns its children (the `items` and `keys` lists and every node in them)
// and its text when ownsText() is set. Child lists are allocated on first insertion.
//
// Dictionaries hold keys and values index-aligned. A dictionary read from a file holds its
// entries in reverse source order; lookup scans from index 0 (so of two equal keys the later
// one in the file wins) and the serialiser writes from the last index down to 0, which
// restores source order and puts entries appended by the program first.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/vector.h"

namespace pdflib {

enum class TokType : int32_t {
    None = 0,
    Null = 1,
    Boolean = 2,
    Number = 3,
    String = 4,     // text = the complete source form, delimiters included
    Reference = 5,  // intValue = target object number
    Array = 6,      // items in order
    Dictionary = 7, // keys and items, index-aligned
    Keyword = 8,    // text = the bare word ("obj", "R", "[", "<<", operators ...)
    Name = 9,       // text = the name with its leading "/"
};

class Tok;
// A list of nodes. Owning or not depends on who holds it (a node owns its child lists; the
// reference lists of PdfObject do not own).
using TokVector = Vector<Tok*>;
using TokPtr = std::unique_ptr<Tok>;

inline constexpr size_t kTokVectorInitialCapacity = 5;

class Tok {
public:
    explicit Tok(TokType type = TokType::None, int objNum = 0) : type(type), objNum(objNum) {}
    ~Tok();
    Tok(const Tok&) = delete;
    Tok& operator=(const Tok&) = delete;
    // Nodes come from a per-thread list of recycled blocks (tok.cpp).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    // --- construction; every constructor takes the owning object number ---
    static TokPtr makeNull(int objNum = 0);
    static TokPtr makeBool(bool value, int objNum = 0);
    // An integer without text, written with "%d".
    static TokPtr makeInt(int value, int objNum = 0);
    static TokPtr makeRef(int target, int objNum = 0);
    // A name with an owned copy of text; the caller passes the leading "/".
    static TokPtr makeName(std::string_view text, int objNum = 0);
    // A real with owned text "%.3f" (2 becomes 2.000).
    static TokPtr makeReal(double value, int objNum = 0);
    // A string encoded from wide text (hex "<feff...>" or a literal in the ANSI code page).
    static TokPtr makeString(std::u16string_view text, int objNum = 0);
    // A string whose complete source form (with delimiters) is given, as an owned copy.
    static TokPtr makeStringSource(std::string_view source, int objNum = 0);
    static TokPtr makeKeyword(std::string_view word, int objNum = 0);
    static TokPtr makeArray(int objNum = 0);
    static TokPtr makeDict(int objNum = 0);
    // A node of any kind whose text is a view of bytes owned elsewhere (used by the parser).
    static TokPtr makeView(TokType type, const char* text, int length, int objNum = 0);

    // Builders for appearance resources.
    static TokPtr makeIdentityMatrix(int objNum = 0); // [1 0 0 1 0 0]
    static TokPtr makeMatrix(const double values[6], int objNum = 0);
    static TokPtr makeWidthsArray(const int widths[224], int objNum = 0);
    static TokPtr makeFontBBoxArray(int objNum = 0); // [-665 -210 2000 728]

    // --- reading ---
    bool is(TokType t) const { return type == t; }
    // Kind and text both equal (names compare with their "/").
    bool equals(TokType t, std::string_view text) const {
        return type == t && m_textLength == static_cast<int32_t>(text.size()) &&
               (text.empty() || std::memcmp(m_text, text.data(), text.size()) == 0);
    }
    // A dictionary whose /Type value equals the name node `name` (or the name text).
    bool isType(const Tok* name) const;
    bool isType(std::string_view name) const;
    // Index of the first key equal to the name `key`, or -1.
    int findKey(std::string_view key) const;
    // The value of `key`, or nullptr.
    Tok* get(std::string_view key) const;
    int itemCount() const;
    int keyCount() const;
    // Element / key i, or nullptr when out of range.
    Tok* getItem(int i) const;
    Tok* getKey(int i) const;
    // The numeric value: intValue for integers, else the (first 30 characters of the) text.
    double getReal() const;
    // The token's text as a byte string.
    std::string toText() const;

    std::string_view text() const { return {m_text, static_cast<size_t>(m_textLength)}; }
    const char* textData() const { return m_text; }
    int textLength() const { return m_textLength; }
    bool hasText() const { return m_text != nullptr; }
    bool ownsText() const { return m_ownsText; }

    // --- editing ---
    // Append an element; returns the node now held.
    Tok* addItem(TokPtr node);
    // Insert at index 0.
    Tok* insertFirst(TokPtr node);
    // Detach element i (nullptr when out of range). The detached subtree is made to own its
    // text, so it stays valid when this tree goes away.
    TokPtr removeItem(int i);
    // Replace element i, returning the old one (detached like removeItem).
    TokPtr replaceItem(int i, TokPtr node);
    // Append a key and its value (no check for an existing key); returns the value.
    Tok* addEntry(std::string_view key, TokPtr value);
    Tok* addEntry(std::string_view key, std::string_view nameText);
    Tok* addEntry(std::string_view key, int value);
    Tok* addRefEntry(std::string_view key, int target);
    // Append a key node and its value (the parser builds dictionaries this way).
    Tok* addKeyValue(TokPtr key, TokPtr value);
    // Detach key i and value i; both detached like removeItem.
    std::pair<TokPtr, TokPtr> removeEntry(int i);

    // Make the node an integer without text ("%d").
    void setInt(int value);
    // Make the node a real with owned text "%.4f" without trailing zeros or point.
    void setReal(double value);
    // Set the 4-element array under `key` (reals), or append a new one.
    void setRect(std::string_view key, const double values[4]);
    // Stamp objNum on this node and its whole subtree.
    void setObjNum(int n);
    // Deep copy with owned copies of every text.
    TokPtr clone() const;
    // Make a parsed tree independent of the bytes it was read from (see tok.cpp).
    void ownText();
    // Serialise to the debugger output.
    void dump() const;

    // Text management.
    void setOwnedText(std::string_view text);
    void setViewText(const char* text, int length);
    void clearText();
    // Lengthen a view (the parser's inline-image skip extends the "BI" token).
    void extendViewText(int extra) {
        if (!m_ownsText && m_text)
            m_textLength += extra;
    }

    // Nesting depth of a parsed compound node (1 for an array of scalars); the parser caps it.
    int nestDepth() const { return m_depth; }
    void setNestDepth(int depth) { m_depth = static_cast<uint16_t>(depth); }

    // The element list (dictionary values) and the key list; nullptr before the first
    // insertion.
    TokVector* items() const { return m_children ? &m_children->items : nullptr; }
    TokVector* keys() const { return m_children ? &m_children->keys : nullptr; }

    // Field order keeps a node at 40 bytes.
    TokType type = TokType::None;
    int32_t intValue = 0;
    // References only: the number before the writer renumbered, 0 otherwise.
    int32_t priorObjNum = 0;
    // The indirect object this node belongs to (0 outside any object).
    int32_t objNum = 0;
    bool isReal = false;

private:
    struct Children {
        TokVector items{kTokVectorInitialCapacity};
        TokVector keys{kTokVectorInitialCapacity};
        // Recycled like the nodes (tok.cpp).
        static void* operator new(size_t size);
        static void operator delete(void* p, size_t size);
    };
    TokVector& itemsList();
    TokVector& keysList();
    void cloneInto(Tok& copy) const;
    void rebase(const char* oldStart, const char* oldEnd, const char* newStart);

    bool m_ownsText = false;
    uint16_t m_depth = 0;
    int32_t m_textLength = 0;
    const char* m_text = nullptr;
    std::unique_ptr<Children> m_children;
};

// Free every node of a list and empty it.
void destroyTokens(TokVector& list);

// A node that is a dictionary (false for nullptr).
inline bool isDict(const Tok* t) {
    return t && t->is(TokType::Dictionary);
}

} // namespace pdflib
