/*
 * Keeps the TokStack's ownership of its tokens and its count of open "<<" markers in step. Each
 * push, pop, popRange and clear adjusts the count as markers enter or leave, which is what
 * openDictionaries reports to the parser.
 */
#include "pdflib/syntax/tokstack.h"

namespace pdflib {

void TokStack::push(TokPtr token) {
    if (!token)
        return;
    const bool marker = isMarker(token.get(), "<<");
    add(token.get());
    // After add, the stack's list holds the only owning pointer.
    token.release();
    if (marker)
        ++m_openDicts;
}

TokPtr TokStack::pop() {
    if (empty())
        return nullptr;
    TokPtr t(items().back());
    items().pop_back();
    if (isMarker(t.get(), "<<"))
        --m_openDicts;
    return t;
}

std::vector<TokPtr> TokStack::popRange(int from) {
    std::vector<TokPtr> out;
    auto& list = items();
    if (from < 0)
        from = 0;
    if (static_cast<size_t>(from) >= list.size())
        return out;
    out.reserve(list.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < list.size(); ++i) {
        if (isMarker(list[i], "<<"))
            --m_openDicts;
        out.emplace_back(list[i]);
    }
    list.resize(static_cast<size_t>(from));
    return out;
}

void TokStack::clear() {
    destroyTokens(*this);
    m_openDicts = 0;
}

} // namespace pdflib
