// TokParser: the PDF tokenizer and object parser.
//
// A stack machine: nextToken reads one token from the InStream and pushes it on the
// TokStack, or hands a keyword to the keyword handler (OpCodes), which builds references,
// arrays and dictionaries from what lies on the stack. Tokens are views into the input
// (no text is copied, except decrypted strings): the input bytes must outlive them, or the
// caller makes the values own their text (Tok::ownText).
#pragma once

#include <memory>

#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokstack.h"

namespace pdflib {

class OpCodes;
class PdfObjects;

// Decrypts string tokens while objects are parsed (the document's security handler).
class StringDecryptor {
public:
    virtual ~StringDecryptor() = default;
    // `text` is the string's source form with its delimiters; the result is a new string
    // token with owned text for object objNum, or nullptr for no token.
    virtual TokPtr decryptString(const char* text, int length, int objNum) = 0;
};

// What parseObject found.
struct ParsedObject {
    TokPtr value;                          // nullptr at the end of the input
    std::unique_ptr<TokVector> references; // reference nodes inside value; null when none
    TokPtr streamKeyword;                  // the "stream" keyword (a view into the input)
    // The value is not whole: the input ended before a closing keyword with more than the
    // value on the stack, or the closing keyword came inside a dictionary still open (an
    // unterminated string, say, took the rest). value is then what was left at the bottom.
    bool cutShort = false;
};

class TokParser {
public:
    TokParser();
    virtual ~TokParser();
    TokParser(const TokParser&) = delete;
    TokParser& operator=(const TokParser&) = delete;

    // keywordHandler may be null: a default OpCodes is then used.
    void init(OpCodes* keywordHandler, InStream* input, PdfObjects* objects);

    // Read one token and push it (keywords go through the keyword handler). 0 at the end of
    // the input, else 1.
    int nextToken();
    // nextToken, then test that the top of the stack has kind `type`. On mismatch raise Ex
    // with `message`, or return 0 without one.
    int expect(TokType type, const char* message = nullptr);
    // Clear the stack, read until the stack holds one finished dictionary (no open "<<"
    // below it); pop and return it. nullptr at the end of the input.
    TokPtr parseUntilDictionary();
    // Read until the top of the stack is "endobj", "startxref" or "obj" (dropped) or
    // "stream" (popped into streamKeyword). False when the input ended first.
    bool parseObjectBody();
    // Parse one object's value, stamping objNum into every token made.
    ParsedObject parseObject(int objNum);

    TokStack& stack() { return m_stack; }
    InStream* input() const { return m_input; }
    void setInput(InStream* input) { m_input = input; }
    OpCodes* keywordHandler() const { return m_keywordHandler; }
    PdfObjects* objects() const { return m_objects; }

    // Stamped into every token made as its objNum.
    int currentObjNum = 0;
    // The "stream" keyword found by the last parseObjectBody, or null.
    TokPtr streamKeyword;
    // Set by the reader of an encrypted document (not owned).
    StringDecryptor* stringDecryptor = nullptr;

private:
    void readString();
    void readNumber();
    void readName();
    void readKeyword();
    void handleKeyword(TokPtr token);

    TokStack m_stack;
    InStream* m_input = nullptr;
    OpCodes* m_keywordHandler = nullptr;
    std::unique_ptr<OpCodes> m_defaultHandler;
    PdfObjects* m_objects = nullptr;
};

// Collect the reference nodes of a value tree (the node itself, array elements and
// dictionary values, recursively) in source order.
void collectReferences(Tok* value, TokVector& out);

} // namespace pdflib
