// OpCodes: the parser's keyword handler. Every keyword token the tokenizer reads is handed
// to onKeyword, which maps it to one virtual operation. The base class builds references,
// arrays and dictionaries from the parser's stack, skips inline image data, drops the
// operands of marked-content operators and otherwise leaves operators (and their operands)
// on the stack as keyword tokens. A content interpreter derives from it and overrides the
// operations it needs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pdflib/syntax/tok.h"

namespace pdflib {

class TokParser;
class TokStack;

// Deepest nesting of arrays and dictionaries the parser builds.
inline constexpr int kMaxNestingDepth = 256;

class OpCodes {
public:
    using Operation = int (OpCodes::*)();

    OpCodes();
    virtual ~OpCodes();
    OpCodes(const OpCodes&) = delete;
    OpCodes& operator=(const OpCodes&) = delete;

    // Handle one keyword token (ownership passes here); 1 for success.
    virtual int onKeyword(TokParser& parser, TokPtr token, int objNum);

    virtual int opReference();
    virtual int opBeginText() { return 1; }
    virtual int opEndText() { return 1; }
    virtual int opShowText() { return 1; }
    virtual int opSetSpacingMoveShowText() { return 1; }
    virtual int opShowTextArray() { return 1; }
    virtual int opMoveShowText() { return 1; }
    virtual int opEndDictionary();
    virtual int opEndArray();
    virtual int opMoveText() { return 1; }
    virtual int opConcatMatrix() { return 1; }
    virtual int opSetTextMatrix() { return 1; }
    virtual int opMoveTextSetLeading() { return 1; }
    virtual int opRestoreState() { return 1; }
    virtual int opSaveState() { return 1; }
    virtual int opCurveTo() { return 1; }
    virtual int opCurveToV() { return 1; }
    virtual int opCurveToY() { return 1; }
    virtual int opUnused20() { return 1; }
    virtual int opSetStrokeColor() { return 1; }
    virtual int opSetFillColor() { return 1; }
    virtual int opShade() { return 1; }
    virtual int opSetFillRgb() { return 1; }
    virtual int opSetStrokeRgb() { return 1; }
    virtual int opBeginInlineImage();
    virtual int opImageData() { return 1; }
    virtual int opEndInlineImage() { return 1; }
    virtual int opSetFillGray() { return 1; }
    virtual int opSetStrokeGray() { return 1; }
    virtual int opRectangle() { return 1; }
    virtual int opFill();
    virtual int opFillObsolete();
    virtual int opStroke() { return 1; }
    virtual int opCloseStroke() { return 1; }
    virtual int opFillStroke() { return 1; }
    virtual int opCloseFillStroke() { return 1; }
    virtual int opClip() { return 1; }
    virtual int opMoveTo() { return 1; }
    virtual int opLineTo() { return 1; }
    virtual int opClosePath() { return 1; }
    virtual int opEndObj() { return 1; }
    virtual int opEndBfChar() { return 1; }
    virtual int opEndBfRange() { return 1; }
    virtual int opDoXObject() { return 1; }
    virtual int opSetFillColorN() { return 1; }
    virtual int opSetStrokeColorN() { return 1; }
    virtual int opSetFillColorSpace() { return 1; }
    virtual int opSetStrokeColorSpace() { return 1; }
    virtual int opSetGState() { return 1; }
    virtual int opNextLine() { return 1; }
    virtual int opTextState() { return 1; }
    virtual int opEndPath() { return 1; }
    virtual int opLineWidth() { return 1; }
    virtual int opLineCap() { return 1; }
    virtual int opLineJoin() { return 1; }
    virtual int opMiterLimit() { return 1; }
    virtual int opDash() { return 1; }
    virtual int opSetFillCmyk() { return 1; }
    virtual int opSetStrokeCmyk() { return 1; }
    virtual int opMarkPoint();
    virtual int opMarkPointProps();
    virtual int opBeginMarked();
    virtual int opBeginMarkedProps();
    virtual int opEndMarked() { return 1; }
    virtual int opBeginCompat() { return 1; }
    virtual int opEndCompat() { return 1; }
    // Consulted before dispatching when askPassThrough is set; true pushes the token as is.
    virtual bool passThrough(const Tok& token) {
        (void)token;
        return false;
    }

    // The operation a keyword dispatches to (nullptr when it has none). ">>", "]" and the
    // longer words handled by onKeyword are included.
    Operation operationFor(std::string_view keyword) const;

    // Push operator tokens on the stack after handling.
    bool pushKeywords = true;
    // opFill / opFillObsolete push a copy of their keyword.
    bool keepFillKeyword = true;
    bool askPassThrough = false;
    // Set before each table handler runs; a handler may clear it to keep its token off
    // the stack.
    bool pushCurrent = true;

protected:
    TokStack& stack() const;
    TokParser* m_parser = nullptr;
    // The keyword being handled; a handler may replace it (opReference does).
    TokPtr m_current;
    int m_objNum = 0;

private:
    struct TwoCharEntry {
        uint16_t code;
        Operation operation;
    };
    int popTokens(int n);
    void pushCurrentToken();

    // An inline-image search from m_noImageEndFrom in m_noImageEndData found no end, so
    // none from a later offset can either (keeps repeated "BI" linear).
    const uint8_t* m_noImageEndData = nullptr;
    int32_t m_noImageEndLength = 0;
    int32_t m_noImageEndFrom = 0;

    std::array<Operation, 256> m_oneChar{};
    std::array<TwoCharEntry, 37> m_twoChar{};
};

} // namespace pdflib
