// AES-256 documents (revisions 5 and 6): the password hash and key unwrapping against values
// qpdf reported for files it encrypted (qpdf --show-encryption-key), the /Perms check, the
// dictionaries that are refused, and the AES-256-CBC helper used to write /AESV3 data.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/hex.h"
#include "base/membuffer.h"
#include "pdflib/security/aesv3.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"
#include "support/hexbytes.h"

using namespace pdflib;

namespace {

using vktest::unhex;

std::string hex(std::span<const uint8_t> bytes) {
    return pdflib::hexEncode(bytes);
}

// Parses one object, as object number 1, from standalone text, with the parser given only the
// input stream; ownText is called on the result before `input`, a local, goes out of scope.
TokPtr parse(const std::string& text) {
    InStream input(text);
    TokParser parser;
    parser.init(nullptr, &input, nullptr);
    TokPtr value = parser.parseObject(1).value;
    value->ownText();
    return value;
}

// Passed as the file identifier to every handler these tests build, for both revisions.
const char* const kFileId = "6285dcd147bbd7c07d63844c37b01d23";

// One corpus file encrypted by qpdf with user password "vellum", owner password "owner", as
// revision 6 and (--force-R5) revision 5, and the file key qpdf reports for each.
struct Known {
    int revision;
    std::string dictionary;
    const char* fileKey;
};

// Each entry's hex is written right after its key as "/Key <", so the tests can find a spot with a
// plain text search such as "/Perms <c5b7" and splice in a change; `extra` goes just before the
// closing ">>".
std::string encryptDictionary(int revision, const char* o, const char* oe, const char* perms,
                              const char* u, const char* ue, const std::string& extra = "") {
    return "<< /CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >> /Filter "
           "/Standard /Length 256 /O <" +
           std::string(o) + "> /OE <" + oe + "> /P -4 /Perms <" + perms + "> /R " +
           std::to_string(revision) + " /StmF /StdCF /StrF /StdCF /U <" + u + "> /UE <" + ue +
           "> /V 5 " + extra + ">>";
}

// /O and /U are 96 hex digits (48 bytes), /OE and /UE 64 (32 bytes), and /Perms 32 (16 bytes); the
// size checks below are measured against these lengths.
const Known kRevision6{
    6,
    encryptDictionary(6,
                      "56e08e3fbcd6bcc49d0c6c21222db95b1bf1cfa28b95e56bda64a83727cece2b6f5c4ab3252d"
                      "3c5bc930535dfa2666d2",
                      "6c89c560256f08f068a356c6160902c6ad5d02b235a5fee9501e211ce4acf6c4",
                      "c5b78786d14225a527ba10e29e9f8333",
                      "46a92ba941ba705b703dcbfab3a3d607587a35f753be69364a0f1e07bae008d6e71266d2d6"
                      "01450df0dbd1073635f4f2",
                      "09029f7ac7f1b5fd01508a2c5b7bc5a5811219dfb730a2332f90ec0eb912bc2c"),
    "0d8ae4902e0ec8ffb5fc9920c68f9614ce42b77e5f111858008f6f3fd8049b17"};

const Known kRevision5{
    5,
    encryptDictionary(5,
                      "d5d0f511877a34b0464574df1355fb12c3d1f274e1ee35b396b4037288061d4381a120c40c"
                      "7ec81ba8329fb152594d29",
                      "c48a6947516fb072d51373930bb034d55ef57fbc2637228df1a761f83d594f95",
                      "f22303c41ab6b2c74ec795dd2fcdafbb",
                      "f152d538c548c1507aa37aac7abd9573688046b7e5162b784816fc0cae72840196c7eeacb5"
                      "f9df8e18e626b31462e6bf",
                      "3925b8de6b91c2db7aa709db114ae31ec844cf5779afa8c558f4031a4db82547"),
    "290aadc63e6488d68e2fa24728b91d95236fbbd5be1c52d8465ebcfbf35d2d91"};

} // namespace

// Both revisions use the same checks: the dictionary gives version 5 and a 32-byte key, and no key
// exists until a password succeeds.
TEST(Aes256, FileKeysMatchQpdf) {
    const auto id = unhex(kFileId);
    for (const Known* k : {&kRevision6, &kRevision5}) {
        const TokPtr dict = parse(k->dictionary);
        PdfCrypt crypt(dict.get(), id);
        EXPECT_EQ(crypt.version(), 5);
        EXPECT_EQ(crypt.revision(), k->revision);
        EXPECT_EQ(crypt.keyLength(), 32);
        EXPECT_TRUE(crypt.aes256FileKey().empty());
        // Wrong passwords (the empty one included) leave the handler without a key.
        EXPECT_FALSE(crypt.authenticate("")) << k->revision;
        EXPECT_FALSE(crypt.authenticate("vellum2")) << k->revision;
        EXPECT_FALSE(crypt.authenticate("owner")) << k->revision; // owner is never tried
        // Three failed attempts leave the key empty, so a failed authenticate does not leave part
        // of a key behind.
        EXPECT_EQ(crypt.fileKeyForTesting().size(), 0u);
        // ASSERT stops this iteration if the right password fails, so the key comparisons below
        // never run against an empty key.
        ASSERT_TRUE(crypt.authenticate("vellum")) << k->revision;
        EXPECT_EQ(hex(crypt.fileKeyForTesting()), k->fileKey) << k->revision;
        EXPECT_EQ(hex(crypt.aes256FileKey()), k->fileKey) << k->revision;
    }
}

// Strings and streams are AES-256-CBC under the file key itself (no per-object key), with
// the IV in front: what the encrypt helper writes, the handler reads back, for any object.
TEST(Aes256, EncryptHelperRoundTripsThroughTheHandler) {
    const TokPtr dict = parse(kRevision6.dictionary);
    PdfCrypt crypt(dict.get(), unhex(kFileId));
    ASSERT_TRUE(crypt.authenticate("vellum"));
    aesv3::Key key{};
    std::copy(crypt.aes256FileKey().begin(), crypt.aes256FileKey().end(), key.begin());
    const std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const std::string& plain :
         {std::string(), std::string("Writer"), std::string(16, 'x'), std::string(5000, '\xAB')}) {
        const std::vector<uint8_t> cipher = aesv3::encrypt(
            key, iv,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
        // The IV takes 16 bytes and padding always adds 1 to 16, so the body is the next whole
        // block above the input size: 0 gives 16+16=32, 6 gives 32, 16 gives 16+32=48, 5000 gives
        // 16+313*16=5024.
        ASSERT_EQ(cipher.size(), 16 + (plain.size() / 16 + 1) * 16);
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), cipher.begin()));
        // The generation is objNum & 1 (1, 1 and 0), and 70000 needs more than two bytes; one
        // ciphertext decrypting the same way for all of them shows that neither the object number
        // nor the generation enters the key.
        for (int objNum : {1, 7, 70000}) {
            crypt.setCurrentObject(objNum, objNum & 1);
            MemBuffer out;
            crypt.decryptStream(cipher.data(), cipher.size(), "", out);
            EXPECT_EQ(std::string(out.text()), plain) << plain.size() << " obj " << objNum;
            // The string path takes the ciphertext as a hex token and returns the plain bytes as a
            // hex token; the empty input comes back as "<>".
            const std::string token = "<" + hex(cipher) + ">";
            EXPECT_EQ(crypt.decryptStringText(token),
                      "<" +
                          hex(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(plain.data()), plain.size())) +
                          ">");
        }
    }
}

// A /Perms that does not decipher to /P with the "adb" marker is a damaged handler: refused
// even though the password is right.
TEST(Aes256, PermsMustMatchP) {
    const auto id = unhex(kFileId);
    const struct {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"other /P", "/P -4", "/P -3908"},
        {"damaged /Perms", "/Perms <c5b7", "/Perms <c5b6"},
    };
    for (const auto& c : cases) {
        std::string text = kRevision6.dictionary;
        // Only the first match is replaced; "/P -4" cannot match "/Perms". Changing "c5b7" to
        // "c5b6" flips one bit in the first byte of /Perms.
        text.replace(text.find(c.from), c.from.size(), c.to);
        const TokPtr dict = parse(text);
        PdfCrypt crypt(dict.get(), id);
        // A mismatch makes authenticate throw instead of returning false, even with the right
        // password; the key check after the catch shows that nothing was kept.
        try {
            crypt.authenticate("vellum");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), "The encryption dictionary's /Perms does not match its /P")
                << c.name;
            EXPECT_EQ(e.kind(), ExKind::DamagedEncryption) << c.name;
        }
        EXPECT_EQ(crypt.fileKeyForTesting().size(), 0u) << c.name;
    }
    // Without /Perms there is nothing to check.
    std::string text = kRevision6.dictionary;
    // 42 characters are "/Perms <" (8), 32 hex digits, ">" and the space after it, so the whole
    // entry goes and the rest of the dictionary stays well formed.
    text.replace(text.find("/Perms"), 42, "");
    const TokPtr dict = parse(text);
    PdfCrypt crypt(dict.get(), id);
    EXPECT_TRUE(crypt.authenticate("vellum"));
}

// Each case is refused while the handler is being built, before any password is tried. The sizes
// after each change are: /U and /O lose 3 bytes (45), /UE loses 2 (30), /OE gains 1 (33), /Perms
// loses 1 (15). Renaming a key to /XX removes that entry.
TEST(Aes256, RefusesEntriesOfTheWrongSize) {
    const auto id = unhex(kFileId);
    const struct {
        const char* name;
        std::string from, to;
        const char* message;
        ExKind kind;
    } cases[] = {
        {"short /U", "/U <46a92b", "/U <", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"short /O", "/O <56e08e", "/O <", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"short /UE", "/UE <0902", "/UE <", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"long /OE", "/OE <", "/OE <00", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"no /UE", "/UE <", "/XX <", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"short /Perms", "/Perms <c5", "/Perms <", "Expected keys in encrypted document",
         ExKind::DamagedEncryption},
        {"/Perms a number", "/Perms <c5b78786d14225a527ba10e29e9f8333>", "/Perms 5",
         "Expected keys in encrypted document", ExKind::DamagedEncryption},
        {"revision 7", "/R 6", "/R 7",
         "Encrypted with an unsupported revision of the AES-256 security handler",
         ExKind::UnsupportedEncryption},
        {"revision 4", "/R 6", "/R 4",
         "Encrypted with an unsupported revision of the AES-256 security handler",
         ExKind::UnsupportedEncryption},
        {"no /CF", "/CF <<", "/XX <<", "Expected encryption /CF dictionary",
         ExKind::DamagedEncryption},
    };
    for (const auto& c : cases) {
        std::string text = kRevision6.dictionary;
        const size_t at = text.find(c.from);
        // This confirms the splice point still exists; if it did not, replace would be called with
        // npos and throw std::out_of_range instead of testing the case.
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        const TokPtr dict = parse(text);
        try {
            PdfCrypt crypt(dict.get(), id);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
            EXPECT_EQ(e.kind(), c.kind) << c.name;
        }
    }
    // /U and /O padded to 127 bytes by some producers: the first 48 bytes count.
    std::string text = kRevision6.dictionary;
    // "/U <" and "/O <" do not match "/UE <" or "/OE <". The insert goes just before each closing
    // '>', so 158 zero digits add 79 bytes at the end: 48 + 79 = 127, and the first 48 bytes stay
    // the same.
    for (const char* key : {"/U <", "/O <"}) {
        const size_t end = text.find('>', text.find(key));
        text.insert(end, std::string(2 * 79, '0'));
    }
    const TokPtr dict = parse(text);
    PdfCrypt crypt(dict.get(), id);
    ASSERT_TRUE(crypt.authenticate("vellum"));
    // The padded dictionary yields the same file key as the unpadded one.
    EXPECT_EQ(hex(crypt.fileKeyForTesting()), kRevision6.fileKey);
}
