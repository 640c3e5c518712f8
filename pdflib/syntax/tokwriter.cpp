#include "pdflib/syntax/tokwriter.h"

#include <cstdarg>
#include <cstdio>

#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

bool startsWithLetter(const Tok& node) {
    if (node.textLength() <= 0)
        return false;
    const char c = node.textData()[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
    if (startsWithLetter(node))
        writeRaw("\n");
    else if (!isString)
        writeRaw(" ");
}

void TokWriter::writeArray(const Tok& node) {
    const int n = node.itemCount();
    writeRaw("[");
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
    const int n = node.keyCount() < node.itemCount() ? node.keyCount() : node.itemCount();
    writeRaw("<<");
    if (n > 1)
        writeRaw("\n");
    for (int i = n - 1; i >= 0; --i) {
        write(node.getKey(i));
        const Tok* value = node.getItem(i);
        write(value);
        if (n > 1 && !(value && value->type == TokType::Dictionary))
            writeRaw("\n");
    }
    writeRaw(">>\n");
}

} // namespace pdflib
