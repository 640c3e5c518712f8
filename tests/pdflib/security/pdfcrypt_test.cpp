#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "base/membuffer.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/winaes.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tokparser.h"
#include "support/hexbytes.h"

using namespace pdflib;

namespace {

using vktest::unhex;

std::string hex(std::span<const uint8_t> bytes) {
    return pdflib::hexEncode(bytes);
}

std::array<uint8_t, 32> key32(std::string_view h) {
    std::array<uint8_t, 32> out{};
    const auto bytes = unhex(h);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Encryption values of one document encrypted by qpdf three ways with an empty user password
// (owner password "own"), with the file key qpdf reports and the /Creator string of object 2
// as stored in each file; its plain form is <feff005700720069007400650072> ("Writer").
const char* const kFileId = "6285dcd147bbd7c07d63844c37b01d23";
const char* const kPlainCreator = "<feff005700720069007400650072>";

PdfCrypt::Settings rc4Settings40() {
    PdfCrypt::Settings s;
    s.version = 1;
    s.revision = 2;
    s.lengthBits = 40;
    s.permissions = -4;
    s.owner = key32("59aebc0b228d02a1dd1afd7be52ad249afdc6fd71ef9234a49bfa56eb72c801a");
    s.user = key32("f3383423de4ac2911ec8e895773d9e52a0f53c4f332023f036bdb74fbb4e74e7");
    s.fileId = unhex(kFileId);
    return s;
}

PdfCrypt::Settings rc4Settings128() {
    PdfCrypt::Settings s;
    s.version = 2;
    s.revision = 3;
    s.lengthBits = 128;
    s.permissions = -4;
    s.owner = key32("65fbeeb76e4691b7dc4babe5b911ce87196f39d0cfda0f00920838327413a714");
    s.user = key32("cf7e2829c573f3857d6f1e495dbc57000122456a91bae5134273a6db134c87c4");
    s.fileId = unhex(kFileId);
    return s;
}

PdfCrypt::Settings aesSettings() {
    PdfCrypt::Settings s = rc4Settings128();
    s.version = 4;
    s.revision = 4;
    s.filters.push_back({"/StdCF", CryptFilter::Aes, CryptFilter::DocOpen, 16, false});
    s.streamFilter = "/StdCF";
    s.stringFilter = "/StdCF";
    return s;
}

} // namespace

// Empty user password: the file key matches the one qpdf reports, and a stored string of
// object 2 decrypts to its plain text, for RC4 40-bit (R2), RC4 128-bit (R3) and AES-128 (R4).
TEST(PdfCrypt, OpensQpdfDocumentsWithTheEmptyPassword) {
    const struct {
        const char* name;
        PdfCrypt::Settings settings;
        const char* fileKey;
        const char* creator;
    } cases[] = {
        {"rc4-40", rc4Settings40(), "665202a705", "<8f32091c852bb714483b30074bd4>"},
        {"rc4-128", rc4Settings128(), "49690bfec908b4d7513888b9e2848b82",
         "<33ddf57122a6fac317bf08199441>"},
        {"aes-128", aesSettings(), "49690bfec908b4d7513888b9e2848b82",
         "<f4ea83320b8c38234139831ca324353abcb9a4c961caec51b12e3b5d6aca7094>"},
    };
    for (const auto& c : cases) {
        PdfCrypt crypt(c.settings);
        ASSERT_TRUE(crypt.authenticate("")) << "case " << c.name;
        EXPECT_EQ(hex(crypt.fileKeyForTesting()), c.fileKey) << "case " << c.name;
        crypt.setCurrentObject(2, 0);
        EXPECT_EQ(crypt.decryptStringText(c.creator), kPlainCreator) << "case " << c.name;
        // The owner password is not a user password here.
        EXPECT_FALSE(crypt.authenticate("own")) << "case " << c.name;
        EXPECT_EQ(hex(crypt.fileKeyForTesting()), c.fileKey) << "case " << c.name;
    }
}

// Documents whose user password is not empty do not open with the empty password, whatever the
// revision; the right user password does open them.
TEST(PdfCrypt, NonEmptyUserPasswordIsRefused) {
    PdfCrypt::Settings r2 = rc4Settings40();
    r2.owner = key32("046297274447c6bef76f396c7ed09d177e086e69e0bf1d7cb6db3210fc73409e");
    r2.user = key32("50fff4432a33b21c28f64b19e6459dcd5108174dadd7dd5cbd80e1b224165b89");
    PdfCrypt::Settings r3 = rc4Settings128();
    r3.owner = key32("3837c59b088c55a8f63e6ff222eb81d9c8bb386e319c31366d6caf4c3f4c6790");
    r3.user = key32("2dc051dde38d922d18d30a23b5fbb1920122456a91bae5134273a6db134c87c4");
    for (const PdfCrypt::Settings& s : {r2, r3}) {
        PdfCrypt crypt(s);
        EXPECT_FALSE(crypt.authenticate("")) << "revision " << s.revision;
        EXPECT_TRUE(crypt.fileKeyForTesting().empty());
        EXPECT_FALSE(crypt.authenticate("own")) << "revision " << s.revision;
        EXPECT_TRUE(crypt.authenticate("user")) << "revision " << s.revision;
    }
}

// Revision 3 with a 40-bit key is checked the revision-3 way (16 bytes of /U deciphered
// 20 times, 16 compared). The entries are built here step by step from the published
// algorithms, with the RC4 and MD5 that their own tests check against published vectors.
TEST(PdfCrypt, RevisionThreeWithShortKeyComparesSixteenBytes) {
    PdfCrypt::Settings s = rc4Settings128();
    s.lengthBits = 40;
    // File key: MD5 of padding, /O, /P, /ID, then 50 rounds over the first 5 bytes.
    Md5 md5;
    md5.update(PdfCrypt::kPasswordPadding);
    md5.update(s.owner);
    const uint8_t p[4] = {0xFC, 0xFF, 0xFF, 0xFF};
    md5.update(p, 4);
    md5.update(s.fileId);
    Md5::Digest d = md5.finish();
    for (int i = 0; i < 50; ++i)
        d = Md5::digest(std::span<const uint8_t>(d.data(), 5));
    // /U: MD5(padding, ID) enciphered with the key, then with key ^ 1 ... key ^ 19.
    md5.update(PdfCrypt::kPasswordPadding);
    md5.update(s.fileId);
    Md5::Digest u = md5.finish();
    for (int i = 0; i <= 19; ++i) {
        uint8_t k[5];
        for (int j = 0; j < 5; ++j)
            k[j] = uint8_t(d[size_t(j)] ^ i);
        Rc4::apply(std::span<const uint8_t>(k, 5), u);
    }
    s.user.fill(0xAB); // the last 16 bytes are arbitrary
    std::copy(u.begin(), u.end(), s.user.begin());
    PdfCrypt crypt(s);
    ASSERT_TRUE(crypt.authenticate(""));
    EXPECT_EQ(hex(crypt.fileKeyForTesting()), hex(std::span<const uint8_t>(d.data(), 5)));
}

TEST(PdfCrypt, CryptFiltersForStringsAndStreams) {
    // /StrF naming no filter leaves strings unchanged; /StmF naming no filter leaves streams
    // unchanged.
    {
        PdfCrypt::Settings s = aesSettings();
        s.streamFilter = "/Missing";
        s.stringFilter = "/Missing";
        PdfCrypt crypt(s);
        ASSERT_TRUE(crypt.authenticate(""));
        crypt.setCurrentObject(2);
        EXPECT_EQ(crypt.decryptStringText("<0102>"), "<0102>");
        EXPECT_EQ(crypt.decryptStringText("(a\\(b)"), "(a\\(b)");
        MemBuffer out;
        crypt.decryptStream(reinterpret_cast<const uint8_t*>("plain"), 5, "", out);
        EXPECT_EQ(out.text(), "plain");
    }
    // A stream naming /Identity passes unchanged even though /StmF is AES.
    PdfCrypt crypt(aesSettings());
    ASSERT_TRUE(crypt.authenticate(""));
    crypt.setCurrentObject(7);
    MemBuffer identity;
    crypt.decryptStream(reinterpret_cast<const uint8_t*>("0123456789abcdefXYZ"), 19, "/Identity",
                        identity);
    EXPECT_EQ(identity.text(), "0123456789abcdefXYZ");
    EXPECT_EQ(crypt.findFilter("/Identity")->method, CryptFilter::None);
    EXPECT_EQ(crypt.findFilter("/StdCF")->method, CryptFilter::Aes);
    EXPECT_EQ(crypt.findFilter("/StdCf"), nullptr);

    // AES: 16 bytes of string are just an IV (empty result); fewer is an error; a stream needs
    // at least 17 bytes.
    EXPECT_EQ(crypt.decryptStringText("<000102030405060708090a0b0c0d0e0f>"), "<>");
    try {
        crypt.decryptStringText("<000102030405060708090a0b0c0d0e>");
        ADD_FAILURE() << "15-byte AES string accepted";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Not enough data for AES initialization vector");
    }
    MemBuffer out;
    const uint8_t sixteen[16] = {};
    try {
        crypt.decryptStream(sixteen, 16, "", out);
        ADD_FAILURE() << "16-byte AES stream accepted";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Not enough data for AES initialization vector");
    }
    // A stream whose body is not whole blocks fails with the cipher's message as an Ex, so the
    // reader's per-object recovery sees it; a string keeps its bytes after the IV instead.
    const uint8_t ragged[21] = {};
    try {
        crypt.decryptStream(ragged, 21, "", out);
        ADD_FAILURE() << "ragged AES stream accepted";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Decrypt(1): Data size is not a multple of block size");
    }
    EXPECT_EQ(crypt.decryptStringText("<000102030405060708090a0b0c0d0e0f4142>"), "<4142>");
    // An empty stream stays empty; a stream whose padding is bad keeps its deciphered bytes.
    MemBuffer empty;
    crypt.decryptStream(sixteen, 0, "", empty);
    EXPECT_EQ(empty.size(), 0);
    uint8_t badPadding[48] = {};
    MemBuffer kept;
    crypt.decryptStream(badPadding, sizeof badPadding, "", kept);
    EXPECT_EQ(kept.size(), 32);
}

// Data sealed here with AES under the per-object key of the published algorithm (file key,
// object and generation bytes, "sAlT") decrypts as a stream and as a string; the literal
// output form escapes what a literal string needs.
TEST(PdfCrypt, AesStreamAndLiteralStringOutput) {
    PdfCrypt crypt(aesSettings());
    ASSERT_TRUE(crypt.authenticate(""));
    const auto fileKey = crypt.fileKeyForTesting();
    std::vector<uint8_t> keyInput(fileKey.begin(), fileKey.end());
    for (uint8_t b : {0x2A, 0x01, 0x00, 0x03, 0x00}) // object 298, generation 3
        keyInput.push_back(b);
    for (char c : std::string("sAlT"))
        keyInput.push_back(uint8_t(c));
    const Md5::Digest objectKey = Md5::digest(keyInput);

    const std::string plain = "a(b)c\\d\re\nf\x01\xff";
    std::vector<uint8_t> sealed(16 + plain.size() + 16);
    for (size_t i = 0; i < 16; ++i)
        sealed[i] = uint8_t(i * 3);
    WinAES aes;
    aes.SetKey(objectKey.data(), 16);
    aes.SetIv(sealed.data());
    std::copy(plain.begin(), plain.end(), sealed.begin() + 16);
    size_t n = 0;
    aes.Encrypt(sealed.data() + 16, sealed.size() - 16, plain.size(), n);
    sealed.resize(16 + n);

    crypt.setCurrentObject(298, 3);
    MemBuffer out;
    crypt.decryptStream(sealed.data(), sealed.size(), "", out);
    EXPECT_EQ(out.text(), plain);

    // As a literal string token (escaped) it comes back as a literal with escapes.
    std::string token = "(";
    for (uint8_t b : sealed) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", b);
        token += octal;
    }
    token += ")";
    EXPECT_EQ(crypt.decryptStringText(token), "(a\\(b\\)c\\\\d\\re\\nf\x01\xff)");
    EXPECT_EQ(crypt.decryptStringText("("), "");
    EXPECT_EQ(crypt.decryptStringText(""), "");
}

TEST(PdfCrypt, FileIdentifiersDifferAndHaveSixteenBytes) {
    const auto a = PdfCrypt::makeFileIdentifier(1, 2);
    const auto b = PdfCrypt::makeFileIdentifier(1, 2);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

namespace {

// The encryption dictionary qpdf writes for AES-128 (values of rc4Settings128).
TokPtr aesDictionary() {
    auto d = Tok::makeDict();
    d->addEntry("/V", 4);
    d->addEntry("/U", Tok::makeStringSource(
                          "<cf7e2829c573f3857d6f1e495dbc57000122456a91bae5134273a6db134c87c4>"));
    d->addEntry("/StrF", "/StdCF");
    d->addEntry("/StmF", "/StdCF");
    d->addEntry("/R", 4);
    d->addEntry("/P", -4);
    d->addEntry("/O", Tok::makeStringSource(
                          "<65fbeeb76e4691b7dc4babe5b911ce87196f39d0cfda0f00920838327413a714>"));
    d->addEntry("/Length", 128);
    d->addEntry("/Filter", "/Standard");
    auto cf = Tok::makeDict();
    auto std = Tok::makeDict();
    std->addEntry("/Length", 16);
    std->addEntry("/CFM", "/AESV2");
    std->addEntry("/AuthEvent", "/DocOpen");
    cf->addEntry("/StdCF", std::move(std));
    d->addEntry("/CF", std::move(cf));
    return d;
}

void replace(Tok& dict, std::string_view key, TokPtr value) {
    const int i = dict.findKey(key);
    if (i >= 0)
        dict.removeEntry(i);
    if (value)
        dict.addEntry(key, std::move(value));
}

} // namespace

TEST(PdfCrypt, ReadsTheEncryptionDictionary) {
    const auto id = unhex(kFileId);
    auto d = aesDictionary();
    PdfCrypt crypt(d.get(), id);
    EXPECT_EQ(crypt.version(), 4);
    EXPECT_EQ(crypt.revision(), 4);
    EXPECT_EQ(crypt.keyLength(), 16);
    EXPECT_EQ(crypt.permissions(), -4);
    EXPECT_TRUE(crypt.encryptMetadata());
    ASSERT_TRUE(crypt.authenticate(""));
    crypt.setCurrentObject(2);
    auto plain = crypt.decryptString(
        "<f4ea83320b8c38234139831ca324353abcb9a4c961caec51b12e3b5d6aca7094>", 66);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->is(TokType::String));
    EXPECT_EQ(plain->text(), kPlainCreator);
    EXPECT_EQ(plain->objNum, 2);
    EXPECT_EQ(crypt.decryptString("(", 1), nullptr);
    // The encryption dictionary's own strings stay as they are.
    crypt.setEncryptObjNum(12);
    crypt.setCurrentObject(12);
    EXPECT_EQ(crypt.decryptStringText("<0102>"), "<0102>");

    // /P written unsigned; /EncryptMetadata false; /Length absent with a 16-byte filter.
    replace(*d, "/P", Tok::makeInt(0)); // replaced below by an unsigned value
    d->get("/P")->setReal(4294967292.0);
    replace(*d, "/EncryptMetadata", Tok::makeBool(false));
    replace(*d, "/Length", nullptr);
    PdfCrypt other(d.get(), id);
    EXPECT_EQ(other.permissions(), -4);
    EXPECT_FALSE(other.encryptMetadata());
    EXPECT_EQ(other.keyLength(), 16);
}

TEST(PdfCrypt, RefusesDictionariesItCannotUse) {
    const auto id = unhex(kFileId);
    const struct {
        const char* name;
        std::function<void(Tok&)> change;
        const char* message;
        ExKind kind; // what a caller acts on; the message stays as it is
    } cases[] = {
        {"other handler", [](Tok& d) { replace(d, "/Filter", Tok::makeName("/Adobe.PubSec")); },
         "Encrypted with an unsupported security handler", ExKind::OtherSecurityHandler},
        {"no handler", [](Tok& d) { replace(d, "/Filter", nullptr); },
         "Encrypted with an unsupported security handler", ExKind::OtherSecurityHandler},
        {"length 64", [](Tok& d) { replace(d, "/Length", Tok::makeInt(64)); },
         "Encrypted with unsuported algo", ExKind::UnsupportedEncryption},
        {"length name", [](Tok& d) { replace(d, "/Length", Tok::makeName("/X")); },
         "Encrypted with unsuported algo", ExKind::UnsupportedEncryption},
        {"version 3", [](Tok& d) { replace(d, "/V", Tok::makeInt(3)); },
         "Encrypted with an unsupported algorithm", ExKind::UnsupportedEncryption},
        {"no version", [](Tok& d) { replace(d, "/V", nullptr); },
         "Encrypted with an unsupported algorithm", ExKind::UnsupportedEncryption},
        {"no /CF", [](Tok& d) { replace(d, "/CF", nullptr); }, "Expected encryption /CF dictionary",
         ExKind::DamagedEncryption},
        {"/CF entry not a dictionary",
         [](Tok& d) {
             auto cf = Tok::makeDict();
             cf->addEntry("/StdCF", 5);
             replace(d, "/CF", std::move(cf));
         },
         "Expected named encryption filter dictionary", ExKind::DamagedEncryption},
        {"/CFM /None",
         [](Tok& d) { replace(*d.get("/CF")->get("/StdCF"), "/CFM", Tok::makeName("/None")); },
         "Unsupported named encryption filter /CFM value", ExKind::General},
        {"/AuthEvent /Later",
         [](Tok& d) {
             replace(*d.get("/CF")->get("/StdCF"), "/AuthEvent", Tok::makeName("/Later"));
         },
         "Expected named encryption filter /AuthEvent", ExKind::General},
        {"short /O", [](Tok& d) { replace(d, "/O", Tok::makeStringSource("<0102>")); },
         "Expected keys in encrypted document", ExKind::DamagedEncryption},
        {"no /U", [](Tok& d) { replace(d, "/U", nullptr); }, "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"/U a name", [](Tok& d) { replace(d, "/U", Tok::makeName("/U")); },
         "Expected keys in encrypted document", ExKind::DamagedEncryption},
        // AES-256 (/V 5) has 48-byte /O and /U.
        {"aes-256",
         [](Tok& d) {
             replace(d, "/V", Tok::makeInt(5));
             replace(d, "/R", Tok::makeInt(6));
             replace(d, "/Length", Tok::makeInt(256));
             replace(d, "/O", Tok::makeStringSource("<" + std::string(96, 'a') + ">"));
             replace(d, "/U", Tok::makeStringSource("<" + std::string(96, 'b') + ">"));
         },
         "Expected keys in encrypted document", ExKind::DamagedEncryption},
    };
    for (const auto& c : cases) {
        auto d = aesDictionary();
        c.change(*d);
        try {
            PdfCrypt crypt(d.get(), id);
            ADD_FAILURE() << "case " << c.name << ": accepted";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << "case " << c.name;
            EXPECT_EQ(e.kind(), c.kind) << "case " << c.name;
        }
    }
    const TokPtr one = Tok::makeInt(1);
    for (const Tok* notDict :
         {static_cast<const Tok*>(nullptr), static_cast<const Tok*>(one.get())}) {
        try {
            PdfCrypt crypt(notDict, id);
            ADD_FAILURE() << "non-dictionary accepted";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), "expected encryption dictionary object");
            EXPECT_EQ(e.kind(), ExKind::DamagedEncryption);
        }
    }
}

// Attached to the parser, the handler decrypts the strings of the object being parsed, at
// every depth, and leaves everything else alone.
TEST(PdfCrypt, DecryptsStringsWhileParsing) {
    PdfCrypt crypt(aesSettings());
    ASSERT_TRUE(crypt.authenticate(""));
    const std::string input =
        "<< /Info [ << /Creator "
        "<f4ea83320b8c38234139831ca324353abcb9a4c961caec51b12e3b5d6aca7094> >> ] /N 5 >>";
    InStream in(input);
    TokParser parser;
    parser.init(nullptr, &in, nullptr);
    parser.stringDecryptor = &crypt;
    ParsedObject parsed = parser.parseObject(2);
    ASSERT_TRUE(parsed.value);
    const Tok* creator = parsed.value->get("/Info")->getItem(0)->get("/Creator");
    ASSERT_NE(creator, nullptr);
    EXPECT_EQ(creator->text(), kPlainCreator);
    EXPECT_EQ(creator->objNum, 2);
    EXPECT_EQ(parsed.value->get("/N")->intValue, 5);
}

// Encryption for objects added to an encrypted document: RC4 reproduces the stored strings
// of the qpdf documents exactly; AES puts a fresh IV in front each time, and what either
// writes decrypts back to the plain text, for strings and streams. The encryption
// dictionary's own strings are never encrypted.
TEST(PdfCrypt, EncryptionIsTheInverseOfDecryption) {
    const struct {
        const char* name;
        PdfCrypt::Settings settings;
        const char* creator; // as stored by qpdf; empty: not reproducible (AES)
    } cases[] = {
        {"rc4-40", rc4Settings40(), "<8f32091c852bb714483b30074bd4>"},
        {"rc4-128", rc4Settings128(), "<33ddf57122a6fac317bf08199441>"},
        {"aes-128", aesSettings(), ""},
    };
    const std::string streamData = std::string("q 1 0 0 1 0 0 cm\n\x00\xff BT ET Q", 24) +
                                   std::string(5000, 'x'); // more than one piece of data
    for (const auto& c : cases) {
        PdfCrypt crypt(c.settings);
        ASSERT_TRUE(crypt.authenticate("")) << "case " << c.name;
        crypt.setCurrentObject(2, 0);
        const std::string sealed = crypt.encryptStringText(kPlainCreator);
        if (*c.creator)
            EXPECT_EQ(sealed, c.creator) << "case " << c.name;
        else
            EXPECT_NE(sealed, crypt.encryptStringText(kPlainCreator)) << "case " << c.name;
        EXPECT_EQ(crypt.decryptStringText(sealed), kPlainCreator) << "case " << c.name;
        // A literal string comes back in hexadecimal, with the same bytes.
        EXPECT_EQ(crypt.decryptStringText(crypt.encryptStringText("(a\\(b)")), "<612862>")
            << "case " << c.name;

        crypt.setCurrentObject(41, 0);
        MemBuffer cipher;
        crypt.encryptStream(reinterpret_cast<const uint8_t*>(streamData.data()), streamData.size(),
                            cipher);
        EXPECT_NE(cipher.text(), streamData) << "case " << c.name;
        MemBuffer plain;
        crypt.decryptStream(cipher.data(), static_cast<size_t>(cipher.size()), "", plain);
        EXPECT_EQ(plain.text(), streamData) << "case " << c.name;

        crypt.setEncryptObjNum(9);
        crypt.setCurrentObject(9, 0);
        EXPECT_EQ(crypt.encryptStringText("<0102>"), "<0102>") << "case " << c.name;
    }
}
