// The stream filter chain of StreamDict: decodeFilters, compressFlate, setLength.
#include "pdflib/document/streamfilters.h"

#include <string>

#include "base/ex.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/filters/ascii85.h"
#include "pdflib/filters/asciihex.h"
#include "pdflib/filters/ccittfax.h"
#include "pdflib/filters/dctdecode.h"
#include "pdflib/filters/decoderhooks.h"
#include "pdflib/filters/filterlimits.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/filters/flateencoder.h"
#include "pdflib/filters/lzwdecode.h"
#include "pdflib/filters/predictor.h"

namespace pdflib {

namespace {

// Streams decoded inside a decode (JBIG2 globals): a globals stream that refers back to
// its own image must not recurse without end.
thread_local int t_decodeDepth = 0;
// JBIG2 globals decoded inside a decode may nest this deep; at depth 4 the stage fails.
constexpr int kMaxDecodeDepth = 4;

// Scoped, so the depth falls back on every return path of the nested decode.
struct DepthGuard {
    DepthGuard() { ++t_decodeDepth; }
    ~DepthGuard() { --t_decodeDepth; }
};

// The object `n` of the document, or null (no document, unknown or unloadable number).
PdfObject* documentObject(PdfMem* doc, int n) {
    // A failure to load the object becomes null, which callers treat as a missing value.
    if (!doc || n <= 0)
        return nullptr;
    try {
        return doc->getObject(n);
    } catch (const Ex&) {
        return nullptr;
    }
}

// Follows one indirect reference through the document; other values come back as they are.
Tok* resolve(Tok* value, PdfMem* doc) {
    // Follows just one level: a reference whose target value is itself a reference comes back as
    // that reference. A reference with no document gives null, not the reference.
    if (!value || value->type != TokType::Reference)
        return value;
    PdfObject* target = documentObject(doc, value->intValue);
    return target ? target->value.get() : nullptr;
}

// The full key is tried before the abbreviation; a missing or non-dictionary dict gives null.
Tok* lookup(Tok* dict, std::string_view key, std::string_view abbreviation, PdfMem* doc) {
    if (!dict || dict->type != TokType::Dictionary)
        return nullptr;
    Tok* v = dict->get(key);
    if (!v && !abbreviation.empty())
        v = dict->get(abbreviation);
    return resolve(v, doc);
}

// Only an integer is accepted; a real or missing value returns false and leaves out as it was, so
// the caller's default stands.
bool intValue(Tok* dict, std::string_view key, PdfMem* doc, int& out) {
    Tok* v = lookup(dict, key, {}, doc);
    if (!v || v->type != TokType::Number || v->isReal)
        return false;
    out = v->intValue;
    return true;
}

// A flag: a boolean, or a number where non-zero means true.
bool flagValue(Tok* dict, std::string_view key, PdfMem* doc, bool& out) {
    // Both booleans and numbers are read through intValue.
    Tok* v = lookup(dict, key, {}, doc);
    if (!v || (v->type != TokType::Boolean && v->type != TokType::Number))
        return false;
    out = v->intValue != 0;
    return true;
}

// A key that is absent or not an integer keeps the PredictorParams default.
PredictorParams predictorParams(Tok* parms, PdfMem* doc) {
    PredictorParams p;
    intValue(parms, "/Predictor", doc, p.predictor);
    intValue(parms, "/Columns", doc, p.columns);
    intValue(parms, "/Colors", doc, p.colors);
    intValue(parms, "/BitsPerComponent", doc, p.bitsPerComponent);
    return p;
}

bool runPredictor(std::vector<uint8_t>& data, Tok* parms, PdfMem* doc) {
    // Null or non-dictionary parameters leave the data untouched and succeed.
    if (!parms || parms->type != TokType::Dictionary)
        return true; // no parameters: nothing to undo
    return applyPredictor(data, predictorParams(parms, doc), maxDecodedSize());
}

bool ccittStage(Tok* streamDict, Tok* parms, bool parmsGiven, PdfMem* doc,
                std::span<const uint8_t> input, std::vector<uint8_t>& output) {
    CcittParams p;
    // Width and height come from the stream dictionary (or /W and /H), not from the parameters;
    // either missing fails the stage.
    Tok* width = lookup(streamDict, "/Width", "/W", doc);
    Tok* height = lookup(streamDict, "/Height", "/H", doc);
    if (!width || width->type != TokType::Number || !height || height->type != TokType::Number)
        return false;
    p.width = width->intValue;
    p.height = height->intValue;
    if (parmsGiven && parms) {
        // Parameters that are present but not a dictionary fail the stage.
        if (parms->type != TokType::Dictionary)
            return false;
        intValue(parms, "/K", doc, p.k);
        flagValue(parms, "/EndOfLine", doc, p.endOfLine);
        flagValue(parms, "/EncodedByteAlign", doc, p.encodedByteAlign);
        intValue(parms, "/Columns", doc, p.columns);
        intValue(parms, "/Rows", doc, p.rows);
        flagValue(parms, "/EndOfBlock", doc, p.endOfBlock);
        flagValue(parms, "/BlackIs1", doc, p.blackIs1);
    }
    p.rows = p.height;
    return ccittFaxDecode(input, p, output, maxDecodedSize());
}

bool jbig2Stage(Tok* parms, bool parmsGiven, PdfMem* doc, std::span<const uint8_t> input,
                std::vector<uint8_t>& output) {
    std::vector<uint8_t> globals;
    if (parmsGiven && parms) {
        if (parms->type != TokType::Dictionary)
            return false;
        Tok* ref = parms->get("/JBIG2Globals");
        if (ref) {
            // /JBIG2Globals must be a reference. A missing document, or a target that is not a
            // stream, decodes without globals.
            if (ref->type != TokType::Reference)
                return false;
            if (doc) {
                auto* stream = dynamic_cast<StreamDict*>(documentObject(doc, ref->intValue));
                if (stream) {
                    if (t_decodeDepth >= kMaxDecodeDepth)
                        return false;
                    DepthGuard depth;
                    MemBuffer decoded;
                    // The globals stream runs its own filter chain; its failure fails this stage.
                    if (!stream->decodeFilters(decoded, doc))
                        return false;
                    globals.assign(decoded.data(), decoded.data() + decoded.size());
                }
            }
        }
    }
    output = jbig2Decode(input, globals);
    return true;
}

bool cryptStage(const StreamDict& stream, Tok* parms, PdfMem* doc, std::span<const uint8_t> input,
                std::vector<uint8_t>& output) {
    // Without a document there is no handler to decrypt with. The filter name stays empty unless
    // /Name is a name.
    if (!doc)
        return false;
    std::string name;
    if (parms && parms->type == TokType::Dictionary) {
        Tok* n = lookup(parms, "/Name", {}, doc);
        if (n && n->type == TokType::Name)
            name = n->text();
    }
    return doc->decryptCryptStage(stream, name, input, output);
}

} // namespace

// With /Filter [/ASCII85Decode /FlateDecode] and /DecodeParms [null <</Predictor 12 /Columns 5>>],
// stage 0 decodes ASCII85 with no parameters and stage 1 reads stage 0's output, inflates it and
// undoes the predictor with 5 columns.
bool StreamDict::decodeFilters(MemBuffer& out, PdfMem* doc) {
    Tok* dict = value.get();
    Tok* filter = lookup(dict, "/Filter", "/F", doc);
    Tok* parms = lookup(dict, "/DecodeParms", "/DP", doc);

    std::vector<Tok*> names;
    if (filter && filter->type == TokType::Array) {
        for (int i = 0; i < filter->itemCount(); ++i)
            names.push_back(resolve(filter->getItem(i), doc));
    } else if (filter) {
        names.push_back(filter);
    }
    if (names.empty()) {
        // No filter: out views data's bytes without copying, so it is valid only while data is.
        out = MemBuffer::view(data.bytes());
        return true;
    }

    const size_t limit = maxDecodedSize();
    std::vector<uint8_t> current; // output of the last stage run
    bool ran = false;
    for (size_t idx = 0; idx < names.size(); ++idx) {
        Tok* name = names[idx];
        // An array entry that is not a name, including a reference that failed to resolve, fails
        // the whole decode.
        if (!name || name->type != TokType::Name)
            return false;
        const std::string_view f = name->text();
        // This stage's parameters: its own element of an array, else the dictionary.
        Tok* p = parms;
        if (parms && parms->type == TokType::Array)
            p = resolve(parms->getItem(static_cast<int>(idx)), doc);
        // A null element means this stage has no parameters.
        if (p && p->type == TokType::Null)
            p = nullptr;
        const bool parmsGiven = p != nullptr;

        const std::span<const uint8_t> input =
            ran ? std::span<const uint8_t>(current) : data.bytes();
        std::vector<uint8_t> next;
        bool ok = false;
        if (f == "/FlateDecode" || f == "/Fl") {
            // The predictor runs on the inflated bytes, after decompression.
            ok = flateDecode(input, next, limit) && runPredictor(next, p, doc);
        } else if (f == "/ASCII85Decode" || f == "/A85") {
            ok = ascii85Decode(input, next, limit);
        } else if (f == "/ASCIIHexDecode") {
            ok = asciiHexDecode(input, next, limit);
        } else if (f == "/LZWDecode" || f == "/LZW") {
            int early = 1;
            // /EarlyChange defaults to 1 when absent.
            intValue(p, "/EarlyChange", doc, early);
            ok = lzwDecode(input, next, early != 0, limit) && runPredictor(next, p, doc);
        } else if (f == "/DCTDecode" || f == "/DCT") {
            // -1 stands for an absent /ColorTransform.
            int transform = -1;
            intValue(p, "/ColorTransform", doc, transform);
            ok = dctDecode(input, next, transform, limit);
        } else if (f == "/JPXDecode" || f == "/JPX") {
            // This stage reports success whatever the decoder returns.
            next = jpeg2000Decode(input);
            ok = true;
        } else if (f == "/JBIG2Decode") {
            ok = jbig2Stage(p, parmsGiven, doc, input, next);
        } else if (f == "/CCITTFaxDecode" || f == "/CCF") {
            ok = ccittStage(dict, p, parmsGiven, doc, input, next);
        } else if (f == "/Crypt") {
            ok = cryptStage(*this, p, doc, input, next);
        }
        // An unrecognised filter name also ends here, since ok stays false; out is left as it was.
        if (!ok)
            return false; // "Failed decode for filter:<name>"; the stream is unchanged
        current = std::move(next);
        ran = true;
    }
    // The result owns its bytes, unlike the no-filter view.
    out = MemBuffer(std::move(current));
    return true;
}

void StreamDict::compressFlate(const uint8_t* bytes, size_t length) {
    // The old bytes are dropped first, because the encoder writes into data.
    data = MemBuffer();
    {
        // The encoder's buffer is the input length plus a tenth (1,100 for 1,000 bytes); its scope
        // ends before data.size() is read, so finish has run.
        FlateEncoder encoder(data, length + length / 10);
        encoder.writeBytes(bytes, static_cast<int64_t>(length));
        encoder.finish();
    }
    // A stream with no dictionary gets a fresh one carrying its object number.
    if (!value)
        value = Tok::makeDict(objNum);
    setLength(static_cast<int>(data.size()));
    // Parameters of an earlier filter no longer apply.
    for (const char* key : {"/Filter", "/DecodeParms", "/DP"}) {
        int i;
        // The loop removes every copy of the key, duplicates included.
        while ((i = value->findKey(key)) >= 0)
            value->removeEntry(i);
    }
    value->addEntry("/Filter", "/FlateDecode");
}

void StreamDict::setLength(int n) {
    if (!value)
        value = Tok::makeDict(objNum);
    Tok* length = value->get("/Length");
    if (!length) {
        value->addEntry("/Length", n);
        return;
    }
    // An indirect /Length's token is dropped from references before being overwritten in place, so
    // the list no longer holds a token that becomes a number.
    if (length->type == TokType::Reference) {
        auto& refs = references.items();
        for (size_t k = 0; k < refs.size(); ++k)
            if (refs[k] == length) {
                references.remove(k);
                break;
            }
    }
    length->setInt(n);
}

} // namespace pdflib
