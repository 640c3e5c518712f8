/*
 * Serialises Tok trees as PDF text to a WriteBytes sink. write dispatches on the node kind; arrays
 * and dictionaries recurse through it, with Depth tracking nesting in m_depth. For keys named by
 * recordEntryOffsets, the outermost dictionary records the sink size at which each value starts,
 * and entryOffset reads it back.
 */
#include "pdflib/syntax/tokwriter.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

bool startsWithLetter(const Tok& node) {
    if (node.textLength() <= 0)
        return false;
    const char c = node.textData()[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Counts one level of nesting while it lives.
struct Depth {
    explicit Depth(int& depth) : m_depth(depth) { ++m_depth; }
    ~Depth() { --m_depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int& m_depth;
};

} // namespace

bool TokWriter::writeRaw(const void* data, size_t length) {
    return m_sink->writeBytes(data, static_cast<int64_t>(length));
}

bool TokWriter::writeFormatted(WriteBytes& sink, const char* format, ...) {
    char buffer[1000] = {};
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return false;
    // vsnprintf returns the full length even when the 1000-byte buffer truncated it, so output is
    // cut to the 999 bytes actually stored.
    if (n > 999)
        n = 999;
    return sink.writeBytes(buffer, n);
}

int TokWriter::write(const Tok* node) {
    if (!node)
        return 1;
    switch (node->type) {
    case TokType::None:
        break;
    case TokType::Null:
        writeRaw("null ");
        break;
    case TokType::Boolean:
        writeRaw(node->intValue ? "true " : "false ");
        break;
    case TokType::Reference:
        // The generation comes from m_generationOf when one is set, else 0.
        writeFormatted(*m_sink, "%d %d R ", node->intValue,
                       m_generationOf ? m_generationOf(node->intValue) : 0);
        break;
    case TokType::Array:
        writeArray(*node);
        break;
    case TokType::Dictionary:
        writeDictionary(*node);
        break;
    case TokType::Number:
    case TokType::String:
    case TokType::Keyword:
    case TokType::Name:
        writeText(*node);
        break;
    }
    return 1;
}

void TokWriter::writeText(const Tok& node) {
    if (node.equals(TokType::Keyword, "endobj"))
        writeRaw("\n");
    const bool isString = node.type == TokType::String;
    if (!node.hasText()) {
        if (node.type == TokType::Number) {
            writeFormatted(*m_sink, "%d", node.intValue);
        } else {
            writeRaw(isString ? "()" : "null ");
            return;
        }
    } else if (node.textLength() <= 0) {
        writeRaw(isString ? "()" : "null ");
        return;
    } else {
        writeRaw(node.text());
    }
    // Text starting with a letter (keywords such as "obj" or operators) ends the line; other
    // non-strings get a space, strings nothing.
    if (startsWithLetter(node))
        writeRaw("\n");
    else if (!isString)
        writeRaw(" ");
}

void TokWriter::recordEntryOffsets(std::vector<std::string> keys) {
    m_recorded.clear();
    for (std::string& key : keys)
        m_recorded.emplace_back(std::move(key), 0);
}

int64_t TokWriter::entryOffset(std::string_view key) const {
    for (const auto& [name, offset] : m_recorded)
        if (name == key)
            return offset;
    return 0;
}

void TokWriter::writeArray(const Tok& node) {
    const Depth nested(m_depth);
    const int n = node.itemCount();
    writeRaw("[");
    // More than seven elements start on a new line and break after every eighth, so 8 items give
    // "[\n" then a break after the eighth and after "]".
    if (n > 7)
        writeRaw("\n");
    for (int i = 0; i < n; ++i) {
        write(node.getItem(i));
        if ((i + 1) % 8 == 0)
            writeRaw("\n");
    }
    writeRaw("]");
    if (n >= 8)
        writeRaw("\n");
}

void TokWriter::writeDictionary(const Tok& node) {
    const Depth nested(m_depth);
    // Only a dictionary nested in no array or dictionary of this write records offsets, and only
    // when keys were requested.
    const bool outermost = m_depth == 1 && !m_recorded.empty();
    const int n = node.keyCount() < node.itemCount() ? node.keyCount() : node.itemCount();
    writeRaw("<<");
    if (n > 1)
        writeRaw("\n");
    for (int i = n - 1; i >= 0; --i) {
        const Tok* key = node.getKey(i);
        write(key);
        const Tok* value = node.getItem(i);
        if (outermost && key)
            for (auto& [name, offset] : m_recorded)
                if (key->text() == name)
                    offset = m_sink->size();
        write(value);
        // A nested dictionary already ends with ">>\n", so no extra break is added.
        if (n > 1 && !(value && value->type == TokType::Dictionary))
            writeRaw("\n");
    }
    writeRaw(">>\n");
}

} // namespace pdflib
