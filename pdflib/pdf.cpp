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
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/signing/digsig.h"
#include "platform/clock.h"
#include "platform/filereplace.h"
#include "platform/text.h"

namespace pdflib {

namespace {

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
        m_document->fileName = path;
        m_path = path;
        if (m_loadPath.empty()) {
            m_loadPath = path;
            m_loadLastObject = m_document->objects->count() - 1;
            m_loadXrefOffset = m_document->startxrefOffset;
        }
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
    if (crypt->keyLength() == 16 && (permissions & mask16) != 0)
        return;
    if (m_passwordCallback) {
        if (m_passwordCallback->grantOperation(*m_document->decryptor))
            return;
        VK_THROW("Cannot perform operation, as you do not have sufficient permissions");
    }
    VK_THROW("Cannot enter password");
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
        const bool appending =
            !forceRewrite && doc.hasSignedSignatureField() && (!m_signature || doc.sigObjNum == 0);
        PdfWriter writer(doc);
        if (m_fixedId)
            writer.setFileIdentifierForTesting(*m_fixedId);
        MemBuffer output;

        (void)updateInformation(path);

        doc.appendMode = appending;
        if (appending) {
            std::unique_ptr<uint8_t[]> loaded;
            size_t loadedSize = 0;
            if (readWholeFile(fsPath(m_loadPath), loaded, loadedSize) != 0)
                VK_THROW("unable to load file");
            output.reset((loadedSize + 64 * 1024) * 2 / 3 + 1);
            output.writeBytes(loaded.get(), static_cast<int64_t>(loadedSize));
            // The update's first object header must start on a line of its own.
            if (output.lastByte() != '\n' && output.lastByte() != '\r')
                output.writeBytes("\n", 1);
            writer.highestObjNum = m_loadLastObject;
            writer.prevOffset = m_loadXrefOffset;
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

        if (m_signature) {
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
            m_loadPath = path;
            m_loadLastObject = doc.objects->count() - 1;
            m_loadXrefOffset = doc.startxrefOffset;
        }

        const auto result = platform::replaceFileContents(fsPath(path), output.bytes());
        m_path = path;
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
