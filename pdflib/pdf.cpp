#include "pdflib/pdf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/secret.h"
#include "base/segmentedbuffer.h"
#include "base/trace.h"
#include "pdflib/document/appendupdate.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/document/updatetarget.h"
#include "pdflib/security/pdfcrypt.h"
#include "pdflib/signing/digsig.h"
#include "pdflib/signing/doctimestamp.h"
#include "pdflib/signing/dss.h"
#include "pdflib/signing/signedfilecheck.h"
#include "platform/clock.h"
#include "platform/filereplace.h"
#include "platform/text.h"

namespace pdflib {

void ImageRelease::operator()(uint8_t* bytes) {
    if (file)
        file = platform::MappedFile();
    else if (mapped)
        ::munmap(bytes, mapped);
    else
        delete[] bytes;
}

namespace {

// How many empty object numbers open() adds at the end of the table to reach the file's
// highest listed number (a damaged table may list absurd numbers).
constexpr int kMaxUnlistedSlots = 1 << 20;

// The whole file, or the errno of the failing step. A file of some size is mapped: its pages
// are the ones the kernel caches for it, neither copied nor zero-filled first (when it
// shrinks meanwhile, the pages lost read as zeros and imageLostPages() tells). Where it
// cannot be mapped, a large file goes into memory mapped with its pages made present in one
// step (not one fault per page as the read fills them), a small one into storage that is not
// zero-filled first. identity (when given) receives the identity of the file read.
int readWholeFile(const std::string& path, ImageBytes& out, size_t& size,
                  platform::FileIdentity* identity = nullptr) {
    constexpr size_t kMapFileFrom = 64u << 10;
    constexpr size_t kMapFrom = 8u << 20;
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
    if (length >= kMapFileFrom) {
        if (auto file = platform::MappedFile::map(fd, length)) {
            uint8_t* bytes = file.data();
            out = ImageBytes(bytes, ImageRelease{0, std::move(file)});
            if (identity)
                *identity = platform::fileIdentityOf(fd).value_or(platform::FileIdentity{});
            ::close(fd);
            size = length;
            return 0;
        }
    }
    void* mapped = length >= kMapFrom ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0)
                                      : MAP_FAILED;
    if (mapped != MAP_FAILED) {
        out = ImageBytes(static_cast<uint8_t*>(mapped), ImageRelease{length, {}});
    } else {
        try {
            out = ImageBytes(new uint8_t[length]);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return ENOMEM;
        }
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
    if (identity)
        *identity = platform::fileIdentityOf(fd).value_or(platform::FileIdentity{});
    ::close(fd);
    size = length;
    return 0;
}

// Whether "%PDF-" begins within the first 1024 bytes.
bool hasHeader(const uint8_t* bytes, size_t size) {
    constexpr std::string_view kHeader = "%PDF-";
    const std::string_view head(reinterpret_cast<const char*>(bytes),
                                bytes ? std::min<size_t>(size, 1024 + kHeader.size() - 1) : 0);
    return head.find(kHeader) != std::string_view::npos;
}

std::string fsPath(const std::u16string& path) {
    return platform::utf16ToUtf8(path);
}

} // namespace

Pdf::Pdf() = default;

Pdf::~Pdf() {
    reset();
    wipeSecret(m_password);
}

void Pdf::setLastError(std::u16string text) {
    m_lastError = std::move(text);
    m_lastErrorKind = ExKind::General;
}

void Pdf::setLastErrorFromEx(const std::exception& ex) {
    setLastError(platform::ansiToUtf16(ex.what()));
    if (const auto* own = dynamic_cast<const Ex*>(&ex))
        m_lastErrorKind = own->kind();
}

int64_t Pdf::now() const {
    return m_fixedNow ? *m_fixedNow : platform::unixTime();
}

void Pdf::setDocumentPassword(std::string password) {
    wipeSecret(m_password);
    m_password = std::move(password);
}

void Pdf::reset() {
    m_path.clear();
    m_openedWithPassword = false;
    m_openErrno = 0;
    m_securityHandler.clear();
    m_signature.reset();
    m_document.reset();
    m_image.reset();
    m_imageSize = 0;
    m_errorCode = kNoError;
    m_loadLastObject = 0;
    m_loadXrefOffset = 0;
    m_loadSigned = false;
    m_loadEncrypted = false;
    m_loadIsImage = false;
    m_loadIdentity.reset();
    m_loadPath.clear();
    clearLastError();
}

bool Pdf::open(const std::u16string& path) {
    reset();
    try {
        std::string password;
        password.swap(m_password);
        platform::FileIdentity identity;
        if (const int e = readWholeFile(fsPath(path), m_image, m_imageSize, &identity)) {
            wipeSecret(password);
            m_errorCode = kCannotRead;
            m_openErrno = e;
            trace("Could not open [%s], Last error [%s]\n", fsPath(path).c_str(), std::strerror(e));
            return false;
        }
        int status = 0;
        const bool passwordGiven = !password.empty();
        // Objects are read as they are needed: an update reads only what it touches, a
        // rewrite reads the rest first.
        m_document =
            std::make_unique<PdfMem>(m_image.get(), static_cast<int64_t>(m_imageSize), &status,
                                     std::move(password), m_objectsOnDemand, true);
        if (status != 0)
            m_errorCode = status;
        // Bytes without a header, cross-reference data or a single object are not a PDF
        // document; going on would only fail later with a less helpful message.
        if (status == kNoHeader && m_document->rootObjNum == 0 && m_document->pages.count() == 0)
            VK_THROW("not a PDF document: no header, cross-reference data or objects found");
        if (m_document->needsPassword) {
            m_errorCode = passwordGiven ? kWrongPassword : kPasswordNeeded;
            setLastError(platform::utf8ToUtf16(m_document->passwordProblem));
            m_document.reset();
            m_image.reset();
            m_imageSize = 0;
            return false;
        }
        // New objects take numbers above every entry of the file's cross-reference data, so
        // an update neither reuses a number the file lists nor shrinks its /Size.
        // The last section, when a stream, is an object too, and a file's /Size need not
        // count it.
        const UpdateTarget last = findUpdateTarget(
            std::span<const uint8_t>(m_image.get(), m_imageSize), m_document->startxrefOffset);
        const int listed = std::max(m_document->xref.count(), last.sectionObjNum + 1);
        const int loaded = m_document->objects->count();
        if (listed > loaded && listed - loaded <= kMaxUnlistedSlots)
            m_document->objects->setObject(listed - 1, nullptr);
        m_document->fileName = path;
        m_path = path;
        // Opened with a password, or with the empty password only as owner (the user
        // password is not empty): the document is protected and stays so.
        m_openedWithPassword =
            m_document->decryptor != nullptr &&
            (passwordGiven || m_document->decryptor->access() == PdfCrypt::Access::Owner);
        if (m_loadPath.empty()) {
            m_loadPath = path;
            m_loadLastObject = m_document->objects->count() - 1;
            m_loadXrefOffset = m_document->startxrefOffset;
            m_loadSigned = m_document->hasSignedSignatureField();
            m_loadEncrypted = m_document->decryptor != nullptr;
            m_loadIsImage = true;
            m_loadIdentity = identity;
        }
        // What the reader mended or filled in while loading is not an edit: an update
        // carries only the objects changed after this point.
        for (int n = 1; n < m_document->objects->count(); ++n)
            if (PdfObject* object = m_document->objects->loadedObject(n))
                object->changed = false;
        // The file shrank while it was read: what was read is not the document.
        if (imageLostPages()) {
            reset();
            m_errorCode = kCannotRead;
            m_openErrno = EIO;
            trace("Could not open [%s], Last error [%s]\n", fsPath(path).c_str(),
                  std::strerror(EIO));
            return false;
        }
        return m_document != nullptr;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        if (m_errorCode == kNoError) {
            if (ex.kind() == ExKind::OtherSecurityHandler) {
                m_errorCode = kUnsupportedSecurity;
                m_securityHandler = ex.subject();
            } else {
                m_errorCode = kDamaged;
            }
        }
        // A file with a header that yields nothing is a damaged PDF; without one, no PDF.
        if (m_errorCode == kNoHeader || m_errorCode == kDamaged)
            m_errorCode = hasHeader(m_image.get(), m_imageSize) ? kDamaged : kNoHeader;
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
    // The owner password grants every permission.
    if (crypt->access() == PdfCrypt::Access::Owner)
        return;
    const int32_t permissions = crypt->permissions();
    if (crypt->keyLength() == 5 && (permissions & mask5) != 0)
        return;
    // 16-byte (AES-128, RC4-128) and 32-byte (AES-256) keys share the newer permission bits.
    if ((crypt->keyLength() == 16 || crypt->keyLength() == 32) && (permissions & mask16) != 0)
        return;
    VK_THROW("Cannot enter password (the document's permissions do not allow adding a signature)");
}

bool Pdf::addSignature(std::unique_ptr<SignatureAppearance> appearance,
                       std::unique_ptr<Signature> signer, std::shared_ptr<Certificate> certificate,
                       std::shared_ptr<PrivateKey> key) {
    try {
        // Bit 9 ("fill in form fields, including signature fields") decides for either key
        // length.
        checkPermission(256, 256);
        if (m_signature)
            VK_THROW("Digital signature already present");
        m_signature = DigSig::create(*m_document, std::move(appearance), std::move(signer),
                                     std::move(certificate), std::move(key));
        return true;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        return false;
    }
}

// What the steps of one save share.
struct Pdf::SaveJob {
    explicit SaveJob(PdfMem& doc, const std::u16string& target) : path(target), writer(doc) {}

    std::u16string path;
    // A signed file only ever grows by updates: rewriting it would break every earlier
    // signature.
    bool mustAppend = false;
    bool appending = false;
    PdfWriter writer;
    // The output in pieces: what the writer makes is copied, long runs of the loaded image
    // (the original file an update continues, streams a rewrite passes through) are only
    // referred to.
    SegmentedBuffer output;
    // The bytes the update continues: the image the document was read from while the file
    // still holds it, else the file as the last save left it (read into `loaded`).
    ImageBytes loaded;
    const uint8_t* base = nullptr;
    size_t loadedSize = 0;
    UpdateTarget target;
    // The new contents go to a temporary file beside the target as they become final; the
    // target is replaced at the end, or left as it was. The file keeps the first failure of
    // any step and the commit reports it.
    platform::FileReplacement file;
    size_t sent = 0; // output bytes handed to the file
    // Where the new signature lies in the output, for the check of the written file.
    std::optional<SignedFileLayout> signedLayout;
    // After the write: how a further update (the validation data) continues the output.
    UpdatePlan plan;
    // What the facade records once the commit succeeded: the file now at the path.
    struct Written {
        int32_t lastObject = 0;
        int64_t xrefOffset = 0;
        bool signedNow = false;
        bool encrypted = false;
    };
    std::optional<Written> written;
};

// The document as it was before a save: a save that fails puts it back, so that the next
// save redoes every step (the objects it marks, adds and signs) instead of continuing a file
// that was never written.
struct Pdf::SaveUndo {
    explicit SaveUndo(PdfMem& doc)
        : document(doc), objectCount(doc.objects->count()), mended(doc.mendedObjects),
          appendMode(doc.appendMode), startxrefOffset(doc.startxrefOffset),
          sigObjNum(doc.sigObjNum) {
        for (int n = 1; n < objectCount; ++n)
            if (const PdfObject* object = doc.objects->loadedObject(n); object && object->changed)
                changed.push_back(n);
    }
    // After a rewrite, which numbered the document anew into a table of its own: what the
    // save adds from here on is measured against that table (a retry rewrites it again).
    void rebase() {
        objectCount = document.objects->count();
        changed.clear();
        sigObjNum = document.sigObjNum;
    }
    void restore() {
        PdfObjects& objects = *document.objects;
        // Objects the failed save added (the validation data, a document timestamp) go, with
        // the references to them.
        for (int n = objects.count() - 1; n >= objectCount; --n)
            if (objects.loadedObject(n))
                objects.deleteObject(n);
        for (int n = 1; n < std::min(objectCount, objects.count()); ++n)
            if (PdfObject* object = objects.loadedObject(n))
                object->changed = false;
        for (int n : changed)
            if (PdfObject* object = objects.loadedObject(n))
                object->changed = true;
        document.mendedObjects = mended;
        document.appendMode = appendMode;
        document.startxrefOffset = startxrefOffset;
        document.sigObjNum = sigObjNum;
    }

    PdfMem& document;
    int objectCount;
    std::vector<int> changed;
    decltype(PdfMem::mendedObjects) mended;
    bool appendMode;
    int64_t startxrefOffset;
    int sigObjNum;
};

bool Pdf::save(const std::u16string& path, bool forceRewrite) {
    if (!m_document) {
        setLastError(u"no PDF file loaded");
        return false;
    }
    // A signature made by an earlier save is in the file already: a later save (an update
    // carrying validation data, say) appends without touching it.
    const bool signing = m_signature && !m_signature->isSigned();
    const auto attempt = [&] {
        SaveUndo undo(*m_document);
        const auto failed = [&] {
            try {
                undo.restore();
            } catch (const Ex& ex) {
                traceText(ex.text());
            }
            if (signing)
                m_signature->discardSigning();
            return false;
        };
        try {
            SaveJob job(*m_document, path);
            chooseSaveForm(job, forceRewrite);
            (void)updateInformation(path);
            const bool written = serialise(job);
            if (!job.appending)
                undo.rebase();
            if (!written) {
                setLastError(u"not enough memory to hold the written document");
                return failed();
            }
            if (!beginReplacement(job))
                return failed();
            if (signing)
                signWhileWriting(job);
            sendNewBytes(job);
            if (!commitReplacement(job))
                return failed();
            return true;
        } catch (const Ex& ex) {
            setLastErrorFromEx(ex);
            traceText(ex.text());
            return failed();
        }
    };
    if (attempt())
        return true;
    // A signature that came out larger than its hole (the estimate was stale) is made once
    // more in a hole of its measured size; a second miss keeps its message.
    if (!signing || m_signature->measuredSize() <= 0)
        return false;
    constexpr int kHoleMargin = 500;
    try {
        m_signature->resizeHole(m_signature->measuredSize() + kHoleMargin);
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        return false;
    }
    return attempt();
}

void Pdf::chooseSaveForm(SaveJob& job, bool forceRewrite) {
    PdfMem& doc = *m_document;
    // A document opened with its password stays encrypted: a rewrite would write it in clear
    // and remove the protection its owner put on it.
    const bool keepEncryption = m_openedWithPassword && m_loadEncrypted;
    if (forceRewrite && keepEncryption)
        VK_THROW("a document opened with its password is only saved as an incremental "
                 "update, which keeps its encryption");
    // A signed file only ever grows by updates: rewriting it would break every earlier
    // signature.
    job.mustAppend =
        !forceRewrite && (m_loadSigned || keepEncryption || doc.hasSignedSignatureField());
    job.appending = job.mustAppend || (!forceRewrite && m_incremental);
    if (m_fixedId)
        job.writer.setFileIdentifierForTesting(*m_fixedId);
    if (m_image)
        job.output.setStableRange(m_image.get(), m_imageSize);
    if (!job.appending)
        return;
    if (m_loadIsImage && m_image) {
        job.base = m_image.get();
        job.loadedSize = m_imageSize;
    } else {
        if (readWholeFile(fsPath(m_loadPath), job.loaded, job.loadedSize) != 0)
            VK_THROW("unable to load file");
        job.base = job.loaded.get();
    }
    job.target =
        findUpdateTarget(std::span<const uint8_t>(job.base, job.loadedSize), m_loadXrefOffset);
    if (!job.target.found || doc.damagedSections.count(job.target.prevOffset) != 0) {
        // An update must chain to the file's cross-reference data; without any, or with
        // damaged data, the earlier objects would be lost to every reader.
        if (keepEncryption && !m_loadSigned && !doc.hasSignedSignatureField())
            VK_THROW("the file's cross-reference data is damaged: a signature cannot "
                     "be appended, and a rewrite would remove the document's "
                     "encryption");
        if (job.mustAppend)
            VK_THROW("the file's cross-reference data is damaged: a signature cannot "
                     "be appended without invalidating the earlier signatures");
        job.appending = false;
        job.loaded.reset();
    }
}

bool Pdf::serialise(SaveJob& job) {
    PdfMem& doc = *m_document;
    UpdatePlan& plan = job.plan;
    plan.fixedIdForTesting = m_fixedId;
    if (job.appending) {
        SegmentedBuffer& output = job.output;
        if (!output.writeBytes(job.base, static_cast<int64_t>(job.loadedSize)))
            VK_THROW("not enough memory to hold the written document");
        job.loaded.reset();
        // Objects mended at load are written again: other readers may not read the damaged
        // bytes.
        for (int n : doc.mendedObjects)
            if (PdfObject* object = doc.objects->getObject(n))
                object->changed = true;
        doc.mendedObjects.clear();
        plan = appendUpdate(doc, job.writer, loadedFilePlan(job.target), output);
        return true;
    }
    doc.appendMode = false;
    if (!job.writer.write(job.output, false))
        return false;
    // A rewritten file is never encrypted.
    reserveWrittenNumbers(doc, job.writer);
    plan.highestObjNum = doc.objects->count() - 1;
    plan.prevOffset = doc.startxrefOffset;
    plan.xrefStream = job.writer.wroteXrefStream();
    return true;
}

UpdatePlan Pdf::loadedFilePlan(const UpdateTarget& target) const {
    UpdatePlan plan;
    plan.highestObjNum = m_loadLastObject;
    plan.prevOffset = target.prevOffset;
    plan.xrefStream = target.xrefStream;
    plan.fileEncrypted = m_loadEncrypted;
    plan.encryptor = m_loadEncrypted ? m_document->decryptor.get() : nullptr;
    plan.fixedIdForTesting = m_fixedId;
    return plan;
}

bool Pdf::beginReplacement(SaveJob& job) {
    if (const auto begun = job.file.begin(fsPath(job.path)); !begun.ok) {
        setLastError(platform::utf8ToUtf16(begun.message));
        return false;
    }
    // Writing over the file that was read: whoever changes it meanwhile keeps their change.
    if (m_loadIdentity && platform::resolveLinkChain(fsPath(job.path)) ==
                              platform::resolveLinkChain(fsPath(m_loadPath)))
        job.file.expectTarget(*m_loadIdentity);
    return true;
}

void Pdf::signWhileWriting(SaveJob& job) {
    PdfMem& doc = *m_document;
    SegmentedBuffer& output = job.output;
    const int sigObjNum = doc.sigObjNum;
    if (sigObjNum == 0)
        VK_THROW("expected digsig obj");
    // Writing an unsigned placeholder over the user's file would report success for a
    // document that carries no signature.
    if (job.writer.getObjectOffset(sigObjNum) <= 0)
        VK_THROW("expected digsig obj");
    m_signature->prepareByteRange(output, job.writer.signatureSlots());
    {
        // The document goes to the disk on a second thread while this one computes the
        // signature. That thread reads everything but the /Contents hole (a copy of its
        // placeholder goes in its place), which is all the signature reads too; only the hole
        // is patched here, and it goes to the file afterwards.
        const auto holeStart = static_cast<size_t>(m_signature->holeStart());
        const auto holeEnd = static_cast<size_t>(m_signature->holeEnd());
        const auto end = static_cast<size_t>(output.size());
        const std::string placeholder = output.read(holeStart, holeEnd - holeStart);
        auto toSend = output.pieces(0, holeStart);
        toSend.emplace_back(reinterpret_cast<const uint8_t*>(placeholder.data()),
                            placeholder.size());
        for (const auto& piece : output.pieces(holeEnd, end - holeEnd))
            toSend.push_back(piece);
        // Once every signed byte is in the file, the same thread reads them back for the
        // check of the written file (nothing but the hole is written there again), while
        // this one still digests them for the signature.
        recordSignedLayout(job);
        SignedFileLayout& layout = *job.signedLayout;
        const DigestAlgorithm digest = m_signature->signer().digest();
        std::jthread sender([&] {
            for (const auto& piece : toSend)
                if (!job.file.append(piece).ok)
                    return;
            layout.signedBytes = digestSignedBytes(job.file.readBackDescriptor(), layout, digest);
        });
        m_signature->finishSignature(output);
        sender.join();
        job.sent = end;
    }
    const int64_t start = m_signature->contentsStart();
    int64_t at = start;
    for (const auto& piece : output.pieces(
             static_cast<size_t>(start), static_cast<size_t>(m_signature->contentsEnd() - start))) {
        (void)job.file.overwrite(at, piece);
        at += static_cast<int64_t>(piece.size());
    }
    for (int n = 1; n < doc.objects->count(); ++n)
        if (PdfObject* object = doc.objects->loadedObject(n))
            object->changed = false;
    // The validation data follows the signed file as an update of its own.
    const Signature& signer = m_signature->signer();
    if (signer.longTermValidation)
        job.plan = appendLongTermValidation(doc, *m_signature, output, job.plan);
    // Then the document timestamp that covers the signature and its validation data.
    if (signer.longTermValidation && signer.archiveTimestamp)
        job.plan = appendDocumentTimestamp(doc, signer.timestampServers, output, job.plan,
                                           signer.sizeCache, signer.timestampTimeoutMs)
                       .next;
    // A rewritten file is never encrypted.
    job.written = SaveJob::Written{doc.objects->count() - 1, doc.startxrefOffset, true,
                                   job.appending && m_loadEncrypted};
}

void Pdf::recordSignedLayout(SaveJob& job) {
    SignedFileLayout layout;
    layout.byteRangeAt = m_signature->byteRangeStart();
    layout.holeStart = m_signature->holeStart();
    layout.holeEnd = m_signature->holeEnd();
    layout.signedEnd = job.output.size();
    if (job.appending) {
        layout.originalPath = platform::resolveLinkChain(fsPath(m_loadPath));
        layout.originalSize = static_cast<int64_t>(job.loadedSize);
    }
    const Signature& signer = m_signature->signer();
    const Certificate* certificate = m_signature->certificate();
    if (certificate && (signer.subFilter == kSubFilterCms || signer.isCades()))
        layout.certificateDer = certificate->selectedDer();
    job.signedLayout = layout;
}

void Pdf::sendNewBytes(SaveJob& job) {
    const auto end = static_cast<size_t>(job.output.size());
    for (const auto& piece : job.output.pieces(job.sent, end - job.sent))
        (void)job.file.append(piece);
    job.sent = end;
}

bool Pdf::commitReplacement(SaveJob& job) {
    // The last moment before the rename: whether a file read through a mapping shrank while
    // the new one was made from it.
    bool sourceShrank = false;
    const auto sourceIntact = [this, &job, &sourceShrank] {
        sourceShrank = imageLostPages() || job.loaded.get_deleter().file.lostPages();
        return !sourceShrank;
    };
    if (job.signedLayout)
        job.signedLayout->fileSize = job.output.size();
    const platform::FileReplacement::Check check = [this, &job, &sourceIntact](int fd) {
        if (!sourceIntact())
            return std::string("the document changed");
        if (!job.signedLayout)
            return std::string();
        if (m_writtenFileHook) {
            m_writtenFileHook(fd);
            // The hook stands for damage done after the signed bytes were written: their
            // digest is taken again.
            job.signedLayout->signedBytes.reset();
        }
        std::string problem = checkSignedFile(fd, *job.signedLayout);
        return problem.empty() ? problem
                               : "the signed document did not pass its check (" + problem +
                                     "); nothing was written";
    };
    const auto written = job.file.commit(check);
    if (!written.ok) {
        if (written.targetChanged || sourceShrank)
            setLastError((sourceShrank ? m_loadPath : job.path) +
                         u" changed while it was being signed; nothing was written");
        else
            setLastError(platform::utf8ToUtf16(written.message));
        return false;
    }
    // Only now is the new file at the path: the facade follows it.
    m_path = job.path;
    if (job.written) {
        m_loadPath = job.path;
        m_loadLastObject = job.written->lastObject;
        m_loadXrefOffset = job.written->xrefOffset;
        m_loadSigned = job.written->signedNow;
        m_loadEncrypted = job.written->encrypted;
    }
    if (job.path == m_loadPath) {
        m_loadIsImage = false;
        m_loadIdentity = job.file.committedIdentity();
    }
    return true;
}

} // namespace pdflib
