// Fuzzes the standard security handler: building it from an encryption dictionary whose
// entries come from the input, authenticating, and decrypting strings and streams.
//
// Input layout: byte 0 selects the dictionary (0-2: a real AES/RC4 dictionary with the
// entries the next bytes change; 3: every entry from the input; 4: the next record's bytes
// parsed as PDF syntax). Then a sequence of records "kind byte, length byte, bytes": kinds
// select an entry to set or an operation to run.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

using namespace pdflib;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string_view bytes(size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::string_view out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

const char* const kU = "<cf7e2829c573f3857d6f1e495dbc57000122456a91bae5134273a6db134c87c4>";
const char* const kO = "<65fbeeb76e4691b7dc4babe5b911ce87196f39d0cfda0f00920838327413a714>";

TokPtr baseDictionary(int variant) {
    auto d = Tok::makeDict();
    d->addEntry("/Filter", "/Standard");
    d->addEntry("/O", Tok::makeStringSource(kO));
    d->addEntry("/U", Tok::makeStringSource(kU));
    d->addEntry("/P", -4);
    if (variant == 3)
        return d;
    d->addEntry("/Length", 128);
    d->addEntry("/V", variant == 0 ? 2 : 4);
    d->addEntry("/R", variant == 0 ? 3 : 4);
    if (variant != 0) {
        auto cf = Tok::makeDict();
        auto std = Tok::makeDict();
        std->addEntry("/CFM", variant == 1 ? "/AESV2" : "/V2");
        std->addEntry("/Length", 16);
        cf->addEntry("/StdCF", std::move(std));
        d->addEntry("/CF", std::move(cf));
        d->addEntry("/StmF", "/StdCF");
        d->addEntry("/StrF", "/StdCF");
    }
    return d;
}

// A value node of a kind chosen by the input.
TokPtr value(uint8_t kind, std::string_view bytes) {
    std::string text(bytes);
    switch (kind % 6) {
    case 0:
        return Tok::makeInt(static_cast<int>(kind) * 8 - 200);
    case 1:
        return Tok::makeName("/" + text);
    case 2:
        return Tok::makeStringSource("(" + text + ")");
    case 3:
        return Tok::makeStringSource("<" + text + ">");
    case 4:
        return Tok::makeBool(kind & 0x40);
    default: {
        auto dict = Tok::makeDict();
        dict->addEntry("/CFM", Tok::makeName("/" + text));
        dict->addEntry("/AuthEvent", kind & 0x80 ? "/EFOpen" : "/DocOpen");
        dict->addEntry("/Length", static_cast<int>(kind));
        auto cf = Tok::makeDict();
        cf->addEntry("/StdCF", std::move(dict));
        return cf;
    }
    }
}

const char* const kKeys[] = {"/Filter", "/Length", "/V",    "/R",    "/O",   "/U",
                             "/P",      "/CF",     "/StmF", "/StrF", "/EFF", "/EncryptMetadata"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const int variant = in.byte() % 5;
    TokPtr dict;
    if (variant == 4) {
        const std::string_view text = in.bytes(in.byte());
        const std::string copy(text);
        InStream input(copy);
        TokParser parser;
        parser.init(nullptr, &input, nullptr);
        try {
            dict = parser.parseObject(12).value;
        } catch (const Ex&) {
        }
        if (!dict)
            return 0;
        dict->ownText();
    } else {
        dict = baseDictionary(variant);
    }
    std::string fileId = "\x62\x85\xdc\xd1\x47\xbb\xd7\xc0\x7d\x63\x84\x4c\x37\xb0\x1d\x23";
    std::unique_ptr<PdfCrypt> crypt;
    while (!in.done()) {
        const uint8_t kind = in.byte();
        const std::string_view bytes = in.bytes(in.byte());
        try {
            if (kind < 0x80) {
                // Set (replace) one dictionary entry.
                if (!dict->is(TokType::Dictionary))
                    continue;
                const char* key = kKeys[kind % std::size(kKeys)];
                if (const int i = dict->findKey(key); i >= 0)
                    dict->removeEntry(i);
                dict->addEntry(key, value(kind, bytes));
                crypt.reset();
            } else if (kind < 0x90) {
                fileId.assign(bytes);
                crypt.reset();
            } else if (kind < 0xA0) {
                crypt = std::make_unique<PdfCrypt>(
                    dict.get(),
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fileId.data()),
                                             fileId.size()));
                crypt->authenticate(bytes);
            } else if (crypt) {
                crypt->setCurrentObject(kind, kind & 3);
                if (kind < 0xC0) {
                    crypt->decryptString(bytes.data(), static_cast<int>(bytes.size()));
                } else if (kind < 0xE0) {
                    const std::string token =
                        (kind & 1 ? "(" : "<") + std::string(bytes) + (kind & 1 ? ")" : ">");
                    crypt->decryptStringText(token);
                } else {
                    MemBuffer out;
                    crypt->decryptStream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), kind & 1 ? "/Identity" : "", out, kind & 2);
                }
            }
        } catch (const Ex&) {
            crypt.reset();
        }
    }
    return 0;
}
