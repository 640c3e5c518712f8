/*
 * Decodes CCITT fax data into packed 1-bit rows, using one-dimensional, mixed or two-dimensional
 * coding as K selects. CCITTFaxDecoder reads bits with peek/skip from the callbacks' nextByte and
 * looks up run lengths in 13-bit tables built once from the code word lists. It records each
 * line's colour changes in m_cur, which becomes the reference line m_ref for the next
 * two-dimensional line. Runs reach the callbacks as whiteRun/blackRun and each line closes with
 * endOfLine. CCITTDecodeCallbacksImpl paints them into the output, with each row starting white.
 * ccittFaxDecode checks the sizes, runs the decoder and trims an unfinished row.
 */
#include "pdflib/filters/ccittfax.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pdflib {

namespace {

// ---------------------------------------------------------------------------------------
// Run-length code words of T.4 (shared by T.6 horizontal mode).

struct Code {
    // The code word is spelled with '0' and '1' characters, most significant bit first.
    const char* bits;
    int run;
};

// A negative run value marks the end-of-line code, so it cannot be taken for a length.
constexpr int kEol = -2;

// Runs below 64 are terminating codes and 64 and up are make-up codes. readRun relies on that
// split to know when a run is complete.
const Code kWhiteCodes[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},
    {"1011", 4},         {"1100", 5},         {"1110", 6},         {"1111", 7},
    {"10011", 8},        {"10100", 9},        {"00111", 10},       {"01000", 11},
    {"001000", 12},      {"000011", 13},      {"110100", 14},      {"110101", 15},
    {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},
    {"0101000", 24},     {"0101011", 25},     {"0010011", 26},     {"0100100", 27},
    {"0011000", 28},     {"00000010", 29},    {"00000011", 30},    {"00011010", 31},
    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},    {"00010100", 35},
    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},
    {"00101101", 44},    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},
    {"00001011", 48},    {"01010010", 49},    {"01010011", 50},    {"01010100", 51},
    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},    {"01011000", 55},
    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

const Code kBlackCodes[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
    {"0000001111", 64},
    {"000011001000", 128},
    {"000011001001", 192},
    {"000001011011", 256},
    {"000000110011", 320},
    {"000000110100", 384},
    {"000000110101", 448},
    {"0000001101100", 512},
    {"0000001101101", 576},
    {"0000001001010", 640},
    {"0000001001011", 704},
    {"0000001001100", 768},
    {"0000001001101", 832},
    {"0000001110010", 896},
    {"0000001110011", 960},
    {"0000001110100", 1024},
    {"0000001110101", 1088},
    {"0000001110110", 1152},
    {"0000001110111", 1216},
    {"0000001010010", 1280},
    {"0000001010011", 1344},
    {"0000001010100", 1408},
    {"0000001010101", 1472},
    {"0000001011010", 1536},
    {"0000001011011", 1600},
    {"0000001100100", 1664},
    {"0000001100101", 1728},
};

// Extended make-up codes, the same for both colours, and the end-of-line code.
const Code kSharedCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560}, {"000000000001", kEol},
};

// Every lookup reads 13 bits. A shorter code word fills every entry that starts with its bits, so
// one index finds the word whatever bits follow it.
constexpr int kLookupBits = 13; // the longest code word

struct Entry {
    int16_t run = 0;
    uint8_t length = 0; // 0: no code word starts with these bits
};

struct Tables {
    Entry white[1 << kLookupBits];
    Entry black[1 << kLookupBits];
    // Counts table slots written twice, which would mean one code word is a prefix of another.
    // ccittTableConflictsForTesting exposes it.
    int conflicts = 0;

    Tables() {
        for (const Code& c : kWhiteCodes)
            add(white, c);
        for (const Code& c : kBlackCodes)
            add(black, c);
        for (const Code& c : kSharedCodes) {
            add(white, c);
            add(black, c);
        }
    }

    void add(Entry* table, const Code& c) {
        const int len = static_cast<int>(std::strlen(c.bits));
        int value = 0;
        for (int i = 0; i < len; ++i)
            value = value << 1 | (c.bits[i] - '0');
        // A code word of len bits owns 2^(13-len) consecutive slots. For example, a 4-bit word
        // fills 512 entries, one for each possible value of the 9 bits after it.
        const int shift = kLookupBits - len;
        for (int s = 0; s < (1 << shift); ++s) {
            Entry& e = table[value << shift | s];
            if (e.length != 0)
                ++conflicts;
            e.run = static_cast<int16_t>(c.run);
            e.length = static_cast<uint8_t>(len);
        }
    }
};

const Tables& tables() {
    // Built once on first use. Initialisation of a function-local static is thread-safe.
    static const Tables t;
    return t;
}

} // namespace

int ccittTableConflictsForTesting() {
    return tables().conflicts;
}

// ---------------------------------------------------------------------------------------
// Row packing

CCITTDecodeCallbacksImpl::CCITTDecodeCallbacksImpl(const CcittParams& params,
                                                   std::span<const uint8_t> input,
                                                   std::vector<uint8_t>& output)
    : m_input(input), m_out(output),
      m_rowBytes((static_cast<size_t>(std::max(params.columns, 0)) + 7) / 8),
      m_columns(params.columns), m_rows(params.height),
      m_white(params.blackIs1 ? uint8_t{0x00} : uint8_t{0xFF}) {}

// A row is opened on its first run or at the line's end. resize fills the new row with the white
// byte, so whiteRun only needs to move m_x.
void CCITTDecodeCallbacksImpl::ensureRow() {
    if (m_rowOpen)
        return;
    m_out.resize(m_rowStart + m_rowBytes, m_white);
    m_rowOpen = true;
    m_x = 0;
}

int CCITTDecodeCallbacksImpl::clampedEnd(int count) const {
    // The end is clamped to the line width and computed in 64 bits, so m_x plus a huge count
    // cannot overflow. A negative count acts as 0.
    return static_cast<int>(std::min<int64_t>(m_columns, int64_t{m_x} + std::max(count, 0)));
}

void CCITTDecodeCallbacksImpl::whiteRun(int count) {
    ensureRow();
    m_x = clampedEnd(count);
}

void CCITTDecodeCallbacksImpl::blackRun(int count) {
    ensureRow();
    const int end = clampedEnd(count);
    uint8_t* row = m_out.data() + m_rowStart;
    // m_white is 0 when blackIs1, so black pixels are set bits. Otherwise black pixels are cleared
    // bits.
    const bool setBits = m_white == 0; // black is 1
    int x = m_x;
    while (x < end) {
        const int bit = x & 7;
        // Whole bytes at a byte boundary are filled at once. The partial bytes at either end of
        // the run are patched with a mask.
        if (bit == 0 && end - x >= 8) {
            const int bytes = (end - x) / 8;
            std::memset(row + x / 8, setBits ? 0xFF : 0x00, static_cast<size_t>(bytes));
            x += bytes * 8;
            continue;
        }
        const int n = std::min(8 - bit, end - x);
        // The mask covers n bits starting at bit, counted from the most significant bit. For
        // example, bit 3 and n 2 give 0x1F & ~0x07 = 0x18.
        const auto mask = static_cast<uint8_t>((0xFFu >> bit) & ~(0xFFu >> (bit + n)));
        if (setBits)
            row[x / 8] = static_cast<uint8_t>(row[x / 8] | mask);
        else
            row[x / 8] = static_cast<uint8_t>(row[x / 8] & ~mask);
        x += n;
    }
    m_x = end;
}

bool CCITTDecodeCallbacksImpl::endOfLine() {
    ensureRow(); // an empty line is a white row
    m_rowStart += m_rowBytes;
    m_rowOpen = false;
    ++m_lines;
    // Returning false once m_rows lines are done tells the decoder to stop.
    return m_lines < m_rows;
}

int CCITTDecodeCallbacksImpl::nextByte() {
    // -1 tells peek that the input has ended.
    if (m_inPos >= m_input.size())
        return -1;
    return m_input[m_inPos++];
}

// ---------------------------------------------------------------------------------------
// Decoder core

CCITTFaxDecoder::CCITTFaxDecoder(CCITTDecodeCallbacks& callbacks, const CcittParams& params)
    : m_cb(callbacks), m_params(params), m_columns(params.columns) {}

// Bits are kept right-aligned in m_buffer, with m_bufferBits of them valid. Whole bytes are added
// until count bits are available, and the next count bits are returned without being consumed.
// count is at most 13, so the buffer never holds more than 20 bits.
int CCITTFaxDecoder::peek(int count) {
    while (m_bufferBits < count) {
        int b = m_inputEnded ? -1 : m_cb.nextByte();
        if (b < 0) {
            // Past the end every bit reads as 0: no code word is all zeros, so decoding
            // runs into a bad code instead of inventing lines.
            m_inputEnded = true;
            b = 0;
            // m_pad counts the zero bits invented past the end that still sit in the buffer.
            m_pad += 8;
        }
        m_buffer = m_buffer << 8 | static_cast<uint64_t>(b);
        m_bufferBits += 8;
    }
    return static_cast<int>((m_buffer >> (m_bufferBits - count)) & ((uint64_t{1} << count) - 1));
}

void CCITTFaxDecoder::skip(int count) {
    peek(count);
    m_bufferBits -= count;
    // Consuming bits can only shrink the padding still waiting at the buffer's tail.
    m_pad = std::min(m_pad, m_bufferBits);
}

bool CCITTFaxDecoder::exhausted() const {
    if (!m_inputEnded)
        return false;
    // The input is exhausted when only invented zero bits remain.
    return m_bufferBits <= m_pad;
}

void CCITTFaxDecoder::alignToByte() {
    // Bytes enter the buffer whole, so m_bufferBits % 8 is the number of bits left in the current
    // input byte.
    skip(m_bufferBits % 8);
}

bool CCITTFaxDecoder::skipFillAndEol() {
    // Fill bits are zeros; no code word starts with twelve of them.
    for (;;) {
        // Peeking first brings m_inputEnded up to date before exhausted() is asked.
        if (!m_inputEnded)
            peek(12);
        if (exhausted())
            return false;
        if (peek(12) != 0)
            break;
        skip(1);
    }
    // After the zeros, a value of 1 is eleven zeros and a one, which is an EOL. It is consumed and
    // reported. Any other nonzero value is the start of data and is left unread.
    if (peek(12) == 1) {
        skip(12);
        return true;
    }
    return false;
}

bool CCITTFaxDecoder::skipToAlignedLine() {
    // Fill bits run either up to an EOL that ends on a byte boundary or, without EOLs, up
    // to the byte boundary where the next line starts.
    for (;;) {
        if (exhausted())
            return false;
        const int next = peek(12);
        if (next == 1) {
            skip(12);
            return true;
        }
        // Reaching a byte boundary followed by data that is not fill means the next line starts
        // here without an EOL.
        if (m_bufferBits % 8 == 0 && next != 0)
            return false;
        skip(1);
    }
}

bool CCITTFaxDecoder::readTag() {
    const int bit = peek(1);
    skip(1);
    return bit == 0; // 0: the next line is coded two-dimensionally
}

int CCITTFaxDecoder::readRun(bool white) {
    const Entry* table = white ? tables().white : tables().black;
    int total = 0;
    for (;;) {
        // A zero length means no code word of this colour matches the next bits.
        const Entry& e = table[peek(kLookupBits)];
        if (e.length == 0)
            return -1;
        skip(e.length);
        if (e.run == kEol)
            return kEol;
        total += e.run;
        // A terminating code ends the run. Make-up codes add to total and need further codes. For
        // example, 128 followed by 5 gives 133.
        if (e.run < 64)
            return total;
        if (total > m_columns)
            return total; // already past the line; the caller rejects it
    }
}

void CCITTFaxDecoder::emit(int length) {
    if (length <= 0)
        return;
    // The colour comes from m_black, which flip toggles after each change.
    if (m_black)
        m_cb.blackRun(length);
    else
        m_cb.whiteRun(length);
}

void CCITTFaxDecoder::flip(int position) {
    // A change at the line's end is no change; two changes at one place cancel out.
    if (position < m_columns) {
        // m_cur stays sorted and below m_columns. Its entries alternate between changes to black
        // and changes to white, with the first being a change to black, which decode2D's parity
        // test on m_ref relies on.
        if (!m_cur.empty() && m_cur.back() == position)
            m_cur.pop_back();
        else
            m_cur.push_back(position);
    }
    m_black = !m_black;
}

CCITTFaxDecoder::LineEnd CCITTFaxDecoder::decode1D() {
    m_cur.clear();
    m_black = false;
    m_eolInLine = false;
    int pos = 0;
    while (pos < m_columns) {
        const int run = readRun(!m_black);
        if (run == kEol) {
            if (pos == 0)
                continue; // an EOL before any code of the line
            // The line ends early: the rest stays white.
            m_eolInLine = true;
            m_black = false;
            emit(m_columns - pos);
            break;
        }
        // A failed lookup once the input is exhausted is the end of the data, not a bad code.
        if (run < 0)
            return exhausted() ? LineEnd::EndOfData : LineEnd::BadCode;
        // A run past the line's end makes the data corrupt rather than being clamped.
        if (run > m_columns - pos)
            return LineEnd::Corrupt;
        emit(run);
        pos += run;
        flip(pos);
    }
    return LineEnd::Complete;
}

CCITTFaxDecoder::LineEnd CCITTFaxDecoder::decode2D() {
    m_cur.clear();
    m_black = false;
    // a0 starts before the first pixel so that a change at column 0 can be coded. start clamps it
    // to 0 wherever lengths are computed.
    int a0 = -1;
    while (a0 < m_columns) {
        // b1: the first change on the reference line right of a0 to the colour opposite
        // the current one; b2 the change after it. Even entries are changes to black.
        auto it = std::upper_bound(m_ref.begin(), m_ref.end(), a0);
        auto i = static_cast<size_t>(it - m_ref.begin());
        // Each reference line ends with three m_columns entries, and a0 is below m_columns. This
        // keeps i and i+1 inside m_ref after this step.
        if ((i & 1) != (m_black ? 1u : 0u))
            ++i;
        const int b1 = m_ref[i];
        const int b2 = m_ref[i + 1];
        const int start = std::max(a0, 0);

        // Seven bits cover the longest mode code. The tests run from the shortest prefix to the
        // longest, so a shorter code is recognised before the longer codes that share its start.
        const int bits = peek(7);
        int vertical = 99;
        if (bits & 0x40) {
            vertical = 0; // 1
            skip(1);
        } else if ((bits >> 4) == 0x3) {
            vertical = 1; // 011
            skip(3);
        } else if ((bits >> 4) == 0x2) {
            vertical = -1; // 010
            skip(3);
        } else if ((bits >> 4) == 0x1) { // 001: horizontal
            skip(3);
            const int r1 = readRun(!m_black);
            if (r1 < 0)
                return exhausted() ? LineEnd::EndOfData : LineEnd::BadCode;
            const int r2 = readRun(m_black);
            if (r2 < 0)
                return exhausted() ? LineEnd::EndOfData : LineEnd::BadCode;
            // Both runs must fit in what remains of the line. They are checked before anything is
            // emitted.
            if (r1 > m_columns - start || r2 > m_columns - start - r1)
                return LineEnd::Corrupt;
            emit(r1);
            flip(start + r1);
            emit(r2);
            flip(start + r1 + r2);
            a0 = start + r1 + r2;
            continue;
        } else if ((bits >> 3) == 0x1) { // 0001: pass
            skip(4);
            // Pass mode keeps the current colour up to b2 without recording a change, so flip is
            // not called and m_black stays as it is.
            emit(b2 - start);
            a0 = b2;
            continue;
        } else if ((bits >> 1) == 0x3) {
            vertical = 2; // 000011
            skip(6);
        } else if ((bits >> 1) == 0x2) {
            vertical = -2; // 000010
            skip(6);
        } else if (bits == 0x3) {
            vertical = 3; // 0000011
            skip(7);
        } else if (bits == 0x2) {
            vertical = -3; // 0000010
            skip(7);
        } else {
            // Extension codes (uncompressed mode, not supported) and EOL: an EOL where a
            // line would start is the end of the data.
            if (a0 < 0 && peek(12) == 1)
                return LineEnd::EndOfData;
            return exhausted() ? LineEnd::EndOfData : LineEnd::BadCode;
        }
        const int a1 = b1 + vertical;
        // For example, b1 10 with code 010 puts a1 at 9. a1 may equal m_columns, a change at the
        // line's end that flip drops.
        if (a1 < start || a1 > m_columns)
            return LineEnd::Corrupt;
        emit(a1 - start);
        flip(a1);
        a0 = a1;
    }
    return LineEnd::Complete;
}

CcittResult CCITTFaxDecoder::decode() {
    // The first two-dimensional line is compared with an all-white reference line that holds only
    // the three end entries.
    m_ref.assign(3, m_columns);
    if (m_columns <= 0 || m_columns > kMaxCcittColumns)
        return CcittResult::Corrupt;
    const int k = m_params.k;
    // K < 0 is pure two-dimensional coding, K = 0 pure one-dimensional, and K > 0 mixed, with a
    // tag bit before each line.
    bool twoD = k < 0;
    // With EncodedByteAlign and K >= 0, each line is sought from a byte boundary, possibly after
    // an EOL. For K < 0 the alignment happens only after each line, further down.
    const bool alignedLines = m_params.encodedByteAlign && k >= 0;
    if (alignedLines)
        skipToAlignedLine();
    else
        skipFillAndEol();
    if (k > 0)
        twoD = readTag();
    for (;;) {
        // Only padding is left, so the data ended cleanly between lines.
        if (exhausted())
            return CcittResult::Done;
        m_eolInLine = false;
        switch (twoD ? decode2D() : decode1D()) {
        case LineEnd::EndOfData:
            return CcittResult::Done;
        case LineEnd::BadCode:
            return CcittResult::BadCode;
        case LineEnd::Corrupt:
            return CcittResult::Corrupt;
        case LineEnd::Complete:
            break;
        }
        // The finished line becomes the reference line and gets its three end entries again. The
        // old reference line is cleared when the next line is decoded.
        m_ref.swap(m_cur);
        m_ref.insert(m_ref.end(), 3, m_columns);
        // endOfLine returns false once the image height is reached.
        if (!m_cb.endOfLine())
            return CcittResult::Done;
        // An EOL that cut the line short and an EOL in the fill after it both count.
        bool eol = m_eolInLine;
        if (alignedLines) {
            eol = skipToAlignedLine() || eol;
        } else {
            if (m_params.encodedByteAlign)
                alignToByte();
            eol = skipFillAndEol() || eol;
        }
        if (eol) {
            // Another EOL right away (after a tag bit in mixed coding) is the return-to-
            // control or end-of-block sequence.
            if (peek(12) == 1 || (k > 0 && peek(13) == 0x1001))
                return CcittResult::Done;
        }
        if (k > 0)
            twoD = readTag();
    }
}

bool ccittFaxDecode(std::span<const uint8_t> input, const CcittParams& params,
                    std::vector<uint8_t>& output, size_t maxOutput) {
    output.clear();
    if (params.columns <= 0 || params.columns > kMaxCcittColumns || params.height <= 0)
        return false;
    // columns and height are positive ints, so their product in 64 bits cannot overflow. Checking
    // the whole image size up front keeps the row writes within maxOutput.
    const uint64_t rowBytes = (static_cast<uint64_t>(params.columns) + 7) / 8;
    if (rowBytes * static_cast<uint64_t>(params.height) > maxOutput)
        return false;
    CcittResult result = CcittResult::Done;
    size_t size = 0;
    // A bad_alloc while the output grows is treated as corrupt data.
    try {
        CCITTDecodeCallbacksImpl sink(params, input, output);
        CCITTFaxDecoder decoder(sink, params);
        result = decoder.decode();
        size = sink.bytesWritten();
    } catch (const std::bad_alloc&) {
        result = CcittResult::Corrupt;
    }
    // BadCode keeps the rows decoded so far and still returns true. Only Corrupt discards them.
    if (result == CcittResult::Corrupt) {
        output.clear();
        output.shrink_to_fit();
        return false;
    }
    output.resize(size); // drop a row left unfinished
    return true;
}

} // namespace pdflib
