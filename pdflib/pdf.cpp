#include "pdflib/pdf.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/trace.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/updatetarget.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/signing/digsig.h"
#include "pdflib/signing/dss.h"
#include "platform/clock.h"
#include "platform/filereplace.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// How many empty object numbers open() adds at the end of the table to reach the file's
// highest listed number (a damaged table may list absurd numbers).
constexpr int kMaxUnlistedSlots = 1 << 20;

std::u16string& lastErrorText() {
    static std::u16string text;
    return text;
}

// The whole file (in storage that is not zero-filled first: it is overwritten at once),
// or the errno of the failing step.
int readWholeFile(const std::string& path, std::unique_ptr<uint8_t[]>& out, size_t& size) {
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return S_ISREG(st.st_mode) ? ENODATA : EISDIR;
    }
    const auto length = static_cast<size_t>(st.st_size);
    try {
        out = std::make_unique_for_overwrite<uint8_t[]>(length);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return ENOMEM;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out.get() + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO; // shrank while reading
            ::close(fd);
            out.reset();
            return e;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    size = length;
    return 0;
}

std::string fsPath(const std::u16string& path) {
    return platform::utf16ToUtf8(path);
}

} // namespace

Pdf::Pdf() = default;

Pdf::~Pdf() {
    reset();
}

const std::u16string& Pdf::lastError() {
    return lastErrorText();
}

void Pdf::clearLastError() {
    lastErrorText().clear();
}

void Pdf::setLastError(std::u16string text) {
    lastErrorText() = std::move(text);
}

void Pdf::setLastErrorFromEx(const std::exception& ex) {
    setLastError(platform::ansiToUtf16(ex.what()));
}

int64_t Pdf::now() const {
    return m_fixedNow ? *m_fixedNow : platform::unixTime();
}

void Pdf::reset() {
    m_path.clear();
    m_signature.reset();
    m_document.reset();
    m_image.reset();
    m_imageSize = 0;
    m_fontObjectNumber = 0;
    m_errorCode = kNoError;
    m_loadLastObject = 0;
    m_loadXrefOffset = 0;
    m_loadSigned = false;
    m_loadEncrypted = false;
    m_loadIsImage = false;
    m_loadPath.clear();
    clearLastError();
}

bool Pdf::open(const std::u16string& path) {
    reset();
    m_passwordCallback = nullptr;
    try {
        if (const int e = readWholeFile(fsPath(path), m_image, m_imageSize)) {
            m_errorCode = kCannotRead;
            trace("Could not open [%s], Last error [%s]\n", fsPath(path).c_str(), std::strerror(e));
            return false;
        }
        int status = 0;
        m_document =
            std::make_unique<PdfMem>(m_image.get(), static_cast<int64_t>(m_imageSize), &status);
        if (status != 0)
            m_errorCode = status;
        // Bytes without a header, cross-reference data or a single object are not a PDF
        // document; going on would only fail later with a less helpful message.
        if (status == kNoHeader && m_document->rootObjNum == 0 && m_document->pages.count() == 0)
            VK_THROW("not a PDF document: no header, cross-reference data or objects found");
        if (m_document->needsPassword) {
            if (!m_passwordCallback || !m_document->decryptor ||
                !m_passwordCallback->supplyPassword(*m_document->decryptor)) {
                m_errorCode = kPasswordNeeded;
                m_document.reset();
                m_image.reset();
                m_imageSize = 0;
                return false;
            }
        }
        // New objects take numbers above every entry of the file's cross-reference data, so
        // an update neither reuses a number the file lists nor shrinks its /Size.
        const int listed = m_document->xref.count();
        const int loaded = m_document->objects->count();
        if (listed > loaded && listed - loaded <= kMaxUnlistedSlots)
            m_document->objects->setObject(listed - 1, nullptr);
        m_document->fileName = path;
        m_path = path;
        if (m_loadPath.empty()) {
            m_loadPath = path;
            m_loadLastObject = m_document->objects->count() - 1;
            m_loadXrefOffset = m_document->startxrefOffset;
            m_loadSigned = m_document->hasSignedSignatureField();
            m_loadEncrypted = m_document->decryptor != nullptr;
            m_loadIsImage = true;
        }
        // What the reader mended or filled in while loading is not an edit: an update
        // carries only the objects changed after this point.
        for (int n = 1; n < m_document->objects->count(); ++n)
            if (PdfObject* object = m_document->objects->getObject(n))
                object->changed = false;
        return m_document != nullptr;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        if (m_errorCode == kNoError) {
            if (ex.message() == "ERR_AES_256")
                m_errorCode = kAes256;
            else if (ex.message() == "ERR_UNSUPPORTED_SECURITY")
                m_errorCode = kUnsupportedSecurity;
        }
        m_document.reset();
        m_image.reset();
        m_imageSize = 0;
        return false;
    }
}

void Pdf::checkPermission(int32_t mask5, int32_t mask16) {
    clearLastError();
    if (!m_document)
        VK_THROW("no PDF file loaded");
    const PdfCrypt* crypt = m_document->decryptor.get();
    if (!crypt)
        return;
    const int32_t permissions = crypt->permissions();
    if (crypt->keyLength() == 5 && (permissions & mask5) != 0)
        return;
    // 16-byte (AES-128, RC4-128) and 32-byte (AES-256) keys share the newer permission bits.
    if ((crypt->keyLength() == 16 || crypt->keyLength() == 32) && (permissions & mask16) != 0)
        return;
    if (m_passwordCallback) {
        if (m_passwordCallback->grantOperation(*m_document->decryptor))
            return;
        VK_THROW("Cannot perform operation, as you do not have sufficient permissions");
    }
    VK_THROW("Cannot enter password (the document's permissions do not allow adding a signature)");
}

bool Pdf::addSignature(std::unique_ptr<SignatureAppearance> appearance,
                       std::unique_ptr<Signature> signer, std::unique_ptr<Certificate> certificate,
                       std::unique_ptr<PrivateKey> key) {
    try {
        // Bit 9 ("fill in form fields, including signature fields") decides for either key
        // length.
        checkPermission(256, 256);
        if (m_signature)
            VK_THROW("Digital signature already present");
        m_signature = DigSig::create(*m_document, std::move(appearance), std::move(signer),
                                     m_fontObjectNumber, std::move(certificate), std::move(key));
        return true;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        return false;
    }
}

bool Pdf::save(const std::u16string& path, bool forceRewrite) {
    if (!m_document) {
        setLastError(u"no PDF file loaded");
        return false;
    }
    PdfMem& doc = *m_document;
    try {
        // A signed file only ever grows by updates: rewriting it would break every earlier
        // signature.
        const bool mustAppend = !forceRewrite && (m_loadSigned || doc.hasSignedSignatureField());
        bool appending = mustAppend || (!forceRewrite && m_incremental);
        PdfWriter writer(doc);
        if (m_fixedId)
            writer.setFileIdentifierForTesting(*m_fixedId);
        MemBuffer output;

        // The bytes the update continues: the image the document was read from while the
        // file still holds it, else the file as the last save left it.
        std::unique_ptr<uint8_t[]> loaded;
        const uint8_t* base = nullptr;
        size_t loadedSize = 0;
        UpdateTarget target;
        if (appending) {
            if (m_loadIsImage && m_image) {
                base = m_image.get();
                loadedSize = m_imageSize;
            } else {
                if (readWholeFile(fsPath(m_loadPath), loaded, loadedSize) != 0)
                    VK_THROW("unable to load file");
                base = loaded.get();
            }
            target = findUpdateTarget(std::span<const uint8_t>(base, loadedSize), m_loadXrefOffset);
            if (!target.found || doc.damagedSections.count(target.prevOffset) != 0) {
                // An update must chain to the file's cross-reference data; without any, or
                // with damaged data, the earlier objects would be lost to every reader.
                if (mustAppend)
                    VK_THROW("the file's cross-reference data is damaged: a signature cannot "
                             "be appended without invalidating the earlier signatures");
                appending = false;
                loaded.reset();
            }
        }

        (void)updateInformation(path);

        doc.appendMode = appending;
        if (appending) {
            output.reset((loadedSize + 64 * 1024) * 2 / 3 + 1);
            output.writeBytes(base, static_cast<int64_t>(loadedSize));
            loaded.reset();
            // The update's first object header must start on a line of its own.
            if (output.lastByte() != '\n' && output.lastByte() != '\r')
                output.writeBytes("\n", 1);
            // Objects mended at load are written again: other readers may not read the
            // damaged bytes.
            for (int n : doc.mendedObjects)
                if (PdfObject* object = doc.objects->getObject(n))
                    object->changed = true;
            doc.mendedObjects.clear();
            writer.highestObjNum = m_loadLastObject;
            writer.prevOffset = target.prevOffset;
            writer.xrefStream = target.xrefStream;
            writer.setUpdateEncryption(m_loadEncrypted ? doc.decryptor.get() : nullptr,
                                       !m_loadEncrypted);
            for (int n = m_loadLastObject + 1; n < doc.objects->count(); ++n)
                if (PdfObject* object = doc.objects->getObject(n))
                    object->changed = true;
        } else {
            // One allocation for the whole output: the rewritten file is about the size of
            // the loaded one (reset reserves half as much again).
            const size_t estimate =
                m_imageSize + static_cast<size_t>(doc.objects->count()) * 16 + 64 * 1024;
            output.reset(estimate * 2 / 3 + 1);
        }

        if (!writer.write(output, appending)) {
            setLastError(u"not enough memory to hold the written document");
            return false;
        }

        // A signature made by an earlier save is in the file already: a later save (an
        // update carrying validation data, say) appends without touching it.
        const bool signing = m_signature && !m_signature->isSigned();
        if (signing) {
            const int sigObjNum = doc.sigObjNum;
            if (sigObjNum == 0)
                VK_THROW("expected digsig obj");
            // Writing an unsigned placeholder over the user's file would report success
            // for a document that carries no signature.
            const int64_t offset = writer.getObjectOffset(sigObjNum);
            if (offset <= 0)
                VK_THROW("expected digsig obj");
            m_signature->sign(output, offset);
            for (int n = 1; n < doc.objects->count(); ++n)
                if (PdfObject* object = doc.objects->getObject(n))
                    object->changed = false;
            // The validation data follows the signed file as an update of its own.
            if (m_signature->signer().longTermValidation)
                appendLongTermValidation(doc, *m_signature, output);
            m_loadPath = path;
            m_loadLastObject = doc.objects->count() - 1;
            m_loadXrefOffset = doc.startxrefOffset;
            m_loadSigned = true;
            // A rewritten file is never encrypted.
            if (!appending)
                m_loadEncrypted = false;
        }

        const auto result = platform::replaceFileContents(fsPath(path), output.bytes());
        m_path = path;
        if (result.ok && path == m_loadPath)
            m_loadIsImage = false;
        if (!result.ok) {
            setLastError(platform::utf8ToUtf16(result.message));
            return false;
        }
        return true;
    } catch (const Ex& ex) {
        m_signature.reset();
        setLastErrorFromEx(ex);
        traceText(ex.text());
        return false;
    }
}

} // namespace pdflib
