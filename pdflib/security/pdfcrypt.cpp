/*
 * Implements the standard security handler for reading and writing encrypted PDF. readDictionary
 * turns the /Encrypt dictionary into Settings, the constructor builds the crypt filter table, and
 * authentication derives the file key: MD5 and RC4 checks for versions 1, 2 and 4, AES-256 for
 * version 5. The current object number and generation (m_objNum, m_generation), which the
 * three-argument decryptString sets, are mixed by prepareKey into m_objectKey, and every string
 * and stream call shares that key. Strings pass through helpers that parse and re-emit PDF string
 * syntax, while streams are written piece by piece to a WriteBytes sink.
 */
#include "pdflib/security/pdfcrypt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/ex.h"
#include "base/hex.h"
#include "pdflib/security/aesv3.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/pdfpassword.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/winaes.h"
#include "platform/rand.h"

namespace pdflib {

// Fills out passwords shorter than 32 bytes and serves as the known plain text of the /U checks.
const std::array<uint8_t, 32> PdfCrypt::kPasswordPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

namespace {

// RC4 stream output goes through a buffer of this size, so a stream of any length needs no buffer
// of its own size.
constexpr size_t kStreamPiece = 2000;
constexpr size_t kAesBlock = 16;
// Room for the per-object key input (file key, object number, generation, "sAlT").
constexpr size_t kKeyPrepRoom = 25;

// The bytes of a string token's source text (delimiters included).
std::string stringTokenBytes(std::string_view text) {
    // Returns the decoded bytes, not the source text: a hex string has its digits paired, and a
    // literal string has its escapes and line ends resolved.
    std::string out;
    if (text.size() <= 1)
        return out;
    if (text.front() == '<') {
        // Decoding stops at the first '>', or at the end when there is none. An odd final digit is
        // completed with 0, so <ABC> gives the two bytes 0xAB and 0xC0.
        const size_t end = text.find('>', 1);
        const std::string_view digits =
            text.substr(1, end == std::string_view::npos ? text.npos : end - 1);
        out.reserve(digits.size() / 2 + 1);
        int high = -1;
        for (char c : digits) {
            const int v = hexDigitValue(c);
            if (v < 0)
                continue; // white space (or stray bytes) between digits
            if (high < 0) {
                high = v;
            } else {
                out.push_back(char(high << 4 | v));
                high = -1;
            }
        }
        if (high >= 0)
            out.push_back(char(high << 4));
        return out;
    }
    // Literal string: drop the parentheses (the closing one only when present).
    std::string_view body = text.substr(1);
    if (!body.empty() && body.back() == ')')
        body.remove_suffix(1);
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // An unescaped CR, or CR LF, in a literal string reads as a single LF.
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash that is the last byte is dropped.
        if (++i >= body.size())
            break;
        const char e = body[i];
        switch (e) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case '(':
        case ')':
        case '\\':
            out.push_back(e);
            break;
        case '\r': // line continuation
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
            break;
        case '\n':
            break;
        default:
            // Reads up to three octal digits, kept to one byte: \101 gives 65, while \777 (511)
            // gives 255.
            if (e >= '0' && e <= '7') {
                int value = e - '0';
                for (int k = 0;
                     k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                    value = value * 8 + (body[++i] - '0');
                out.push_back(char(value & 0xFF));
            }
            // any other escaped character is dropped with its backslash
            break;
        }
    }
    return out;
}

std::string hexToken(std::string_view bytes) {
    return "<" + hexEncode(bytes) + ">";
}

// Re-escapes only the parentheses, the backslash and five control characters; every other byte,
// including bytes above 127, is written raw.
std::string literalToken(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    out.push_back('(');
    for (char c : bytes) {
        switch (c) {
        case '(':
        case ')':
        case '\\':
            out.push_back('\\');
            out.push_back(c);
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out.push_back(c);
        }
    }
    out.push_back(')');
    return out;
}

} // namespace

// Reads /Encrypt into Settings and raises with a kind that tells a damaged dictionary apart from
// an unsupported algorithm or another handler. No key is derived here.
PdfCrypt::Settings PdfCrypt::readDictionary(const Tok* dict, std::span<const uint8_t> fileId) {
    if (dict == nullptr || !dict->is(TokType::Dictionary))
        VK_THROW_KIND(DamagedEncryption, "expected encryption dictionary object");
    const Tok* filter = dict->get("/Filter");
    if (filter == nullptr || !filter->equals(TokType::Name, "/Standard"))
        VK_THROW_KIND(OtherSecurityHandler, "Encrypted with an unsupported security handler");

    Settings s;
    const Tok* length = dict->get("/Length");
    if (length != nullptr) {
        const double bits = length->is(TokType::Number) ? length->getReal() : 0;
        // /Length, when present, must be exactly 40, 128 or 256; a non-numeric value counts as 0
        // and fails too.
        if (bits != 40 && bits != 128 && bits != 256)
            VK_THROW_KIND(UnsupportedEncryption, "Encrypted with unsuported algo");
        s.lengthBits = int(bits);
    }
    if (const Tok* em = dict->get("/EncryptMetadata"); em != nullptr && em->is(TokType::Boolean))
        s.encryptMetadata = em->intValue != 0;
    if (const Tok* v = dict->get("/V"); v != nullptr && v->is(TokType::Number))
        s.version = v->intValue;
    if (const Tok* r = dict->get("/R"); r != nullptr && r->is(TokType::Number))
        s.revision = r->intValue;

    if (s.version == 4 || s.version == 5) {
        const Tok* cf = dict->get("/CF");
        if (cf == nullptr || !cf->is(TokType::Dictionary))
            VK_THROW_KIND(DamagedEncryption, "Expected encryption /CF dictionary");
        // Each /CF entry becomes a CryptFilter named by its key. /V2 means RC4, /AESV2 means AES
        // with a per-object key, and /AESV3 means AES with the file key itself; any other /CFM or
        // /AuthEvent raises.
        for (int i = 0; i < cf->keyCount(); ++i) {
            const Tok* key = cf->getKey(i);
            if (key == nullptr || !key->is(TokType::Name))
                VK_THROW_KIND(DamagedEncryption, "Expected encryption filter name string");
            const Tok* entry = cf->getItem(i);
            if (entry == nullptr || !entry->is(TokType::Dictionary))
                VK_THROW_KIND(DamagedEncryption, "Expected named encryption filter dictionary");
            CryptFilter f;
            f.name = std::string(key->text());
            if (const Tok* cfm = entry->get("/CFM"); cfm != nullptr && cfm->is(TokType::Name)) {
                if (cfm->text() == "/V2") {
                    f.method = CryptFilter::Rc4;
                } else if (cfm->text() == "/AESV2") {
                    f.method = CryptFilter::Aes;
                } else if (cfm->text() == "/AESV3") {
                    f.method = CryptFilter::Aes;
                    f.fileKeyOnly = true;
                } else {
                    VK_THROW("Unsupported named encryption filter /CFM value");
                }
            }
            if (const Tok* ev = entry->get("/AuthEvent"); ev != nullptr && ev->is(TokType::Name)) {
                if (ev->text() == "/DocOpen")
                    f.authEvent = CryptFilter::DocOpen;
                else if (ev->text() == "/EFOpen")
                    f.authEvent = CryptFilter::EFOpen;
                else
                    VK_THROW("Expected named encryption filter /AuthEvent");
            }
            if (const Tok* fl = entry->get("/Length"); fl != nullptr && fl->is(TokType::Number))
                f.length = fl->intValue;
            s.filters.push_back(std::move(f));
        }
        if (const Tok* n = dict->get("/StmF"); n != nullptr && n->is(TokType::Name))
            s.streamFilter = std::string(n->text());
        if (const Tok* n = dict->get("/StrF"); n != nullptr && n->is(TokType::Name))
            s.stringFilter = std::string(n->text());
        if (const Tok* n = dict->get("/EFF"); n != nullptr && n->is(TokType::Name))
            s.embeddedFileFilter = std::string(n->text());
        // Without /Length the key length comes from the stream filter (in bytes or bits),
        // else 128 bits: crypt filters are 128-bit unless they say otherwise. AES-256
        // documents always have a 256-bit file key.
        if (s.version == 5) {
            s.lengthBits = 256;
        } else if (length == nullptr) {
            s.lengthBits = 128;
            for (const CryptFilter& f : s.filters)
                if (f.name == s.streamFilter) {
                    // A stream filter /Length from 5 to 16 is read as bytes, and one from 40 to
                    // 128 in steps of 8 as bits. So 16 gives 128 bits and 40 gives 40, while other
                    // values such as 20 leave 128.
                    if (f.length >= 5 && f.length <= 16)
                        s.lengthBits = f.length * 8;
                    else if (f.length >= 40 && f.length <= 128 && f.length % 8 == 0)
                        s.lengthBits = f.length;
                }
        }
    } else if (s.version != 1 && s.version != 2) {
        // Only versions 1, 2, 4 and 5 get past this point; any other /V, version 3 included, is
        // refused here.
        VK_THROW_KIND(UnsupportedEncryption, "Encrypted with an unsupported algorithm");
    }

    // /P is a 32-bit pattern; some producers write it unsigned.
    if (const Tok* p = dict->get("/P"); p != nullptr && p->is(TokType::Number)) {
        const double value = p->getReal();
        // Values outside the combined signed and unsigned 32-bit range leave the default. Within
        // it, an unsigned 4294967292 and a signed -4 both give -4.
        if (value >= -2147483648.0 && value <= 4294967295.0)
            s.permissions = int32_t(uint32_t(int64_t(value)));
    }
    // A missing or non-string entry yields an empty string, which the size checks below then
    // reject.
    auto stringEntry = [dict](std::string_view key) {
        const Tok* t = dict->get(key);
        return t != nullptr && t->is(TokType::String) ? stringTokenBytes(t->text()) : std::string();
    };
    const std::string owner = stringEntry("/O");
    const std::string user = stringEntry("/U");
    s.fileId.assign(fileId.begin(), fileId.end());
    if (s.version == 5) {
        if (s.revision != 5 && s.revision != 6)
            VK_THROW_KIND(UnsupportedEncryption,
                          "Encrypted with an unsupported revision of the AES-256 security handler");
        // /O and /U: 32-byte hash, 8-byte validation salt, 8-byte key salt; some producers
        // pad them to 127 bytes. /OE and /UE: the wrapped file key.
        const std::string ownerKey = stringEntry("/OE");
        const std::string userKey = stringEntry("/UE");
        // /O and /U longer than 48 bytes are cut to 48, while /OE, /UE and, when present, /Perms
        // must have their exact sizes.
        if (owner.size() < 48 || user.size() < 48 || ownerKey.size() != 32 || userKey.size() != 32)
            VK_THROW_KIND(DamagedEncryption, "Expected keys in encrypted document");
        // The 48-byte copies keep both salts for the AES-256 checks; the 32-byte copies hold only
        // the hashes.
        std::memcpy(s.owner48.data(), owner.data(), 48);
        std::memcpy(s.user48.data(), user.data(), 48);
        std::memcpy(s.owner.data(), owner.data(), 32);
        std::memcpy(s.user.data(), user.data(), 32);
        std::memcpy(s.ownerKey.data(), ownerKey.data(), 32);
        std::memcpy(s.userKey.data(), userKey.data(), 32);
        if (dict->get("/Perms") != nullptr) {
            const std::string perms = stringEntry("/Perms");
            if (perms.size() != 16)
                VK_THROW_KIND(DamagedEncryption, "Expected keys in encrypted document");
            std::memcpy(s.perms.data(), perms.data(), 16);
            s.hasPerms = true;
        }
        return s;
    }
    // For versions 1, 2 and 4, /O and /U must be exactly 32 bytes.
    if (owner.size() != 32 || user.size() != 32)
        VK_THROW_KIND(DamagedEncryption, "Expected keys in encrypted document");
    std::memcpy(s.owner.data(), owner.data(), 32);
    std::memcpy(s.user.data(), user.data(), 32);
    return s;
}

PdfCrypt::PdfCrypt(const Tok* encryptDict, std::span<const uint8_t> fileId)
    : PdfCrypt(readDictionary(encryptDict, fileId)) {}

// The key length turns from bits into bytes here, so 128 becomes 16.
PdfCrypt::PdfCrypt(Settings settings)
    : m_fileId(std::move(settings.fileId)), m_owner(settings.owner), m_user(settings.user),
      m_permissions(settings.permissions), m_keyLength(settings.lengthBits / 8),
      m_version(settings.version), m_revision(settings.revision),
      m_encryptMetadata(settings.encryptMetadata), m_user48(settings.user48),
      m_userKey(settings.userKey), m_owner48(settings.owner48), m_ownerKey(settings.ownerKey),
      m_perms(settings.perms), m_hasPerms(settings.hasPerms) {
    // Slot 0 is always a filter named /Identity, so a /StmF or /StrF naming /Identity resolves to
    // an object. A name found nowhere leaves a null filter, which the decrypt and encrypt paths
    // pass through unchanged.
    auto identity = std::make_unique<CryptFilter>();
    identity->name = "/Identity";
    m_filters.push_back(std::move(identity));
    for (CryptFilter& f : settings.filters)
        m_filters.push_back(std::make_unique<CryptFilter>(std::move(f)));
    if (m_version == 4 || m_version == 5) {
        // Lookups run after all filters are stored, and each filter sits behind its own
        // unique_ptr, so the returned pointers stay valid as the vector grows.
        m_streamFilter = findFilter(settings.streamFilter);
        m_stringFilter = findFilter(settings.stringFilter);
        if (!settings.embeddedFileFilter.empty())
            m_embeddedFileFilter = findFilter(settings.embeddedFileFilter);
    }
}

// Zeroes the file key and the last per-object key on destruction.
PdfCrypt::~PdfCrypt() {
    std::fill(m_fileKey.begin(), m_fileKey.end(), uint8_t(0));
    std::fill(m_objectKey.begin(), m_objectKey.end(), uint8_t(0));
}

// Revisions 5 and 6: the password hashed with the validation salt must equal the first 32
// bytes of /U; hashed with the key salt it unwraps the file key from /UE, which must then
// decipher /Perms to the document's /P.
bool PdfCrypt::authenticateAes256(std::string_view password) {
    const std::span<const uint8_t> user(m_user48);
    // /U holds the 32-byte hash, then the 8-byte validation salt at bytes 32 to 39 and the 8-byte
    // key salt at bytes 40 to 47.
    const aesv3::Key check = aesv3::passwordHash(m_revision, password, user.subspan(32, 8), {});
    if (!std::equal(check.begin(), check.end(), m_user48.begin()))
        return false;
    aesv3::Key wrapping = aesv3::passwordHash(m_revision, password, user.subspan(40, 8), {});
    // This may still raise when /Perms disagrees with /P, even after the password hash matched;
    // m_access is then left unchanged.
    takeAes256FileKey(wrapping, m_userKey);
    std::fill(wrapping.begin(), wrapping.end(), uint8_t(0));
    m_access = Access::User;
    return true;
}

// The owner password hashed with the owner validation salt and the whole /U must equal the
// first 32 bytes of /O; hashed with the owner key salt it unwraps the file key from /OE.
bool PdfCrypt::authenticateOwnerAes256(std::string_view password) {
    const std::span<const uint8_t> owner(m_owner48);
    const std::span<const uint8_t> user(m_user48);
    // The owner hash also takes the whole 48-byte /U as input, which ties /O to that /U.
    const aesv3::Key check = aesv3::passwordHash(m_revision, password, owner.subspan(32, 8), user);
    if (!std::equal(check.begin(), check.end(), m_owner48.begin()))
        return false;
    aesv3::Key wrapping = aesv3::passwordHash(m_revision, password, owner.subspan(40, 8), user);
    takeAes256FileKey(wrapping, m_ownerKey);
    std::fill(wrapping.begin(), wrapping.end(), uint8_t(0));
    m_access = Access::Owner;
    return true;
}

void PdfCrypt::takeAes256FileKey(const std::array<uint8_t, 32>& wrapping,
                                 const std::array<uint8_t, 32>& wrapped) {
    aesv3::Key fileKey = wrapped;
    // The wrapped key is undone by one AES-256-CBC pass with a zero IV and no padding, keyed by
    // the password hash.
    aesv3::cbcNoPadding(false, wrapping, nullptr, fileKey);
    if (m_hasPerms) {
        std::array<uint8_t, 16> perms = m_perms;
        aesv3::cbcNoPadding(false, fileKey, nullptr, perms);
        const auto p = uint32_t(m_permissions);
        // The deciphered /Perms must carry 'a', 'd', 'b' at bytes 9 to 11 and /P little-endian in
        // bytes 0 to 3; for example, /P -4 appears as FC FF FF FF.
        const bool marker = perms[9] == 'a' && perms[10] == 'd' && perms[11] == 'b';
        const bool same = perms[0] == uint8_t(p) && perms[1] == uint8_t(p >> 8) &&
                          perms[2] == uint8_t(p >> 16) && perms[3] == uint8_t(p >> 24);
        if (!marker || !same)
            VK_THROW_KIND(DamagedEncryption,
                          "The encryption dictionary's /Perms does not match its /P");
    }
    // The file key is stored only after the /Perms check passes, so a mismatch leaves the previous
    // key in place.
    m_fileKey = fileKey;
    m_fileKeyLength = fileKey.size();
    std::fill(fileKey.begin(), fileKey.end(), uint8_t(0));
}

// Searches by exact name and the first match wins, which for /Identity is slot 0.
const CryptFilter* PdfCrypt::findFilter(std::string_view name) const {
    for (const auto& f : m_filters)
        if (f->name == name)
            return f.get();
    return nullptr;
}

void PdfCrypt::computeFileKey(std::string_view password, std::array<uint8_t, 32>& key,
                              size_t& keyLength) const {
    // The password is cut to 32 bytes, or filled up to 32 from kPasswordPadding.
    std::array<uint8_t, 32> padded;
    const size_t used = std::min(password.size(), padded.size());
    std::memcpy(padded.data(), password.data(), used);
    std::memcpy(padded.data() + used, kPasswordPadding.data(), padded.size() - used);

    Md5 md5;
    md5.update(padded);
    md5.update(m_owner);
    const auto p = uint32_t(m_permissions);
    const uint8_t pBytes[4] = {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)};
    md5.update(pBytes, 4);
    md5.update(m_fileId);
    // From revision 4 on, a document that leaves its metadata unencrypted adds four 0xFF bytes to
    // the hash.
    if (m_revision >= 4 && !m_encryptMetadata) {
        static constexpr uint8_t kAllOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        md5.update(kAllOnes, 4);
    }
    Md5::Digest digest = md5.finish();
    // An MD5 digest has 16 bytes: longer declared keys (/Length 256) use all 16 of them.
    const size_t n = m_revision <= 2 ? 5 : std::clamp<size_t>(size_t(m_keyLength), 1, 16);
    // Each of the 50 rehashes covers only the first n bytes of the previous digest.
    if (m_revision >= 3)
        for (int i = 0; i < 50; ++i)
            digest = Md5::digest(std::span<const uint8_t>(digest.data(), n));
    key.fill(0);
    std::memcpy(key.data(), digest.data(), n);
    keyLength = n;
}

bool PdfCrypt::authenticate(std::string_view password) {
    // Version 5 goes to the AES-256 check; every other version uses the MD5 and RC4 check below.
    if (m_version == 5)
        return authenticateAes256(password);
    std::array<uint8_t, 32> key;
    size_t n = 0;
    computeFileKey(password, key, n);
    const std::span<const uint8_t> fileKey(key.data(), n);

    bool ok;
    if (m_revision <= 2) {
        std::array<uint8_t, 32> check = m_user;
        // In revision 2, /U is the padding run through RC4 with the file key, so running it again
        // must give the padding back.
        Rc4::apply(fileKey, check);
        ok = check == kPasswordPadding;
    } else {
        std::array<uint8_t, 16> check;
        std::memcpy(check.data(), m_user.data(), check.size());
        std::array<uint8_t, 32> stepKey;
        // From revision 3 on, the first 16 bytes of /U go through twenty RC4 passes with the file
        // key XOR 19 down to XOR 0. The result must equal MD5 of the padding and the file ID.
        for (int i = 19; i >= 0; --i) {
            for (size_t k = 0; k < n; ++k)
                stepKey[k] = uint8_t(key[k] ^ i);
            Rc4::apply(std::span<const uint8_t>(stepKey.data(), n), check);
        }
        Md5 md5;
        md5.update(kPasswordPadding);
        md5.update(m_fileId);
        ok = md5.finish() == check;
    }
    if (!ok)
        return false;
    // On success the key and the padded password are kept; on failure nothing is changed.
    m_fileKey = key;
    m_fileKeyLength = n;
    const size_t used = std::min(password.size(), m_paddedPassword.size());
    std::memcpy(m_paddedPassword.data(), password.data(), used);
    std::memcpy(m_paddedPassword.data() + used, kPasswordPadding.data(),
                m_paddedPassword.size() - used);
    m_access = Access::User;
    return true;
}

// The owner RC4 key is MD5 of the padded owner password alone. From revision 3 on it is rehashed
// 50 times over the full 16-byte digest, then cut to the same length as the file key.
std::array<uint8_t, 32> PdfCrypt::ownerRc4Key(std::string_view password, size_t& length) const {
    std::array<uint8_t, 32> padded;
    const size_t used = std::min(password.size(), padded.size());
    std::memcpy(padded.data(), password.data(), used);
    std::memcpy(padded.data() + used, kPasswordPadding.data(), padded.size() - used);
    Md5::Digest digest = Md5::digest(padded);
    std::fill(padded.begin(), padded.end(), uint8_t(0));
    if (m_revision >= 3)
        for (int i = 0; i < 50; ++i)
            digest = Md5::digest(digest);
    length = m_revision <= 2 ? 5 : std::clamp<size_t>(size_t(m_keyLength), 1, 16);
    std::array<uint8_t, 32> key{};
    std::memcpy(key.data(), digest.data(), length);
    std::fill(digest.begin(), digest.end(), uint8_t(0));
    return key;
}

bool PdfCrypt::authenticateOwner(std::string_view password) {
    if (m_version == 5)
        return authenticateOwnerAes256(password);
    size_t n = 0;
    std::array<uint8_t, 32> key = ownerRc4Key(password, n);
    // /O is the padded user password enciphered with that key (twenty times with
    // varied keys from revision 3 on); deciphering it gives the user password back.
    std::array<uint8_t, 32> userPassword = m_owner;
    if (m_revision <= 2) {
        Rc4::apply(std::span<const uint8_t>(key.data(), n), userPassword);
    } else {
        std::array<uint8_t, 32> stepKey{};
        for (int i = 19; i >= 0; --i) {
            for (size_t k = 0; k < n; ++k)
                stepKey[k] = uint8_t(key[k] ^ i);
            Rc4::apply(std::span<const uint8_t>(stepKey.data(), n), userPassword);
        }
        stepKey.fill(0);
    }
    key.fill(0);
    // The recovered 32 bytes are already padded, so computeFileKey uses them unchanged as the user
    // password; success raises the access to owner.
    const bool ok = authenticate(
        std::string_view(reinterpret_cast<const char*>(userPassword.data()), userPassword.size()));
    userPassword.fill(0);
    if (ok)
        m_access = Access::Owner;
    return ok;
}

PdfCrypt::Access PdfCrypt::openWithPassword(std::string_view utf8, std::string* problem) {
    // preparePassword may offer several forms of the password. All are tried as user passwords
    // first, then as owner passwords, and the first success decides, so a password that matches
    // the user entry reports User.
    PreparedPassword prepared = preparePassword(m_revision, utf8);
    if (problem != nullptr)
        *problem = prepared.problem;
    Access result = Access::None;
    for (int pass = 0; pass < 2 && result == Access::None; ++pass)
        for (const std::string& candidate : prepared.candidates)
            if (pass == 0 ? authenticate(candidate) : authenticateOwner(candidate)) {
                result = m_access;
                break;
            }
    // Candidates are wiped whether or not any of them was accepted.
    for (std::string& candidate : prepared.candidates)
        wipeSecret(candidate);
    return result;
}

// Builds the key for the current object in m_objectKey. FileKey copies the file key as it is and
// returns its length. Rc4 and Aes hash the file key with 3 object-number bytes and 2 generation
// bytes, little-endian, plus "sAlT" for Aes, and return the key length plus 5.
size_t PdfCrypt::prepareKey(KeyKind kind) {
    const size_t n = m_fileKeyLength;
    if (kind == KeyKind::FileKey) {
        if (n > m_objectKey.size())
            VK_THROW("Key prep buffer too small for minimal");
        std::memcpy(m_objectKey.data(), m_fileKey.data(), n);
        return n;
    }
    const size_t total = n + 5 + (kind == KeyKind::Aes ? 4 : 0);
    if (total > kKeyPrepRoom) {
        if (kind == KeyKind::Aes)
            VK_THROW("Key prep buffer too small for aes");
        VK_THROW("Key prep buffer too small for rc4");
    }
    std::array<uint8_t, kKeyPrepRoom> buffer{};
    std::memcpy(buffer.data(), m_fileKey.data(), n);
    const auto obj = uint32_t(m_objNum);
    const auto gen = uint32_t(m_generation);
    buffer[n] = uint8_t(obj);
    buffer[n + 1] = uint8_t(obj >> 8);
    buffer[n + 2] = uint8_t(obj >> 16);
    buffer[n + 3] = uint8_t(gen);
    buffer[n + 4] = uint8_t(gen >> 8);
    if (kind == KeyKind::Aes)
        std::memcpy(buffer.data() + n + 5, "sAlT", 4);
    // A 5-byte file key hashes 10 bytes and returns 10, while a 16-byte key with AES hashes 25
    // bytes and returns 21. Only the 16-byte digest is kept, and the caller chooses how much of it
    // to use.
    const Md5::Digest digest = Md5::digest(std::span<const uint8_t>(buffer.data(), total));
    m_objectKey.fill(0);
    std::memcpy(m_objectKey.data(), digest.data(), digest.size());
    return n + 5;
}

// RC4 uses the file key length plus 5 bytes of the digest, at most 16: 10 for a 5-byte key and 16
// for a 16-byte one.
size_t PdfCrypt::rc4KeySize() const {
    return std::min<size_t>(m_fileKeyLength + 5, 16);
}

// A crypt filter named by the stream wins. Otherwise embedded files take /EFF when it is set, and
// every other stream takes the /StmF filter.
const CryptFilter* PdfCrypt::streamFilterFor(std::string_view cryptFilterName,
                                             bool embeddedFile) const {
    if (!cryptFilterName.empty())
        if (const CryptFilter* named = findFilter(cryptFilterName))
            return named;
    if (embeddedFile && m_embeddedFileFilter != nullptr)
        return m_embeddedFileFilter;
    return m_streamFilter;
}

std::string PdfCrypt::decryptWithFilter(const CryptFilter* filter, std::string_view cipher) {
    std::string plain(cipher);
    // A null or None filter returns the bytes unchanged.
    if (filter == nullptr || filter->method == CryptFilter::None)
        return plain;
    auto* bytes = reinterpret_cast<uint8_t*>(plain.data());
    if (filter->method == CryptFilter::Rc4) {
        prepareKey(KeyKind::Rc4);
        Rc4(std::span<const uint8_t>(m_objectKey.data(), rc4KeySize()))
            .process(std::span<uint8_t>(bytes, plain.size()));
        return plain;
    }
    // AES: the first 16 bytes are the IV.
    if (plain.size() < kAesBlock)
        VK_THROW("Not enough data for AES initialization vector");
    // Input that is only an IV with no body decrypts to an empty string; anything shorter raises.
    if (plain.size() == kAesBlock)
        return {};
    // /AESV3 keys with the whole file key, while /AESV2 keys with the 16-byte per-object key.
    const size_t keySize = filter->fileKeyOnly ? prepareKey(KeyKind::FileKey) : kAesBlock;
    if (!filter->fileKeyOnly)
        prepareKey(KeyKind::Aes);
    std::array<uint8_t, kAesBlock> iv;
    std::memcpy(iv.data(), bytes, kAesBlock);
    const size_t bodyLength = plain.size() - kAesBlock;
    // The body is moved to the front so it can be deciphered in place.
    std::memmove(bytes, bytes + kAesBlock, bodyLength);
    plain.resize(bodyLength);
    bytes = reinterpret_cast<uint8_t*>(plain.data());
    try {
        WinAES aes;
        aes.SetKey(m_objectKey.data(), keySize);
        aes.SetIv(iv.data());
        size_t outLength = 0;
        aes.Decrypt(bytes, plain.size(), plain.size(), outLength);
        plain.resize(outLength);
    } catch (const WinAESException& e) {
        // Bad padding (or a body that is not whole blocks): keep the bytes as deciphered.
        if (e.code() != aes_error::NTE_BAD_DATA)
            VK_THROW(e.what());
    }
    return plain;
}

std::string PdfCrypt::decryptBytes(std::string_view cipher) {
    // Versions 1 and 2 have no crypt filters, so their strings always use RC4 with the per-object
    // key.
    if (m_version == 1 || m_version == 2) {
        static const CryptFilter kRc4{"/StdCF", CryptFilter::Rc4, CryptFilter::DocOpen, 0, false};
        return decryptWithFilter(&kRc4, cipher);
    }
    if (m_version == 4 || m_version == 5)
        return decryptWithFilter(m_stringFilter, cipher);
    // Any other version returns the bytes as they are.
    return std::string(cipher);
}

std::string PdfCrypt::decryptStringText(std::string_view tokenText) {
    if (tokenText.size() <= 1)
        return {};
    // Strings in the encryption dictionary's own object pass through untouched. A zero
    // m_encryptObjNum turns that test off.
    if ((m_version < 1 || m_version > 5 || m_version == 3) ||
        (m_encryptObjNum != 0 && m_objNum == m_encryptObjNum))
        return std::string(tokenText);
    const std::string plain = decryptBytes(stringTokenBytes(tokenText));
    // The result keeps the token's form: hex input comes back as a hex token, and literal input as
    // an escaped literal.
    return tokenText.front() == '<' ? hexToken(plain) : literalToken(plain);
}

// Decrypts for the current m_objNum and builds a string token tied to it; null text or a one-byte
// token gives null.
TokPtr PdfCrypt::decryptString(const char* text, int length) {
    if (text == nullptr || length <= 1)
        return nullptr;
    return Tok::makeStringSource(decryptStringText(std::string_view(text, size_t(length))),
                                 m_objNum);
}

TokPtr PdfCrypt::decryptString(const char* text, int length, int objNum) {
    // A new object number restarts the generation at 0, while the same number keeps whatever
    // generation was set.
    if (objNum != m_objNum) {
        m_objNum = objNum;
        m_generation = 0;
    }
    return decryptString(text, length);
}

void PdfCrypt::rc4Stream(std::span<const uint8_t> key, const uint8_t* data, size_t length,
                         WriteBytes& sink) const {
    Rc4 rc4(key);
    // One RC4 state runs across all the pieces, so splitting into 2000-byte pieces gives the same
    // output as a single pass.
    std::array<uint8_t, kStreamPiece> piece;
    for (size_t done = 0; done < length;) {
        const size_t take = std::min(piece.size(), length - done);
        rc4.process(data + done, piece.data(), take);
        if (!sink.writeBytes(piece.data(), int64_t(take)))
            VK_THROW("Could not write decrypted stream data");
        done += take;
    }
}

void PdfCrypt::aesStream(std::span<const uint8_t> key, const uint8_t* data, size_t length,
                         WriteBytes& sink) const {
    if (length == 0)
        return; // an empty stream stays empty
    // Unlike strings, a stream holding only its 16-byte IV raises here.
    if (length < kAesBlock + 1)
        VK_THROW("Not enough data for AES initialization vector");
    const size_t bodyLength = length - kAesBlock;
    std::vector<uint8_t> plain(bodyLength);
    size_t plainLength = plain.size();
    try {
        WinAES aes;
        aes.SetKey(key.data(), key.size());
        // The IV is read directly from the first 16 bytes of the stream data.
        aes.SetIv(data);
        aes.Decrypt(data + kAesBlock, bodyLength, plain.data(), plainLength);
    } catch (const WinAESException& e) {
        // Bad padding: keep every deciphered byte, as for strings, rather than lose the object.
        const bool wholeBlocks = bodyLength % kAesBlock == 0;
        if (e.code() != aes_error::NTE_BAD_DATA || !wholeBlocks)
            VK_THROW(e.what());
        plainLength = bodyLength;
    }
    if (!sink.writeBytes(plain.data(), int64_t(plainLength)))
        VK_THROW("Could not write decrypted stream data");
}

void PdfCrypt::decryptStream(const uint8_t* data, size_t length, std::string_view cryptFilterName,
                             WriteBytes& sink, bool embeddedFile) {
    const CryptFilter* filter = nullptr;
    // Versions 1 and 2 always use RC4, whatever filter the stream names.
    if (m_version == 1 || m_version == 2) {
        prepareKey(KeyKind::Rc4);
        rc4Stream(std::span<const uint8_t>(m_objectKey.data(), rc4KeySize()), data, length, sink);
        return;
    }
    if (m_version == 4 || m_version == 5)
        filter = streamFilterFor(cryptFilterName, embeddedFile);
    // With no filter, or a None one, the data is copied to the sink unchanged; an empty stream
    // writes nothing.
    if (filter == nullptr || filter->method == CryptFilter::None) {
        if (length > 0 && !sink.writeBytes(data, int64_t(length)))
            VK_THROW("Could not write decrypted stream data");
        return;
    }
    if (filter->method == CryptFilter::Rc4) {
        prepareKey(KeyKind::Rc4);
        rc4Stream(std::span<const uint8_t>(m_objectKey.data(), rc4KeySize()), data, length, sink);
        return;
    }
    if (filter->fileKeyOnly) {
        const size_t n = prepareKey(KeyKind::FileKey);
        aesStream(std::span<const uint8_t>(m_objectKey.data(), n), data, length, sink);
        return;
    }
    prepareKey(KeyKind::Aes);
    aesStream(std::span<const uint8_t>(m_objectKey.data(), kAesBlock), data, length, sink);
}

// ---- encryption ----------------------------------------------------------------------

const CryptFilter* PdfCrypt::stringFilter() const {
    // Other versions below 4 get null, which encryptWithFilter treats as no encryption.
    static const CryptFilter kRc4{"/StdCF", CryptFilter::Rc4, CryptFilter::DocOpen, 0, false};
    if (m_version == 1 || m_version == 2)
        return &kRc4;
    if (m_version >= 4)
        return m_stringFilter;
    return nullptr;
}

std::string PdfCrypt::encryptWithFilter(const CryptFilter* filter, std::string_view plain) {
    if (filter == nullptr || filter->method == CryptFilter::None)
        return std::string(plain);
    // Raises when no file key has been set.
    if (m_fileKeyLength == 0)
        VK_THROW("no file key to encrypt with");
    if (filter->method == CryptFilter::Rc4) {
        std::string cipher(plain);
        prepareKey(KeyKind::Rc4);
        Rc4(std::span<const uint8_t>(m_objectKey.data(), rc4KeySize()))
            .process(std::span<uint8_t>(reinterpret_cast<uint8_t*>(cipher.data()), cipher.size()));
        return cipher;
    }
    const size_t keySize = filter->fileKeyOnly ? prepareKey(KeyKind::FileKey) : kAesBlock;
    if (!filter->fileKeyOnly)
        prepareKey(KeyKind::Aes);
    std::array<uint8_t, kAesBlock> iv{};
    // Each call gets a fresh random IV; failing to get random bytes raises.
    if (!platform::randomBytes(iv))
        VK_THROW("no random bytes for an AES initialization vector");
    // IV, then the padded cipher text (one to sixteen bytes of padding).
    std::string cipher(kAesBlock + plain.size() + kAesBlock, '\0');
    std::memcpy(cipher.data(), iv.data(), kAesBlock);
    // The buffer has room for the plain text plus one full block, the most padding can add. So 20
    // bytes of plain text give 32 bytes of cipher text, 48 with the IV.
    size_t cipherSize = cipher.size() - kAesBlock;
    try {
        WinAES aes;
        aes.SetKey(m_objectKey.data(), keySize);
        aes.SetIv(iv.data());
        aes.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                    reinterpret_cast<uint8_t*>(cipher.data()) + kAesBlock, cipherSize);
    } catch (const WinAESException& e) {
        VK_THROW(e.what());
    }
    cipher.resize(kAesBlock + cipherSize);
    return cipher;
}

std::string PdfCrypt::encryptBytes(std::string_view plain) {
    return encryptWithFilter(stringFilter(), plain);
}

std::string PdfCrypt::encryptStringText(std::string_view tokenText) {
    // The encryption dictionary's own strings are written as they are; all other strings come out
    // as hex tokens, whatever form they came in.
    if (m_encryptObjNum != 0 && m_objNum == m_encryptObjNum)
        return std::string(tokenText);
    return hexToken(encryptBytes(stringTokenBytes(tokenText)));
}

void PdfCrypt::encryptStream(const uint8_t* data, size_t length, WriteBytes& sink,
                             bool embeddedFile) {
    // Version 4 and up use the stream filter or /EFF filter; below that the string filter choice
    // applies, so version 3 copies the data through.
    const CryptFilter* filter = m_version >= 4 ? streamFilterFor("", embeddedFile) : stringFilter();
    const std::string cipher =
        encryptWithFilter(filter, std::string_view(reinterpret_cast<const char*>(data), length));
    // Empty output writes nothing.
    if (!cipher.empty() && !sink.writeBytes(cipher.data(), int64_t(cipher.size())))
        VK_THROW("Could not write encrypted stream data");
}

// Mixes 16 random bytes with a and b, each little-endian, into one MD5, giving a 16-byte
// identifier.
std::array<uint8_t, 16> PdfCrypt::makeFileIdentifier(uint32_t a, uint32_t b) {
    uint8_t bytes[24];
    if (!platform::randomBytes(std::span<uint8_t>(bytes, 16))) {
        for (int i = 0; i < 16; ++i) // no kernel source: the runtime generator
            bytes[i] = uint8_t(platform::rand());
    }
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = uint8_t(a >> (8 * i));
        bytes[20 + i] = uint8_t(b >> (8 * i));
    }
    return Md5::digest(std::span<const uint8_t>(bytes, sizeof bytes));
}

} // namespace pdflib
