/*
 * Implements Tok, the node of a parsed PDF object tree: its allocation, construction, lookup and
 * editing. A node's text is either an owned, NUL-terminated copy or a view into memory it does not
 * own. removeItem, replaceItem and removeEntry call ownText on what they detach, so views into the
 * old span move into the new copy or are copied child by child. Children sit in a separately
 * allocated Children with parallel keys and items vectors, created on first add, and the
 * destructor deletes the whole subtree. Nodes and Children draw memory from per-thread free lists
 * of their exact size.
 */
#include "pdflib/syntax/tok.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/trace.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tokwriter.h"

namespace pdflib {

namespace {

// Always NUL-terminated and allocated with new[], matching the delete[] in clearText; empty text
// still gets a one-byte buffer.
char* copyText(std::string_view text) {
    char* copy = new char[text.size() + 1];
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    return copy;
}

// These types keep their value in intValue, so when a node is made independent its text is
// dropped, not copied.
bool dropsTextOnOwn(TokType type) {
    return type == TokType::Null || type == TokType::Boolean || type == TokType::Reference;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_TOK_RECYCLING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VK_TOK_RECYCLING 0
#endif
#endif
#ifndef VK_TOK_RECYCLING
#define VK_TOK_RECYCLING 1
#endif

// Blocks of one size freed on this thread, kept for the next allocation of that size. A parse
// builds and drops trees of small nodes by the million (an object is read, inspected and set
// aside again), and a list costs a fraction of the general allocator. The list is bounded;
// what it holds goes back to the allocator when the thread ends. Sanitizer builds bypass it,
// so that a node used after it was freed is still caught.
template <size_t Size>
class RecycledBlocks {
public:
    RecycledBlocks() = default;
    RecycledBlocks(const RecycledBlocks&) = delete;
    RecycledBlocks& operator=(const RecycledBlocks&) = delete;
    ~RecycledBlocks() {
        while (m_head) {
            Block* next = m_head->next;
            ::operator delete(m_head);
            m_head = next;
        }
        m_count = 0;
    }

    void* take() {
        if (!VK_TOK_RECYCLING || !m_head)
            return ::operator new(Size);
        Block* block = m_head;
        m_head = block->next;
        --m_count;
        return block;
    }
    // The freed block's first bytes become the list link, which the static_assert on Size
    // guarantees fits. Past kMaxKept blocks, memory goes straight back to the allocator.
    void give(void* p) {
        if (!VK_TOK_RECYCLING || m_count >= kMaxKept) {
            ::operator delete(p);
            return;
        }
        m_head = new (p) Block{m_head};
        ++m_count;
    }

private:
    struct Block {
        Block* next;
    };
    static_assert(Size >= sizeof(Block));
    // 64K blocks: a few MB at most.
    static constexpr size_t kMaxKept = size_t{1} << 16;
    Block* m_head = nullptr;
    size_t m_count = 0;
};

// One list per block size, per thread.
template <size_t Size>
RecycledBlocks<Size>& recycled() {
    // Built on first use in each thread and destroyed at thread exit, so take and give never share
    // a list across threads.
    thread_local RecycledBlocks<Size> blocks;
    return blocks;
}

// Only requests of exactly Size use the list; any other size goes to the global allocator.
template <size_t Size>
void* takeBlock(size_t size) {
    return size == Size ? recycled<Size>().take() : ::operator new(size);
}

// Sized delete passes the size that new received, so each block returns by the path it came from.
// Null is ignored.
template <size_t Size>
void giveBlock(void* p, size_t size) {
    if (!p)
        return;
    if (size == Size)
        recycled<Size>().give(p);
    else
        ::operator delete(p);
}

} // namespace

void* Tok::operator new(size_t size) {
    return takeBlock<sizeof(Tok)>(size);
}

void Tok::operator delete(void* p, size_t size) {
    giveBlock<sizeof(Tok)>(p, size);
}

void* Tok::Children::operator new(size_t size) {
    return takeBlock<sizeof(Children)>(size);
}

void Tok::Children::operator delete(void* p, size_t size) {
    giveBlock<sizeof(Children)>(p, size);
}

void destroyTokens(TokVector& list) {
    for (Tok* t : list)
        delete t;
    list.clear();
}

// Deleting the children recurses through the whole subtree before the node's own text is freed.
Tok::~Tok() {
    if (m_children) {
        destroyTokens(m_children->keys);
        destroyTokens(m_children->items);
    }
    clearText();
}

static_assert(sizeof(void*) != 8 || sizeof(Tok) <= 40, "keep Tok small");

// --- construction ---

TokPtr Tok::makeNull(int objNum) {
    return std::make_unique<Tok>(TokType::Null, objNum);
}

TokPtr Tok::makeBool(bool value, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Boolean, objNum);
    t->intValue = value ? 1 : 0;
    return t;
}

TokPtr Tok::makeInt(int value, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Number, objNum);
    t->intValue = value;
    return t;
}

TokPtr Tok::makeRef(int target, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Reference, objNum);
    t->intValue = target;
    return t;
}

TokPtr Tok::makeName(std::string_view text, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Name, objNum);
    t->setOwnedText(text);
    return t;
}

TokPtr Tok::makeReal(double value, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Number, objNum);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    t->isReal = true;
    t->intValue = static_cast<int32_t>(std::strtol(buffer, nullptr, 10));
    t->setOwnedText(buffer);
    return t;
}

TokPtr Tok::makeString(std::u16string_view text, int objNum) {
    return makeStringSource(textToPdfString(text), objNum);
}

TokPtr Tok::makeStringSource(std::string_view source, int objNum) {
    auto t = std::make_unique<Tok>(TokType::String, objNum);
    t->setOwnedText(source);
    return t;
}

TokPtr Tok::makeKeyword(std::string_view word, int objNum) {
    auto t = std::make_unique<Tok>(TokType::Keyword, objNum);
    t->setOwnedText(word);
    return t;
}

TokPtr Tok::makeArray(int objNum) {
    return std::make_unique<Tok>(TokType::Array, objNum);
}

TokPtr Tok::makeDict(int objNum) {
    return std::make_unique<Tok>(TokType::Dictionary, objNum);
}

TokPtr Tok::makeView(TokType type, const char* text, int length, int objNum) {
    auto t = std::make_unique<Tok>(type, objNum);
    t->setViewText(text, length);
    return t;
}

TokPtr Tok::makeIdentityMatrix(int objNum) {
    auto a = makeArray(objNum);
    for (int v : {1, 0, 0, 1, 0, 0})
        a->addItem(makeInt(v, objNum));
    return a;
}

TokPtr Tok::makeMatrix(const double values[6], int objNum) {
    auto a = makeArray(objNum);
    for (int i = 0; i < 6; ++i)
        a->addItem(makeReal(values[i], objNum));
    return a;
}

TokPtr Tok::makeWidthsArray(const int widths[224], int objNum) {
    auto a = makeArray(objNum);
    for (int i = 0; i < 224; ++i)
        a->addItem(makeInt(widths[i], objNum));
    return a;
}

TokPtr Tok::makeFontBBoxArray(int objNum) {
    auto a = makeArray(objNum);
    for (int v : {-665, -210, 2000, 728})
        a->addItem(makeInt(v, objNum));
    return a;
}

// --- reading ---

bool Tok::isType(const Tok* name) const {
    if (!name)
        return false;
    return isType(name->text());
}

// Only dictionaries match. Keys and names are compared by their full stored text, slash included,
// as the key /Type shows.
bool Tok::isType(std::string_view name) const {
    if (type != TokType::Dictionary)
        return false;
    const Tok* value = get("/Type");
    return value && value->equals(TokType::Name, name);
}

// Linear scan for the first key whose name text matches, passing over null key slots; -1 when the
// node lacks either list.
int Tok::findKey(std::string_view key) const {
    if (!keys() || !items())
        return -1;
    const int n = static_cast<int>(keys()->count());
    for (int i = 0; i < n; ++i) {
        const Tok* k = (*keys())[static_cast<size_t>(i)];
        if (k && k->equals(TokType::Name, key))
            return i;
    }
    return -1;
}

Tok* Tok::get(std::string_view key) const {
    const int i = findKey(key);
    return i < 0 ? nullptr : getItem(i);
}

int Tok::itemCount() const {
    return items() ? static_cast<int>(items()->count()) : 0;
}

int Tok::keyCount() const {
    return keys() ? static_cast<int>(keys()->count()) : 0;
}

Tok* Tok::getItem(int i) const {
    return (items() && i >= 0) ? items()->get(static_cast<size_t>(i)) : nullptr;
}

Tok* Tok::getKey(int i) const {
    return (keys() && i >= 0) ? keys()->get(static_cast<size_t>(i)) : nullptr;
}

// View text is not NUL-terminated, so at most 30 bytes are copied into a terminated buffer for
// strtod. Non-real numbers convert intValue directly.
double Tok::getReal() const {
    if (!isReal)
        return static_cast<double>(intValue);
    if (!m_text)
        VK_THROW("expected string");
    char buffer[31];
    const size_t n = static_cast<size_t>(m_textLength < 30 ? m_textLength : 30);
    std::memcpy(buffer, m_text, n);
    buffer[n] = 0;
    return std::strtod(buffer, nullptr);
}

std::string Tok::toText() const {
    return std::string(text());
}

// --- editing ---

TokVector& Tok::itemsList() {
    // Children is created on first use by either list, so leaf nodes carry only a null pointer.
    if (!m_children)
        m_children = std::make_unique<Children>();
    return m_children->items;
}

TokVector& Tok::keysList() {
    if (!m_children)
        m_children = std::make_unique<Children>();
    return m_children->keys;
}

// The raw pointer is taken before release, so the unique_ptr still owns the node if add throws;
// the list owns it only after add succeeds.
Tok* Tok::addItem(TokPtr node) {
    Tok* raw = node.get();
    itemsList().add(raw);
    node.release();
    return raw;
}

Tok* Tok::insertFirst(TokPtr node) {
    Tok* raw = node.get();
    itemsList().insertAt(0, raw);
    node.release();
    return raw;
}

// The detached node is made to own its text, and its subtree's views are moved or copied, so it no
// longer depends on memory it viewed. An index out of range gives null.
TokPtr Tok::removeItem(int i) {
    if (i < 0 || i >= itemCount())
        return nullptr;
    TokPtr node(items()->remove(static_cast<size_t>(i)));
    if (node)
        node->ownText();
    return node;
}

// Swaps the slot in place, so indexes and the key at i stay the same; the old node is detached as
// in removeItem.
TokPtr Tok::replaceItem(int i, TokPtr node) {
    if (i < 0 || i >= itemCount())
        return nullptr;
    TokPtr old((*items())[static_cast<size_t>(i)]);
    (*items())[static_cast<size_t>(i)] = node.release();
    if (old)
        old->ownText();
    return old;
}

// The key name takes this node's objNum. Keys and items stay parallel, so entry i is keys[i] with
// items[i].
Tok* Tok::addEntry(std::string_view key, TokPtr value) {
    auto k = makeName(key, objNum);
    keysList().add(k.get());
    k.release();
    return addItem(std::move(value));
}

Tok* Tok::addKeyValue(TokPtr key, TokPtr value) {
    keysList().add(key.get());
    key.release();
    return addItem(std::move(value));
}

Tok* Tok::addEntry(std::string_view key, std::string_view nameText) {
    return addEntry(key, makeName(nameText, objNum));
}

Tok* Tok::addEntry(std::string_view key, int value) {
    return addEntry(key, makeInt(value, objNum));
}

Tok* Tok::addRefEntry(std::string_view key, int target) {
    return addEntry(key, makeRef(target, objNum));
}

// Key and value share index i; either half is null when its list lacks that index.
std::pair<TokPtr, TokPtr> Tok::removeEntry(int i) {
    TokPtr key;
    if (keys() && i >= 0 && i < keyCount()) {
        key.reset(keys()->remove(static_cast<size_t>(i)));
        if (key)
            key->ownText();
    }
    TokPtr value = removeItem(i);
    return {std::move(key), std::move(value)};
}

void Tok::setInt(int value) {
    clearText();
    intValue = value;
    isReal = false;
    type = TokType::Number;
}

// Up to four decimals, then trailing zeros and a bare point are trimmed, but only when a point is
// present: 2.5 gives 2.5, and 3.0 gives 3. Unlike makeReal, this leaves intValue at 0.
void Tok::setReal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    size_t n = std::strlen(buffer);
    if (std::memchr(buffer, '.', n)) {
        while (n > 0 && buffer[n - 1] == '0')
            --n;
        if (n > 0 && buffer[n - 1] == '.')
            --n;
    }
    intValue = 0;
    isReal = true;
    type = TokType::Number;
    setOwnedText(std::string_view(buffer, n));
}

// An existing entry must be a four-item array and is updated in place; otherwise a new array of
// reals is appended under key.
void Tok::setRect(std::string_view key, const double values[4]) {
    if (Tok* existing = get(key)) {
        if (existing->type != TokType::Array || existing->itemCount() != 4)
            VK_THROW("invalid array size");
        for (int i = 0; i < 4; ++i)
            existing->getItem(i)->setReal(values[i]);
        return;
    }
    auto array = makeArray(objNum);
    for (int i = 0; i < 4; ++i)
        array->addItem(makeReal(values[i], objNum));
    addEntry(key, std::move(array));
}

void Tok::setObjNum(int n) {
    objNum = n;
    if (keys())
        for (Tok* k : *keys())
            if (k)
                k->setObjNum(n);
    if (items())
        for (Tok* v : *items())
            if (v)
                v->setObjNum(n);
}

// Deep copy: the copy always owns its text, even where this node only views it, and null child
// slots stay null so keys and items remain aligned.
void Tok::cloneInto(Tok& copy) const {
    copy.type = type;
    copy.intValue = intValue;
    copy.isReal = isReal;
    copy.priorObjNum = priorObjNum;
    copy.objNum = objNum;
    copy.m_depth = m_depth;
    if (m_text)
        copy.setOwnedText(text());
    if (keys() && !keys()->empty()) {
        TokVector& copyKeys = copy.keysList();
        for (const Tok* k : *keys()) {
            TokPtr c = k ? k->clone() : nullptr;
            copyKeys.add(c.get());
            c.release();
        }
    }
    if (items() && !items()->empty()) {
        TokVector& copyItems = copy.itemsList();
        for (const Tok* v : *items()) {
            TokPtr c = v ? v->clone() : nullptr;
            copyItems.add(c.get());
            c.release();
        }
    }
}

TokPtr Tok::clone() const {
    auto copy = std::make_unique<Tok>();
    cloneInto(*copy);
    return copy;
}

// Children of a node whose span was copied: views inside the old span move into the copy;
// anything else (owned text, or a view elsewhere) is made independent on its own.
void Tok::rebase(const char* oldStart, const char* oldEnd, const char* newStart) {
    // For each direct child: an owning child keeps its text, but its own children are visited with
    // the same span, since they may still view it. A viewing child without value text is cleared.
    // One inside [oldStart, oldEnd) is shifted by the same offset, and one outside goes to
    // ownText. Example: with an old span at A, a child viewing A+10 and newStart B, the child then
    // views B+10.
    auto visit = [&](Tok* child) {
        if (!child || child->m_ownsText) {
            if (child)
                child->rebase(oldStart, oldEnd, newStart);
            return;
        }
        if (dropsTextOnOwn(child->type) || !child->m_text || child->m_textLength <= 0) {
            child->clearText();
        } else if (child->m_text >= oldStart && child->m_text + child->m_textLength <= oldEnd) {
            child->m_text = newStart + (child->m_text - oldStart);
        } else {
            child->ownText();
            return;
        }
        child->rebase(oldStart, oldEnd, newStart);
    };
    if (keys())
        for (Tok* k : *keys())
            visit(k);
    if (items())
        for (Tok* v : *items())
            visit(v);
}

// A node that already owns its text rebases onto itself: children viewing inside that text stay,
// and every other viewing child gets its own copy.
void Tok::ownText() {
    if (m_ownsText) {
        // The node's own text is safe; children viewing it stay, others are made safe.
        rebase(m_text, m_text + m_textLength, m_text);
        return;
    }
    // With no text to copy, the empty span holds no child view, so each viewing child below is
    // sent to ownText.
    if (dropsTextOnOwn(type) || !m_text || m_textLength <= 0) {
        clearText();
        rebase(nullptr, nullptr, nullptr);
        return;
    }
    // Copies the text, then moves children that viewed the old span to the same offsets in the
    // copy.
    const char* oldStart = m_text;
    const char* oldEnd = m_text + m_textLength;
    char* copy = copyText(text());
    m_text = copy;
    m_ownsText = true;
    rebase(oldStart, oldEnd, copy);
}

void Tok::dump() const {
    MemBuffer buffer;
    TokWriter writer(buffer);
    writer.write(this);
    traceText(buffer.text());
}

// Copies before clearing, so newText may point into the node's current text.
void Tok::setOwnedText(std::string_view newText) {
    char* copy = copyText(newText);
    clearText();
    m_text = copy;
    m_textLength = static_cast<int32_t>(newText.size());
    m_ownsText = true;
}

// A null pointer forces length 0; the viewed memory must outlive the view.
void Tok::setViewText(const char* newText, int length) {
    clearText();
    m_text = newText;
    m_textLength = newText ? length : 0;
    m_ownsText = false;
}

void Tok::clearText() {
    if (m_ownsText)
        delete[] m_text;
    m_text = nullptr;
    m_textLength = 0;
    m_ownsText = false;
}

} // namespace pdflib
