/*
 * Turns parser tokens into the short strings described in tokdescribe.h, recursing through arrays
 * and dictionaries, and runs a parser over a whole input to describe what its stack holds at the
 * end.
 */
#include "tokdescribe.h"

#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tokparser.h"

using namespace pdflib;

namespace vktest {

std::string describe(const Tok* t) {
    if (!t)
        return "nullptr";
    switch (t->type) {
    case TokType::None:
        return "none";
    case TokType::Null:
        return "null";
    case TokType::Boolean:
        // A boolean keeps its value in intValue; any nonzero value is true.
        return t->intValue ? "true" : "false";
    case TokType::Number:
        // A number with source text prints that text, otherwise the integer in intValue.
        return t->hasText() ? t->toText() : std::to_string(t->intValue);
    case TokType::String:
        return "str:" + t->toText();
    case TokType::Reference:
        return "ref:" + std::to_string(t->intValue);
    case TokType::Keyword:
        return "kw:" + t->toText();
    case TokType::Name:
        return t->toText();
    case TokType::Array: {
        std::string out = "[";
        for (int i = 0; i < t->itemCount(); ++i)
            out += (i ? " " : "") + describe(t->getItem(i));
        return out + "]";
    }
    case TokType::Dictionary: {
        std::string out = "{";
        for (int i = 0; i < t->itemCount(); ++i)
            out += (i ? " " : "") + describe(t->getKey(i)) + ":" + describe(t->getItem(i));
        return out + "}";
    }
    }
    // Reached only for a type value outside the enumerators handled above.
    return "?";
}

std::string describeStack(const TokStack& stack) {
    std::string out;
    for (int i = 0; i < stack.count(); ++i)
        out += (i ? " " : "") + describe(stack.at(i));
    return out;
}

std::string parseAll(std::string_view input) {
    InStream in(input);
    TokParser parser;
    // The first and third init arguments are null; nextToken is called until it returns false, and
    // only then is the stack read.
    parser.init(nullptr, &in, nullptr);
    while (parser.nextToken()) {
    }
    return describeStack(parser.stack());
}

} // namespace vktest
