#include "pdflib/document/pagelist.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/ex.h"
#include "base/trace.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

// Deeper trees are collected whole (real trees are a few levels deep).
constexpr int kMaxDescentDepth = 64;
// The key of the last page among the pages found by descent.
constexpr size_t kLastPage = std::numeric_limits<size_t>::max();

// A whole number written as one (a real /Count is no count).
bool wholeNumber(const Tok* t, int64_t& out) {
    if (!t || !t->is(TokType::Number))
        return false;
    if (t->hasText() && t->text().find_first_of(".eE") != std::string_view::npos)
        return false;
    out = t->intValue;
    return true;
}

bool namesParent(const Tok* dict, int32_t parent) {
    const Tok* p = dict->get("/Parent");
    return p && p->is(TokType::Reference) && p->intValue == parent;
}

// Reads the tree for a descent: each object once (a second meeting means the tree is not a
// tree), kids read only to be counted set aside again.
class TreeReader {
public:
    explicit TreeReader(PdfObjects& table) : m_table(table) {}
    ~TreeReader() {
        for (const int32_t n : m_counted)
            m_table.evict(n);
    }
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    // Object n as a kid: false when it was met before; `object` is null for a kid that
    // names no object (the full walk passes over it as well).
    bool visit(int32_t n, PdfObject*& object) {
        object = nullptr;
        if (n <= 0 || n >= m_table.count())
            return true;
        if (!m_seen.insert(n).second)
            return false;
        const bool wasAside = m_table.isEvicted(n);
        object = m_table.getObject(n);
        if (object && wasAside)
            m_counted.push_back(n);
        return true;
    }
    // Kid n is kept (on the way down), not set aside again.
    void keep(int32_t n) {
        m_counted.erase(std::remove(m_counted.begin(), m_counted.end(), n), m_counted.end());
    }

    // The /Kids array of node `dict` (followed through a reference), or nullptr.
    const Tok* kids(const Tok* dict) const {
        const Tok* k = dict->get("/Kids");
        if (k && k->is(TokType::Reference))
            k = m_table.getValue(k->intValue);
        return k && k->is(TokType::Array) ? k : nullptr;
    }

    // The pages below node `node` (number `nodeNum`) as the full walk finds them, reading
    // every object of the subtree; -1 when the subtree is one the full walk would mend or
    // that meets an object twice.
    int64_t pagesBelow(const PdfObject& node, int32_t nodeNum);

private:
    PdfObjects& m_table;
    std::unordered_set<int32_t> m_seen;
    std::vector<int32_t> m_counted;
};

enum class Kind { Page, Node, Other };

Kind kindOf(const PdfObject& object);

int64_t TreeReader::pagesBelow(const PdfObject& node, int32_t nodeNum) {
    struct Level {
        const Tok* kids;
        int32_t num;
        int next;
    };
    std::vector<Level> stack;
    const Tok* top = kids(node.value.get());
    if (!top)
        return -1;
    stack.push_back({top, nodeNum, 0});
    int64_t pages = 0;
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.kids->itemCount()) {
            stack.pop_back();
            continue;
        }
        const Tok* kid = level.kids->getItem(level.next++);
        const int32_t parent = level.num;
        PdfObject* object = nullptr;
        if (!kid || !kid->is(TokType::Reference) || !visit(kid->intValue, object))
            return -1;
        if (!object || !object->value)
            continue;
        const Kind kind = kindOf(*object);
        if (kind == Kind::Other || !namesParent(object->value.get(), parent))
            return -1;
        if (kind == Kind::Page) {
            ++pages;
            continue;
        }
        const Tok* below = kids(object->value.get());
        if (!below || stack.size() >= static_cast<size_t>(kMaxDescentDepth))
            return -1;
        stack.push_back({below, kid->intValue, 0});
    }
    return pages;
}

Kind kindOf(const PdfObject& object) {
    const Tok* v = object.value.get();
    if (!v || !v->is(TokType::Dictionary))
        return Kind::Other;
    const Tok* type = v->get("/Type");
    if (!type || !type->is(TokType::Name))
        return Kind::Other; // the full walk mends these
    if (type->equals(TokType::Name, "/Page"))
        return object.isPage() ? Kind::Page : Kind::Other;
    return type->equals(TokType::Name, "/Pages") ? Kind::Node : Kind::Other;
}

// The tree's root through `reader`, kept, with its /Count: false when the root is no /Pages
// node or its count is not one a document of the table's size can hold.
bool readRoot(TreeReader& reader, const PdfObjects& table, int32_t root, PdfObject*& node,
              int64_t& count) {
    if (!reader.visit(root, node) || !node || kindOf(*node) != Kind::Node)
        return false;
    reader.keep(root);
    return wholeNumber(node->value->get("/Count"), count) && count >= 0 && count < table.count();
}

} // namespace

void PageList::setTree(int32_t root, Owner owner) {
    m_numbers.clear();
    m_found.clear();
    m_root = root;
    m_owner = std::move(owner);
    m_lazy = true;
}

void PageList::clear() {
    m_numbers.clear();
    m_found.clear();
    m_lazy = false;
    m_root = 0;
    m_owner = {};
}

void PageList::collect() const {
    if (!m_lazy)
        return;
    // A copy: the walk may clear the list (and its owner) while it runs.
    const std::function<void()> walk = m_owner.collect;
    m_lazy = false;
    m_numbers.clear();
    m_found.clear();
    try {
        walk();
    } catch (...) {
        m_numbers.clear();
        m_lazy = static_cast<bool>(m_owner.collect);
        throw;
    }
}

size_t PageList::count() const {
    collect();
    return m_numbers.size();
}

bool PageList::empty() const {
    if (m_lazy) {
        int32_t n = 0;
        switch (descend(0, n)) {
        case Outcome::Page:
            return false;
        case Outcome::PastEnd:
            return true;
        case Outcome::Unsure:
            collect();
            break;
        }
    }
    return m_numbers.empty();
}

PageDict* PageList::read(int32_t number) const {
    if (!m_table)
        return nullptr;
    PdfObject* object = m_table->getObject(number);
    if (!object || !object->isPage())
        return nullptr;
    auto* page = static_cast<PageDict*>(object);
    page->objects = m_table.get();
    return page;
}

PageDict* PageList::readFound(int32_t number) const {
    PageDict* page = read(number);
    if (page && m_owner.prepare)
        m_owner.prepare(*page);
    return page;
}

PageDict* PageList::get(size_t i) const {
    if (m_lazy) {
        int32_t n = 0;
        switch (descend(i, n)) {
        case Outcome::Page:
            return readFound(n);
        case Outcome::PastEnd:
            return nullptr;
        case Outcome::Unsure:
            collect();
            break;
        }
    }
    return i < m_numbers.size() ? read(m_numbers[i]) : nullptr;
}

int32_t PageList::objNum(size_t i) const {
    if (m_lazy) {
        int32_t n = 0;
        switch (descend(i, n)) {
        case Outcome::Page:
            return n;
        case Outcome::PastEnd:
            return 0;
        case Outcome::Unsure:
            collect();
            break;
        }
    }
    return i < m_numbers.size() ? m_numbers[i] : 0;
}

PageDict* PageList::last() const {
    if (m_lazy) {
        int32_t n = 0;
        switch (descendToLast(n)) {
        case Outcome::Page:
            return readFound(n);
        case Outcome::PastEnd:
            return nullptr;
        case Outcome::Unsure:
            collect();
            break;
        }
    }
    return m_numbers.empty() ? nullptr : read(m_numbers.back());
}

PageDict* PageList::numbered(int page) const {
    if (page == -1)
        return last();
    const size_t index = page < 1 ? 0 : static_cast<size_t>(page) - 1;
    if (m_lazy) {
        int32_t n = 0;
        switch (descend(index, n)) {
        case Outcome::Page:
            return readFound(n);
        case Outcome::PastEnd:
            return last();
        case Outcome::Unsure:
            collect();
            break;
        }
    }
    if (m_numbers.empty())
        return nullptr;
    return get(std::min(index, m_numbers.size() - 1));
}

PageDict* PageList::member(int32_t n) const {
    if (m_lazy && m_table) {
        PdfObjects& table = *m_table;
        try {
            TreeReader reader(table);
            PdfObject* page = nullptr;
            if (!reader.visit(n, page) || !page || kindOf(*page) != Kind::Page)
                return nullptr;
            reader.keep(n);
            int32_t below = n;
            const Tok* dict = page->value.get();
            for (int depth = 0; depth < kMaxDescentDepth; ++depth) {
                const Tok* parentRef = dict->get("/Parent");
                if (!parentRef || !parentRef->is(TokType::Reference))
                    break;
                const int32_t parent = parentRef->intValue;
                PdfObject* node = nullptr;
                if (!reader.visit(parent, node) || !node || kindOf(*node) != Kind::Node)
                    break;
                reader.keep(parent);
                const Tok* kids = reader.kids(node->value.get());
                bool listed = false;
                for (int k = 0; kids && k < kids->itemCount() && !listed; ++k) {
                    const Tok* kid = kids->getItem(k);
                    listed = kid && kid->is(TokType::Reference) && kid->intValue == below;
                }
                if (!listed)
                    break;
                if (parent == m_root)
                    return readFound(n);
                below = parent;
                dict = node->value.get();
            }
        } catch (const Ex& e) {
            trace("Page %d not found through its parents - %s", n, e.message().c_str());
        }
        // Not settled by its parents (an orphan, a damaged chain): the whole list decides.
        collect();
    }
    return std::find(m_numbers.begin(), m_numbers.end(), n) != m_numbers.end() ? read(n) : nullptr;
}

void PageList::add(const PageDict* page) {
    if (page)
        m_numbers.push_back(page->objNum);
}

// A page an earlier descent found under `key` (its place, or kLastPage).
bool PageList::foundBefore(size_t key, int32_t& number) const {
    for (const auto& [k, n] : m_found)
        if (k == key) {
            number = n;
            return true;
        }
    return false;
}

// Page object `n`, just reached by a descent, prepared as a walked page is and remembered
// under `key`. Returns n.
int32_t PageList::takeFound(size_t key, PdfObject& object, int32_t n) const {
    auto& page = static_cast<PageDict&>(object);
    page.objects = m_table.get();
    if (m_owner.prepare)
        m_owner.prepare(page);
    m_found.emplace_back(key, n);
    return n;
}

// Page `index` from the front: at each node the kids are taken in order, a page counting
// one and a node its /Count, until the one that holds the page; only those kids are read.
PageList::Outcome PageList::descend(size_t index, int32_t& number) const {
    if (foundBefore(index, number))
        return Outcome::Page;
    if (!m_table)
        return Outcome::Unsure;
    PdfObjects& table = *m_table;
    try {
        TreeReader reader(table);
        PdfObject* node = nullptr;
        int64_t nodeCount = 0;
        if (!readRoot(reader, table, m_root, node, nodeCount))
            return Outcome::Unsure;
        int32_t nodeNum = m_root;
        auto rest = static_cast<int64_t>(std::min<size_t>(index, INT32_MAX));
        if (static_cast<size_t>(rest) != index)
            return Outcome::Unsure;
        for (int depth = 0; depth < kMaxDescentDepth; ++depth) {
            const Tok* kids = reader.kids(node->value.get());
            if (!kids)
                return Outcome::Unsure;
            int64_t taken = 0; // pages of the kids passed over
            PdfObject* next = nullptr;
            int64_t nextCount = 0;
            for (int k = 0; k < kids->itemCount() && !next; ++k) {
                const Tok* kid = kids->getItem(k);
                if (!kid || !kid->is(TokType::Reference))
                    return Outcome::Unsure;
                PdfObject* object = nullptr;
                if (!reader.visit(kid->intValue, object))
                    return Outcome::Unsure;
                if (!object || !object->value)
                    continue;
                const Kind kind = kindOf(*object);
                if (kind == Kind::Other || !namesParent(object->value.get(), nodeNum))
                    return Outcome::Unsure;
                int64_t pages = 1;
                if (kind == Kind::Node) {
                    if (!wholeNumber(object->value->get("/Count"), pages) || pages < 0)
                        return Outcome::Unsure;
                    // A subtree passed over is counted page by page: a count that lies
                    // would put another page at the place asked for.
                    if (rest >= pages && reader.pagesBelow(*object, kid->intValue) != pages)
                        return Outcome::Unsure;
                }
                if (taken + pages > nodeCount)
                    return Outcome::Unsure;
                if (rest < pages) {
                    reader.keep(kid->intValue);
                    if (kind == Kind::Page) {
                        number = takeFound(index, *object, kid->intValue);
                        return Outcome::Page;
                    }
                    next = object;
                    nextCount = pages;
                    nodeNum = kid->intValue;
                    break;
                }
                rest -= pages;
                taken += pages;
            }
            if (!next) {
                // The kids hold fewer pages than asked for: past the end when the root's
                // count says as much, a count that lies otherwise.
                return depth == 0 && taken == nodeCount ? Outcome::PastEnd : Outcome::Unsure;
            }
            node = next;
            nodeCount = nextCount;
        }
    } catch (const Ex& e) {
        trace("Page %zu not found by descent - %s", index, e.message().c_str());
    }
    return Outcome::Unsure;
}

// The last page: at each node the last kid that holds a page.
PageList::Outcome PageList::descendToLast(int32_t& number) const {
    if (foundBefore(kLastPage, number))
        return Outcome::Page;
    if (!m_table)
        return Outcome::Unsure;
    PdfObjects& table = *m_table;
    try {
        TreeReader reader(table);
        PdfObject* node = nullptr;
        int64_t nodeCount = 0;
        if (!readRoot(reader, table, m_root, node, nodeCount))
            return Outcome::Unsure;
        int32_t nodeNum = m_root;
        for (int depth = 0; depth < kMaxDescentDepth; ++depth) {
            const Tok* kids = reader.kids(node->value.get());
            if (!kids)
                return Outcome::Unsure;
            PdfObject* next = nullptr;
            int64_t nextCount = 0;
            for (int k = kids->itemCount() - 1; k >= 0 && !next; --k) {
                const Tok* kid = kids->getItem(k);
                if (!kid || !kid->is(TokType::Reference))
                    return Outcome::Unsure;
                PdfObject* object = nullptr;
                if (!reader.visit(kid->intValue, object))
                    return Outcome::Unsure;
                if (!object || !object->value)
                    continue;
                const Kind kind = kindOf(*object);
                if (kind == Kind::Other || !namesParent(object->value.get(), nodeNum))
                    return Outcome::Unsure;
                if (kind == Kind::Page) {
                    // Listed again before in the same node: the full walk takes the first.
                    for (int j = 0; j < k; ++j)
                        if (const Tok* other = kids->getItem(j); other &&
                                                                 other->is(TokType::Reference) &&
                                                                 other->intValue == kid->intValue)
                            return Outcome::Unsure;
                    reader.keep(kid->intValue);
                    number = takeFound(kLastPage, *object, kid->intValue);
                    return Outcome::Page;
                }
                int64_t pages = 0;
                if (!wholeNumber(object->value->get("/Count"), pages) || pages < 0 ||
                    pages > nodeCount)
                    return Outcome::Unsure;
                if (pages == 0) {
                    if (reader.pagesBelow(*object, kid->intValue) != 0)
                        return Outcome::Unsure;
                    continue;
                }
                reader.keep(kid->intValue);
                next = object;
                nextCount = pages;
                nodeNum = kid->intValue;
            }
            if (!next)
                return depth == 0 && nodeCount == 0 ? Outcome::PastEnd : Outcome::Unsure;
            node = next;
            nodeCount = nextCount;
        }
    } catch (const Ex& e) {
        trace("Last page not found by descent - %s", e.message().c_str());
    }
    return Outcome::Unsure;
}

} // namespace pdflib
