// Fuzzes the stream filter chain. The first byte picks the filter (and chain), the next
// four give its parameters, the rest is the stream data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/filters/filterlimits.h"
#include "pdflib/syntax/tok.h"

using namespace pdflib;

namespace {

// One selector byte plus four parameter bytes. The stream data starts after them.
constexpr int kHeader = 5;

// p points to the four parameter bytes. With tiff set, the predictor is forced to 2, and otherwise
// p[0] picks one from the table.
TokPtr predictorParms(const uint8_t* p, bool tiff) {
    auto d = Tok::makeDict();
    static const int kPredictors[] = {1, 2, 10, 11, 12, 13, 14, 15, 3, 0};
    d->addEntry("/Predictor", tiff ? 2 : kPredictors[p[0] % 10]);
    // Shift binds tighter than |, so the low nibble of p[2] becomes bits 8 to 11 and Columns
    // ranges from 1 to 4096. For example, p[1]=0x10 and p[2]=0x23 give 785 columns and 3 colors.
    d->addEntry("/Columns", 1 + (p[1] | (p[2] & 0x0F) << 8));
    d->addEntry("/Colors", 1 + (p[2] >> 4) % 4);
    static const int kBits[] = {1, 2, 4, 8, 16, 8, 8, 3};
    d->addEntry("/BitsPerComponent", kBits[p[3] % 8]);
    // The top bit of p[3] gives 0 or 1.
    d->addEntry("/EarlyChange", p[3] >> 7);
    return d;
}

TokPtr faxParms(const uint8_t* p) {
    auto d = Tok::makeDict();
    // The byte is read as signed, and the remainder keeps its sign, so K ranges from -2 to 2. For
    // example, 0xFF gives -1.
    d->addEntry("/K", static_cast<int>(static_cast<int8_t>(p[0])) % 3);
    d->addEntry("/Columns", 1 + (p[1] | (p[2] & 0x0F) << 8));
    // The three flags come from bits 0, 1 and 2 of p[3].
    d->addEntry("/EncodedByteAlign", Tok::makeBool(p[3] & 1));
    d->addEntry("/BlackIs1", Tok::makeBool(p[3] & 2));
    d->addEntry("/EndOfLine", Tok::makeBool(p[3] & 4));
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader)
        return 0;
    // Caps decoded output at 16 MiB (16 << 20 bytes).
    setMaxDecodedSizeForTesting(size_t{16} << 20);
    const uint8_t* p = data + 1;
    auto dict = Tok::makeDict();
    // Selector 11 falls through to the default case. Selectors 7 and 8 both choose fax, so fax
    // gets two of the twelve selectors.
    switch (data[0] % 12) {
    case 0:
        dict->addEntry("/Filter", "/FlateDecode");
        break;
    case 1:
        dict->addEntry("/Filter", "/FlateDecode");
        dict->addEntry("/DecodeParms", predictorParms(p, false));
        break;
    case 2:
        dict->addEntry("/Filter", "/Fl");
        dict->addEntry("/DecodeParms", predictorParms(p, true));
        break;
    case 3:
        dict->addEntry("/Filter", "/LZWDecode");
        // An odd p[0] forces predictor 2. An even one takes the table entry at p[0] % 10.
        dict->addEntry("/DecodeParms", predictorParms(p, p[0] & 1));
        break;
    case 4:
        dict->addEntry("/Filter", "/ASCII85Decode");
        break;
    case 5:
        dict->addEntry("/Filter", "/ASCIIHexDecode");
        break;
    case 6: {
        dict->addEntry("/Filter", "/DCTDecode");
        auto parms = Tok::makeDict();
        // p[0] is promoted to int, so the value ranges from -1 to 1.
        parms->addEntry("/ColorTransform", p[0] % 3 - 1);
        dict->addEntry("/DecodeParms", std::move(parms));
        break;
    }
    case 7:
    case 8:
        // Width ranges from 1 to 256, and Height from 1 to 65536, with p[2] as the low byte and
        // p[3] as the high byte.
        dict->addEntry("/Width", 1 + p[1]);
        dict->addEntry("/Height", 1 + (p[2] | p[3] << 8));
        dict->addEntry("/Filter", "/CCITTFaxDecode");
        dict->addEntry("/DecodeParms", faxParms(p));
        break;
    case 9: {
        auto filters = Tok::makeArray();
        filters->addItem(Tok::makeName("/A85"));
        filters->addItem(Tok::makeName("/FlateDecode"));
        auto parms = Tok::makeArray();
        // DecodeParms pair with the filters by position: the first filter gets null, and Flate
        // gets the predictor.
        parms->addItem(Tok::makeNull());
        parms->addItem(predictorParms(p, false));
        dict->addEntry("/Filter", std::move(filters));
        dict->addEntry("/DecodeParms", std::move(parms));
        break;
    }
    case 10: {
        auto filters = Tok::makeArray();
        filters->addItem(Tok::makeName("/ASCIIHexDecode"));
        // A chain of three filters with no parameters.
        filters->addItem(Tok::makeName("/LZW"));
        filters->addItem(Tok::makeName("/Fl"));
        dict->addEntry("/Filter", std::move(filters));
        break;
    }
    default:
        dict->addEntry("/Filter", "/Crypt");
        break;
    }
    StreamDict stream(1, std::move(dict));
    // The stream data is everything after the five header bytes.
    stream.data = MemBuffer::view(data + kHeader, size - kHeader);
    MemBuffer out;
    try {
        stream.decodeFilters(out, nullptr);
    } catch (const Ex&) {
        // format errors are reported this way
    }
    // Results are not checked. Only crashes or sanitizer reports count as findings.
    return 0;
}
