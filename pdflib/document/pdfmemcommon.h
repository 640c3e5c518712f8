// What the reader's stages share: the byte search over the file image, small scope guards
// (parser input, nesting depth, a flag) and the nesting limits. Internal to PdfMem's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ex.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib::reader {

// Nested loads (a /Length or object stream that needs another object first) deeper than
// this are refused, so a chain of such objects cannot exhaust the stack.
inline constexpr int kMaxLoadDepth = 32;
// /XRefStm and recovery nesting while reading cross-reference sections.
inline constexpr int kMaxXrefDepth = 32;

inline const uint8_t* findBytes(const uint8_t* from, const uint8_t* to, std::string_view needle) {
    if (to - from < static_cast<std::ptrdiff_t>(needle.size()) || needle.empty())
        return nullptr;
    const void* hit = memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size());
    return static_cast<const uint8_t*>(hit);
}

inline int64_t numberValue(const Tok* t) {
    return t && t->is(TokType::Number) ? t->intValue : 0;
}

// Restores the parser's input and string decryptor on scope exit.
class ParserInputGuard {
public:
    explicit ParserInputGuard(TokParser& parser) : m_parser(parser), m_input(parser.input()) {}
    ~ParserInputGuard() { m_parser.setInput(m_input); }
    ParserInputGuard(const ParserInputGuard&) = delete;
    ParserInputGuard& operator=(const ParserInputGuard&) = delete;

private:
    TokParser& m_parser;
    InStream* m_input;
};

class DepthGuard {
public:
    DepthGuard(int& depth, int limit, const char* what) : m_depth(depth) {
        if (m_depth >= limit)
            VK_THROWF("%s nested too deeply", what);
        ++m_depth;
    }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& m_depth;
};

// Sets a flag for a scope and restores it.
class FlagScope {
public:
    FlagScope(bool& flag, bool value) : m_flag(flag), m_saved(flag) { m_flag = value; }
    ~FlagScope() { m_flag = m_saved; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
    bool m_saved;
};

} // namespace pdflib::reader
