// The reader's side of the security handler: where the decryptor is created for a document
// whose trailer has /Encrypt, and where it is told which object it works on.
#include "pdflib/document/pdfmemcrypt.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "base/secret.h"
#include "base/trace.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/document/streamfilters.h"
#include "pdflib/document/xreftable.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/syntax/tokparser.h"

namespace pdflib {

namespace {

// The generation number written in the header of object n ("n g obj"), 0 when the header
// cannot be read there. Object keys include it.
int headerGeneration(const XrefTable& xref, std::span<const uint8_t> image, int n) {
    const XrefTable::XrefEntry* e = xref.find(n);
    if (!e || e->type != XrefTable::kInUse || e->offset < 0 ||
        static_cast<size_t>(e->offset) >= image.size())
        return 0;
    size_t p = static_cast<size_t>(e->offset);
    auto digits = [&](int64_t& value) {
        const size_t from = p;
        value = 0;
        while (p < image.size() && p - from < 10 && image[p] >= '0' && image[p] <= '9')
            value = value * 10 + (image[p++] - '0');
        return p > from;
    };
    auto spaces = [&] {
        const size_t from = p;
        while (p < image.size() && (image[p] == ' ' || image[p] == '\r' || image[p] == '\n' ||
                                    image[p] == '\t' || image[p] == '\f' || image[p] == 0))
            ++p;
        return p > from;
    };
    int64_t num = 0, gen = 0;
    if (!digits(num) || num != n || !spaces() || !digits(gen) || gen > 65535)
        return 0;
    return static_cast<int>(gen);
}

} // namespace

// The /Crypt stage of a stream's filter chain: decrypts with the named crypt filter of the
// document's security handler ("Identity", and metadata the handler leaves in clear, pass
// unchanged).
bool PdfMem::decryptCryptStage(const StreamDict& stream, std::string_view name,
                               std::span<const uint8_t> input, std::vector<uint8_t>& output) {
    PdfMem& doc = *this;
    if (!doc.decryptor)
        return false;
    if (name.empty() || name == "Identity" ||
        (stream.isMetadata && !doc.decryptor->encryptMetadata())) {
        output.assign(input.begin(), input.end());
        return true;
    }
    doc.decryptor->setCurrentObject(stream.objNum,
                                    headerGeneration(doc.xref, doc.image(), stream.objNum));
    MemBuffer plain;
    doc.decryptor->decryptStream(input.data(), input.size(), "/" + std::string(name), plain,
                                 stream.dict() && stream.dict()->isType("/EmbeddedFile"));
    output = plain.release();
    return true;
}

int PdfMem::generationOf(int n) const {
    return headerGeneration(xref, image(), n);
}

// Creates `decryptor` from the trailer's /Encrypt (encryptObjNum, or a direct dictionary)
// and the first /ID string, authenticates with the empty user password and attaches it to
// the parser so that strings are decrypted while objects are parsed. Returns false when the
// empty password is not accepted (the document then needs a password). Raises for an
// encryption dictionary the handler cannot use (AES-256, other handlers).
bool PdfMem::openSecurityHandler() {
    const Tok* dict = m_encryptDict.get();
    if (!dict && encryptObjNum > 0) {
        // Loaded before the handler exists: the encryption dictionary is never encrypted.
        try {
            PdfObject* o = getObject(encryptObjNum);
            dict = o ? o->value.get() : nullptr;
        } catch (const Ex& e) {
            trace("Encryption dictionary %d unreadable - %s", encryptObjNum, e.message().c_str());
            dict = nullptr;
        }
    }
    std::shared_ptr<PdfCrypt> crypt;
    try {
        crypt = std::make_shared<PdfCrypt>(dict, std::span<const uint8_t>(fileId1));
        crypt->setEncryptObjNum(encryptObjNum);
        // Kept when the password fails, for a host that can supply another one.
        decryptor = crypt;
        const bool opened = tryPassword(*crypt);
        if (!opened)
            return false;
    } catch (const Ex& e) {
        // Handlers and algorithms we do not know keep their own message; a dictionary that
        // is missing, unreadable or lacks what every standard handler has is damaged.
        bool damaged = e.kind() == ExKind::DamagedEncryption;
        // A /Filter that is missing or no name (a dictionary repaired at load) names no
        // handler: the dictionary is damaged, not one of another handler.
        const Tok* filter = dict && dict->is(TokType::Dictionary) ? dict->get("/Filter") : nullptr;
        const bool otherHandler = e.kind() == ExKind::OtherSecurityHandler;
        if (otherHandler && (!filter || !filter->is(TokType::Name)))
            damaged = true;
        if (damaged) {
            trace("Encryption dictionary refused - %s", e.message().c_str());
            VK_THROW_KIND(DamagedEncryption, kDamagedEncryptionMessage);
        }
        if (otherHandler) {
            constexpr size_t kLongestName = 64;
            const std::string name(filter->text().substr(0, kLongestName));
            throw Ex(__FILE__, __LINE__, std::string(kOtherHandlerMessage) + name,
                     ExKind::OtherSecurityHandler, name);
        }
        throw;
    }
    attachStringDecryptor(true);
    return true;
}

// Opens the handler with the password given, as user then as owner password; without one,
// with the empty password as both (a document whose owner password is empty opens with the
// owner's rights, as in other readers). The password is wiped once tried.
bool PdfMem::tryPassword(PdfCrypt& crypt) {
    PdfCrypt::Access access = PdfCrypt::Access::None;
    if (m_password.empty()) {
        if (crypt.authenticate(""))
            access = PdfCrypt::Access::User;
        else if (crypt.authenticateOwner(""))
            access = PdfCrypt::Access::Owner;
    } else {
        access = crypt.openWithPassword(m_password, &passwordProblem);
        wipeSecret(m_password);
    }
    return access != PdfCrypt::Access::None;
}

// The object whose strings and streams are processed next.
void PdfMem::setCryptObject(int n) {
    if (decryptor)
        decryptor->setCurrentObject(n, headerGeneration(xref, image(), n));
}

// Decrypts the raw data of a stream just loaded from the file, except cross-reference
// streams, metadata streams the handler leaves in clear, and streams with their own /Crypt
// filter (the filter chain decrypts those). Updates /Length when the length changes.
void PdfMem::decryptStreamData(StreamDict& stream) {
    if (!decryptor || stream.objNum == encryptObjNum)
        return;
    stream.updateTypeFlags();
    if (stream.isXRef || (stream.isMetadata && !decryptor->encryptMetadata()) ||
        hasCryptFilter(stream.dict()))
        return;
    MemBuffer plain;
    decryptor->decryptStream(stream.data.data(), static_cast<size_t>(stream.data.size()), "", plain,
                             stream.dict()->isType("/EmbeddedFile"));
    const bool resized = plain.size() != stream.data.size();
    stream.data = std::move(plain);
    if (resized)
        stream.setLength(static_cast<int>(stream.data.size()));
}

// Strings are decrypted while parsing objects from the file, but not inside object streams
// (the stream as a whole was decrypted).
void PdfMem::attachStringDecryptor(bool on) {
    m_parser->stringDecryptor = on ? decryptor.get() : nullptr;
}

} // namespace pdflib
