// CCITT fax decoding (/CCITTFaxDecode): ITU-T T.4 one-dimensional (Modified Huffman) and
// mixed one/two-dimensional coding, and T.6 (Group 4) two-dimensional coding of bi-level
// images.
//
// The decoder core reads its input and delivers its pixels through CCITTDecodeCallbacks;
// CCITTDecodeCallbacksImpl packs the pixels into image rows. Each decode has its own
// state, so decodes may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pdflib/filters/filterlimits.h"

namespace pdflib {

// Widest line the decoder accepts (keeps all run arithmetic far from overflow).
inline constexpr int kMaxCcittColumns = 1 << 28;

// Fax parameters: the image size from the stream dictionary, the rest from /DecodeParms.
struct CcittParams {
    int width = 0;
    int height = 0;
    int rows = 0;       // /Rows; the decoder uses height
    int columns = 1728; // pixels per line
    int k = 0;          // < 0: Group 4; 0: one-dimensional; > 0: mixed, tagged lines
    bool encodedByteAlign = false;
    bool endOfLine = false;
    bool endOfBlock = true;
    bool blackIs1 = false;
};

class CCITTDecodeCallbacks {
public:
    virtual ~CCITTDecodeCallbacks() = default;
    virtual void blackRun(int count) = 0;
    virtual void whiteRun(int count) = 0;
    // One line is complete; returns false when no further line is wanted.
    virtual bool endOfLine() = 0;
    // The next input byte (0 to 255), or -1 when the input is exhausted.
    virtual int nextByte() = 0;
};

// Packs pixels into rows of (columns + 7) / 8 bytes, most significant bit first, each row
// padded to a byte boundary with white. Black is 1 when blackIs1, else 0.
class CCITTDecodeCallbacksImpl : public CCITTDecodeCallbacks {
public:
    CCITTDecodeCallbacksImpl(const CcittParams& params, std::span<const uint8_t> input,
                             std::vector<uint8_t>& output);
    void blackRun(int count) override;
    void whiteRun(int count) override;
    bool endOfLine() override;
    int nextByte() override;

    int linesEnded() const { return m_lines; }
    // Bytes of the completed rows.
    size_t bytesWritten() const { return m_rowStart; }

private:
    void ensureRow();
    int clampedEnd(int count) const;

    std::span<const uint8_t> m_input;
    size_t m_inPos = 0;
    std::vector<uint8_t>& m_out;
    size_t m_rowBytes;
    int m_columns;
    int m_rows;
    uint8_t m_white; // the byte of eight white pixels
    size_t m_rowStart = 0;
    int m_x = 0; // pixels placed on the current row
    bool m_rowOpen = false;
    int m_lines = 0;
};

enum class CcittResult {
    Done,    // the rows wanted were decoded, or the data ended (end-of-block, input end)
    BadCode, // a bit pattern that is no code word: decoding stopped there
    Corrupt  // a run or changing element outside the line: the data is damaged
};

// The decoder core over one input.
class CCITTFaxDecoder {
public:
    CCITTFaxDecoder(CCITTDecodeCallbacks& callbacks, const CcittParams& params);
    // Decodes lines until the callbacks want no more, the data ends, or an error.
    CcittResult decode();

private:
    enum class LineEnd { Complete, EndOfData, BadCode, Corrupt };

    int peek(int count);
    void skip(int count);
    bool exhausted() const;
    void alignToByte();
    // Zero fill bits and one EOL, if present; returns whether an EOL was read.
    bool skipFillAndEol();
    // The same for lines that start on a byte boundary (EncodedByteAlign with K >= 0).
    bool skipToAlignedLine();
    int readRun(bool white); // -1: bad code, -2: EOL
    LineEnd decode1D();
    LineEnd decode2D();
    bool readTag();
    // Delivers a run of the current colour, then (flip) records a colour change.
    void emit(int length);
    void flip(int position);

    CCITTDecodeCallbacks& m_cb;
    CcittParams m_params;
    int m_columns;
    // Bit reader: up to 32 bits ahead; m_pad counts the zero bits fed after the input end.
    uint64_t m_buffer = 0;
    int m_bufferBits = 0;
    int m_pad = 0;
    bool m_inputEnded = false;
    // Changing elements of the reference and the coding line (positions where the colour
    // changes, the first a change to black).
    std::vector<int> m_ref;
    std::vector<int> m_cur;
    bool m_black = false;     // colour of the next run
    bool m_eolInLine = false; // decode1D ended its line at an EOL
};

// Test hook: the number of code words that collide in the run-length lookup tables
// (0 when the tables are prefix-free, as the standards' codes are).
int ccittTableConflictsForTesting();

// Decodes a whole stream into rows per CCITTDecodeCallbacksImpl. Returns false for
// unusable parameters (columns or height not positive, an image larger than maxOutput)
// and for corrupt data (a run past the line). Data that ends early, or a bad code, keeps
// the rows completed before it and succeeds.
bool ccittFaxDecode(std::span<const uint8_t> input, const CcittParams& params,
                    std::vector<uint8_t>& output, size_t maxOutput = kDefaultMaxDecodedSize);

} // namespace pdflib
