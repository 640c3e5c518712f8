// Feeds arbitrary bytes to the tokenizer and the object parser, then exercises what they
// built: text ownership, copying, serialising and string decoding; and checks the plain copy
// of a value against parse + write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/plaincopy.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"

using namespace pdflib;

namespace {

void useValue(Tok* value) {
    if (!value)
        return;
    MemBuffer out;
    TokWriter writer(out);
    writer.write(value);
    TokPtr copy = value->clone();
    value->ownText();
    writer.write(copy.get());
    for (int i = 0; i < value->itemCount() && i < 64; ++i) {
        const Tok* item = value->getItem(i);
        if (!item)
            continue;
        try {
            if (item->type == TokType::String) {
                pdfStringToBytes(item->text());
                pdfStringToText(item->text());
            } else if (item->type == TokType::Number) {
                item->getReal();
            }
        } catch (const Ex&) {
        }
    }
    // Re-parse what was written.
    InStream again(out.data(), static_cast<int32_t>(out.size()));
    TokParser parser;
    parser.init(nullptr, &again, nullptr);
    try {
        parser.parseObject(1);
    } catch (const Ex&) {
    }
}

// The plain copy of a value must be what parse + write makes of it, references renumbered
// (old k to k + 1, none past 16) as a rewrite does.
void checkPlainCopy(std::string_view bytes, PlainCopy::End end) {
    std::vector<int32_t> map(17, 0);
    for (size_t k = 1; k < map.size(); ++k)
        map[k] = static_cast<int32_t>(k) + 1;
    PlainCopy copy;
    std::string copied;
    if (!copy.copy(bytes, end, {map.data(), map.size()}, copied))
        return;
    InStream in(bytes);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    ParsedObject parsed;
    try {
        parsed = parser.parseObject(1);
    } catch (const Ex&) {
        std::abort();
    }
    if (!parsed.value || parsed.cutShort || parsed.streamKeyword)
        std::abort();
    if (parsed.references)
        renumberReferences(*parsed.references, {map.data(), map.size()});
    MemBuffer out;
    TokWriter writer(out);
    writer.write(parsed.value.get());
    if (out.text() != copied)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const auto length = static_cast<int32_t>(size);

    // Raw tokenizing, going on after every error.
    {
        InStream in(data, length);
        TokParser parser;
        parser.init(nullptr, &in, nullptr);
        for (;;) {
            try {
                if (!parser.nextToken())
                    break;
            } catch (const Ex&) {
            }
        }
        for (int i = 0; i < parser.stack().count(); ++i)
            if (Tok* t = parser.stack().at(i); t && t->type == TokType::String) {
                try {
                    pdfStringToBytes(t->text());
                } catch (const Ex&) {
                }
            }
    }

    // Object parsing as the reader does it, until the input runs out.
    {
        InStream in(data, length);
        TokParser parser;
        parser.init(nullptr, &in, nullptr);
        for (int n = 1; !in.atEnd(); ++n) {
            const int32_t before = in.pos;
            try {
                ParsedObject obj = parser.parseObject(n);
                useValue(obj.value.get());
            } catch (const Ex&) {
            }
            if (in.pos <= before)
                break;
        }
    }

    {
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        checkPlainCopy(bytes, PlainCopy::End::Endobj);
        checkPlainCopy(bytes, PlainCopy::End::Input);
    }

    // Dictionaries and the cursor's searches.
    {
        InStream in(data, length);
        TokParser parser;
        parser.init(nullptr, &in, nullptr);
        try {
            TokPtr dict = parser.parseUntilDictionary();
            useValue(dict.get());
        } catch (const Ex&) {
        }
        in.findLastEOF();
        in.skipBackLine();
        in.skipBackLine();
        in.pos = 0;
        in.findForward("obj", 1024);
        in.skipToHeader();
    }
    return 0;
}
