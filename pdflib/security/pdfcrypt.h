// PdfCrypt: the standard security handler (/Filter /Standard), revisions 2 to 6, for reading
// (revisions 5 and 6: AES-256 with /AESV3 crypt filters).
// The reader builds one from the trailer's /Encrypt dictionary, authenticates with the
// password given (user or owner password; the empty one when none was given), and then
// decrypts every string and stream of the object being loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/writebytes.h"
#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

// One named entry of /CF (the built-in "/Identity" filter comes first in every list).
struct CryptFilter {
    enum Method { None = 0, Rc4 = 1, Aes = 2 };
    enum AuthEvent { DocOpen = 1, EFOpen = 2 };

    std::string name; // with its slash, e.g. "/StdCF"
    int method = None;
    int authEvent = DocOpen;
    int length = 0;           // the filter's /Length as given, 0 when absent
    bool fileKeyOnly = false; // /AESV3: the file key is used as it stands
};

class PdfCrypt : public StringDecryptor {
public:
    // The values of the encryption dictionary, already checked (see fromDictionary in
    // pdfcrypt.cpp for the checks). Filters hold the /CF entries, without "/Identity".
    struct Settings {
        int version = 0;
        int revision = 0;
        int lengthBits = 40;
        int32_t permissions = 0;
        std::array<uint8_t, 32> owner{};
        std::array<uint8_t, 32> user{};
        std::vector<uint8_t> fileId;
        bool encryptMetadata = true;
        std::vector<CryptFilter> filters;
        std::string streamFilter = "/Identity";
        std::string stringFilter = "/Identity";
        std::string embeddedFileFilter; // empty: none given
        // Revisions 5 and 6 (/V 5): the 48-byte /O and /U (hash, validation salt, key salt),
        // the 32-byte wrapped file keys /OE and /UE, and /Perms when given.
        std::array<uint8_t, 48> owner48{};
        std::array<uint8_t, 48> user48{};
        std::array<uint8_t, 32> ownerKey{};
        std::array<uint8_t, 32> userKey{};
        std::array<uint8_t, 16> perms{};
        bool hasPerms = false;
    };

    // From the trailer's /Encrypt dictionary (already resolved; null when missing) and the
    // bytes of the first /ID string. Raises Ex on a dictionary it cannot use.
    PdfCrypt(const Tok* encryptDict, std::span<const uint8_t> fileId);
    explicit PdfCrypt(Settings settings);
    // The checks and defaults of the dictionary constructor, without building the handler.
    static Settings readDictionary(const Tok* encryptDict, std::span<const uint8_t> fileId);
    PdfCrypt(const PdfCrypt&) = delete;
    PdfCrypt& operator=(const PdfCrypt&) = delete;
    ~PdfCrypt() override;

    // Computes the file key for password and checks it against /U. On a mismatch the previous
    // key is kept and the answer is false. For AES-256 documents the key unwrapped from /UE is
    // then checked against /Perms; a /Perms that does not match /P raises Ex.
    bool authenticate(std::string_view password);
    // Checks password (bytes as the revision hashes them) as the owner password: revisions 2
    // to 4 recover the user password from /O with it and authenticate with that; 5 and 6
    // check it against /O and unwrap the file key from /OE. False on a mismatch.
    bool authenticateOwner(std::string_view password);

    // What the last successful authentication granted: the owner has every permission, the
    // user those of /P.
    enum class Access { None, User, Owner };
    Access access() const { return m_access; }
    // Tries a password typed as UTF-8 text (see pdfpassword.h for how it is prepared) as the
    // user password, then as the owner password. problem (optional) receives why the text
    // has no prepared form for this revision, when it has none.
    Access openWithPassword(std::string_view utf8, std::string* problem = nullptr);

    // The object whose strings and streams are processed next.
    void setCurrentObject(int32_t objNum, int32_t generation = 0) {
        m_objNum = objNum;
        m_generation = generation;
    }

    // Decrypts the bytes of one string of the current object. The result may be shorter (AES).
    std::string decryptBytes(std::string_view cipher);
    // Decrypts a string token's source text (delimiters included) and returns the source text
    // of the plain string: hexadecimal when the text began with "<", literal otherwise. Empty
    // when the text has one character or less.
    std::string decryptStringText(std::string_view tokenText);

    // A new string token for a string token's source text, decrypted for the current object;
    // null when the text has one character or less.
    TokPtr decryptString(const char* text, int length);
    // The parser's hook: decrypts for object objNum (with the generation last set for it).
    TokPtr decryptString(const char* text, int length, int objNum) override;

    // Strings of this object (the encryption dictionary itself) are never decrypted.
    void setEncryptObjNum(int32_t objNum) { m_encryptObjNum = objNum; }

    // Decrypts stream data of the current object into sink. cryptFilterName is the name
    // (with slash) of the stream's own /Crypt filter, or empty; embeddedFile selects /EFF.
    void decryptStream(const uint8_t* data, size_t length, std::string_view cryptFilterName,
                       WriteBytes& sink, bool embeddedFile = false);

    // Encryption, for objects added to an encrypted document, with the same filters as
    // decryption (AES: a fresh random IV in front of the cipher text).
    // Encrypts the bytes of one string of the current object.
    std::string encryptBytes(std::string_view plain);
    // The source text of the encrypted string for a string token's source text, written in
    // hexadecimal. The encryption dictionary's strings are returned as they are.
    std::string encryptStringText(std::string_view tokenText);
    // Encrypts stream data of the current object into sink (the stream filter, or /EFF for
    // embedded files when the dictionary names one).
    void encryptStream(const uint8_t* data, size_t length, WriteBytes& sink,
                       bool embeddedFile = false);

    // 16 bytes for a new /ID string: MD5 over 16 random bytes and a and b.
    static std::array<uint8_t, 16> makeFileIdentifier(uint32_t a, uint32_t b);

    const CryptFilter* findFilter(std::string_view name) const;

    int32_t permissions() const { return m_permissions; }
    int keyLength() const { return m_keyLength; } // /Length / 8
    int version() const { return m_version; }
    int revision() const { return m_revision; }
    bool encryptMetadata() const { return m_encryptMetadata; }
    const std::vector<uint8_t>& fileIdentifier() const { return m_fileId; }
    // The 32-byte file key of an AES-256 document (revisions 5 and 6), for encrypting
    // appended objects; empty before authentication and for other revisions.
    std::span<const uint8_t> aes256FileKey() const {
        return m_version == 5 && m_fileKeyLength == 32
                   ? std::span<const uint8_t>(m_fileKey.data(), 32)
                   : std::span<const uint8_t>();
    }
    std::span<const uint8_t> fileKeyForTesting() const {
        return {m_fileKey.data(), m_fileKeyLength};
    }

    // The 32-byte password padding of the standard security handler.
    static const std::array<uint8_t, 32> kPasswordPadding;

private:
    enum class KeyKind { Rc4, Aes, FileKey };
    // Key for the current object (or the file key as it stands) into m_objectKey; returns
    // its length before truncation to the cipher's key size.
    size_t prepareKey(KeyKind kind);
    void computeFileKey(std::string_view password, std::array<uint8_t, 32>& key,
                        size_t& keyLength) const;
    bool authenticateAes256(std::string_view password);
    bool authenticateOwnerAes256(std::string_view password);
    // Takes the AES-256 file key unwrapped with wrapping from wrapped, after the /Perms check.
    void takeAes256FileKey(const std::array<uint8_t, 32>& wrapping,
                           const std::array<uint8_t, 32>& wrapped);
    // The RC4 key revisions 2 to 4 derive from the owner password (for /O).
    std::array<uint8_t, 32> ownerRc4Key(std::string_view password, size_t& length) const;
    const CryptFilter* streamFilterFor(std::string_view cryptFilterName, bool embeddedFile) const;
    std::string decryptWithFilter(const CryptFilter* filter, std::string_view cipher);
    std::string encryptWithFilter(const CryptFilter* filter, std::string_view plain);
    // The filter strings and streams use: RC4 for versions 1 and 2, the named ones for 4.
    const CryptFilter* stringFilter() const;
    void rc4Stream(std::span<const uint8_t> key, const uint8_t* data, size_t length,
                   WriteBytes& sink) const;
    void aesStream(std::span<const uint8_t> key, const uint8_t* data, size_t length,
                   WriteBytes& sink) const;
    size_t rc4KeySize() const;

    int32_t m_objNum = 0;
    int32_t m_encryptObjNum = 0;
    int32_t m_generation = 0;
    std::vector<uint8_t> m_fileId;
    std::array<uint8_t, 32> m_owner{};
    std::array<uint8_t, 32> m_user{};
    int32_t m_permissions = 0;
    int m_keyLength = 5;
    int m_version = 0;
    int m_revision = 0;
    bool m_encryptMetadata = true;
    const CryptFilter* m_streamFilter = nullptr;
    const CryptFilter* m_stringFilter = nullptr;
    const CryptFilter* m_embeddedFileFilter = nullptr;
    std::vector<std::unique_ptr<CryptFilter>> m_filters;
    std::array<uint8_t, 32> m_fileKey{};
    size_t m_fileKeyLength = 0;
    std::array<uint8_t, 32> m_objectKey{}; // room for a 32-byte AES-256 file key
    std::array<uint8_t, 32> m_paddedPassword{};
    std::array<uint8_t, 48> m_user48{};
    std::array<uint8_t, 32> m_userKey{};
    std::array<uint8_t, 48> m_owner48{};
    std::array<uint8_t, 32> m_ownerKey{};
    Access m_access = Access::None;
    std::array<uint8_t, 16> m_perms{};
    bool m_hasPerms = false;
};

} // namespace pdflib
