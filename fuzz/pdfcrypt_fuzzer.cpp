// Fuzzes the standard security handler: building it from an encryption dictionary whose
// entries come from the input, authenticating, and decrypting strings and streams.
//
// Input layout: byte 0 selects the dictionary (below 0xF0, modulo 5: 0-2: a real AES/RC4
// dictionary with the entries the next bytes change; 3: every entry from the input; 4: the
// next record's bytes parsed as PDF syntax; 0xF0 and above: a real AES-256 dictionary,
// revision 6 for even bytes and 5 for odd ones, whose user password is "vellum"). Then a sequence
// of records "kind byte, length byte, bytes": kinds select an entry to set or an operation to run
// (0x90-0x9F build the handler and try the bytes as user, owner or typed password).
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

// AES-256 dictionaries qpdf wrote for user password "vellum" (revision 6, then 5).
TokPtr aes256Dictionary(bool revision5) {
    auto d = Tok::makeDict();
    d->addEntry("/Filter", "/Standard");
    d->addEntry("/V", 5);
    d->addEntry("/R", revision5 ? 5 : 6);
    d->addEntry("/Length", 256);
    d->addEntry("/P", -4);
    auto std = Tok::makeDict();
    std->addEntry("/CFM", "/AESV3");
    std->addEntry("/AuthEvent", "/DocOpen");
    std->addEntry("/Length", 32);
    auto cf = Tok::makeDict();
    cf->addEntry("/StdCF", std::move(std));
    d->addEntry("/CF", std::move(cf));
    d->addEntry("/StmF", "/StdCF");
    d->addEntry("/StrF", "/StdCF");
    const char* const values[2][5] = {
        {"<56e08e3fbcd6bcc49d0c6c21222db95b1bf1cfa28b95e56bda64a83727cece2b6f5c4ab3252d3c5bc9305"
         "35dfa2666d2>",
         "<46a92ba941ba705b703dcbfab3a3d607587a35f753be69364a0f1e07bae008d6e71266d2d601450df0dbd"
         "1073635f4f2>",
         "<6c89c560256f08f068a356c6160902c6ad5d02b235a5fee9501e211ce4acf6c4>",
         "<09029f7ac7f1b5fd01508a2c5b7bc5a5811219dfb730a2332f90ec0eb912bc2c>",
         "<c5b78786d14225a527ba10e29e9f8333>"},
        {"<d5d0f511877a34b0464574df1355fb12c3d1f274e1ee35b396b4037288061d4381a120c40c7ec81ba8329"
         "fb152594d29>",
         "<f152d538c548c1507aa37aac7abd9573688046b7e5162b784816fc0cae72840196c7eeacb5f9df8e18e62"
         "6b31462e6bf>",
         "<c48a6947516fb072d51373930bb034d55ef57fbc2637228df1a761f83d594f95>",
         "<3925b8de6b91c2db7aa709db114ae31ec844cf5779afa8c558f4031a4db82547>",
         "<f22303c41ab6b2c74ec795dd2fcdafbb>"}};
    const char* const keys[5] = {"/O", "/U", "/OE", "/UE", "/Perms"};
    for (int i = 0; i < 5; ++i)
        d->addEntry(keys[i], Tok::makeStringSource(values[revision5 ? 1 : 0][i]));
    return d;
}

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
// The entries an AES-256 dictionary adds (and those it shares) for the AES-256 variants.
const char* const kKeys256[] = {"/O", "/U", "/OE", "/UE",   "/Perms", "/P",
                                "/R", "/V", "/CF", "/StmF", "/StrF",  "/EncryptMetadata"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t first = in.byte();
    const int variant = first >= 0xF0 ? 5 : first % 5;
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
    } else if (variant == 5) {
        dict = aes256Dictionary(first & 1);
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
                const char* key = variant == 5 ? kKeys256[kind % std::size(kKeys256)]
                                               : kKeys[kind % std::size(kKeys)];
                if (const int i = dict->findKey(key); i >= 0)
                    dict->removeEntry(i);
                // AES-256 variants choose the value's kind apart from the key.
                dict->addEntry(key, value(variant == 5 ? uint8_t(kind / 12) : kind, bytes));
                crypt.reset();
            } else if (kind < 0x90) {
                fileId.assign(bytes);
                crypt.reset();
            } else if (kind < 0xA0) {
                crypt = std::make_unique<PdfCrypt>(
                    dict.get(),
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fileId.data()),
                                             fileId.size()));
                // The password as user password, as owner password, or as typed text tried
                // both ways (SASLprep for revisions 5 and 6, PDFDocEncoding before).
                if (kind < 0x98)
                    crypt->authenticate(bytes);
                else if (kind < 0x9C)
                    crypt->authenticateOwner(bytes);
                else
                    crypt->openWithPassword(bytes);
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
