// TokStack: the parser's stack of tokens. It owns the tokens on it.
#pragma once

#include <vector>

#include "pdflib/syntax/tok.h"

namespace pdflib {

inline constexpr size_t kTokStackInitialCapacity = 1000;

class TokStack : private TokVector {
public:
    TokStack() : TokVector(kTokStackInitialCapacity) {}
    virtual ~TokStack() { clear(); }
    TokStack(const TokStack&) = delete;
    TokStack& operator=(const TokStack&) = delete;

    int count() const { return static_cast<int>(TokVector::count()); }
    bool empty() const { return TokVector::empty(); }
    // The token at index i from the bottom (0), or nullptr.
    Tok* at(int i) const { return i < 0 ? nullptr : get(static_cast<size_t>(i)); }
    Tok* top() const { return empty() ? nullptr : items().back(); }

    void push(TokPtr token);
    // Detach the top token (nullptr when empty).
    TokPtr pop();
    // Destroy the top token.
    void drop() { pop(); }
    // Detach the tokens from index `from` up to the top, bottom first.
    std::vector<TokPtr> popRange(int from);
    // Destroy every token.
    void clear();

    // Number of "<<" markers on the stack (dictionaries still open).
    int openDictionaries() const { return m_openDicts; }

    using TokVector::capacity;

    static bool isMarker(const Tok* t, std::string_view word) {
        return t && t->equals(TokType::Keyword, word);
    }

private:
    int m_openDicts = 0;
};

} // namespace pdflib
