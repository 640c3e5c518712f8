// Pdf: the document facade through which a host program uses the library.
//
// open() reads a PDF file into an in-memory document, addSignature() adds one digital
// signature, save() writes the document back (refreshing /Info and the XMP packet on the
// way). Every operation returns success and leaves a human-readable last-error text behind;
// the library's exceptions never escape, except from checkPermission().
//
// Saving never damages the target: the new file is written beside it and renamed over it
// (platform/filereplace), so a failing save leaves the old file as it was.
//
// Signing. addSignature() hands the four inputs to DigSig::create (pdflib/signing/digsig.h),
// which builds the signature dictionary (a /ByteRange placeholder and a /Contents hole), its
// widget and the form entries in the document and stores the dictionary's object number in
// PdfMem::sigObjNum. save() runs in steps (SaveJob below): it serialises the document into
// an output held in pieces, fills in /ByteRange where the writer recorded the placeholder
// and the hole (PdfWriter::signatureSlots, DigSig::prepareByteRange), sends the output to a
// temporary file on a second thread while the signature is computed (DigSig::finishSignature),
// writes the signature into its hole, appends the long-term validation data when asked for, checks
// what was written and renames it over the target. For a document that is already signed (or
// with setIncrementalUpdate) the output holds the loaded file followed by one update with the
// new and changed objects (appendUpdate), so the earlier bytes and signatures stay as they
// were. The facade's record of the file (where it was loaded from, whether it is signed, its
// last cross-reference section) changes only once the commit succeeded: a failed save leaves
// the document as it was, and saving again redoes every step.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ex.h"
#include "platform/filereplace.h"
#include "platform/mappedfile.h"

namespace pdflib {

class Certificate;
class DigSig;
class PdfCrypt;
class PdfMem;
class PrivateKey;
class Signature;
class SizeCache;
struct SignatureAppearance;
struct UpdatePlan;
struct UpdateTarget;

// Storage of a file image: a mapping of the file itself (`file`), mapped memory (`mapped`
// bytes) or new[].
struct ImageRelease {
    size_t mapped = 0;
    platform::MappedFile file;
    void operator()(uint8_t* bytes);
};
using ImageBytes = std::unique_ptr<uint8_t[], ImageRelease>;

class Pdf {
public:
    enum ErrorCode : int32_t {
        kNoError = 0,
        kPasswordNeeded = 1,      // a password is needed and none was supplied
        kNoHeader = 2,            // no "%PDF-" header within the first 1024 bytes
        kCannotRead = 4,          // missing, empty or unreadable file
        kAes256 = 5,              // no longer given (AES-256 documents are read); kept for
                                  // its number
        kUnsupportedSecurity = 6, // another security handler than the standard one
        kWrongPassword = 7,       // the password supplied opens the document neither as
                                  // user nor as owner
        kDamaged = 8,             // a PDF file (it has a header) that cannot be read
    };

    Pdf();
    virtual ~Pdf();
    Pdf(const Pdf&) = delete;
    Pdf& operator=(const Pdf&) = delete;

    // Read the whole file and build the document. False on failure (errorCode() and, for
    // a reader failure, lastError() tell why; openSystemError() and securityHandlerName()
    // add the details of kCannotRead and kUnsupportedSecurity).
    bool open(const std::u16string& path);
    // The password (UTF-8) the next open() tries on an encrypted document, as user password
    // and then as owner password; it is wiped once tried. A document opened with a password
    // (openedWithPassword) is always saved as an incremental update that keeps its encryption.
    void setDocumentPassword(std::string password);
    // The errno of the failing read (kCannotRead; EISDIR for a folder, ENODATA for an empty
    // file), else 0.
    int openSystemError() const { return m_openErrno; }
    // The /Filter name of a security handler we do not support (kUnsupportedSecurity).
    const std::string& securityHandlerName() const { return m_securityHandler; }
    // Whether the open document was opened with a password (a non-empty one, or the empty
    // owner password of a document whose user password is not empty): such a document keeps
    // its encryption.
    bool openedWithPassword() const { return m_openedWithPassword; }

    // Raises Ex unless the document's permissions allow the operation: mask5 is tested for 40-bit
    // keys, mask16 for 128-bit keys. Clears the last-error text first.
    void checkPermission(int32_t mask5, int32_t mask16);

    // Add one signature (see the signing hook above). The inputs are owned by the
    // signature object from here on; the certificate and key may be shared with other
    // documents signed by the same run (a batch). False on failure (lastError()).
    bool addSignature(std::unique_ptr<SignatureAppearance> appearance,
                      std::unique_ptr<Signature> signer, std::shared_ptr<Certificate> certificate,
                      std::shared_ptr<PrivateKey> key);

    // Write the document to path: as an incremental update appended to the loaded file
    // when the file is already signed (its signatures stay valid) or incremental updates
    // were asked for, else rewritten whole. An update keeps the file's encryption, its
    // first /ID and the kind of its last cross-reference section. False on failure
    // (lastError()); the file at path is then unchanged. forceRewrite writes the whole
    // document anew even when it is signed (earlier signatures then no longer hold).
    //
    // Before the new file replaces the old one, it is read back and checked (a new
    // signature's byte range, digest and signature, and the original as its unchanged
    // beginning when appended), and a save over the file that was opened refuses when that
    // file changed since it was read ("<path> changed while it was being signed; nothing was
    // written"): the other change is kept.
    bool save(const std::u16string& path, bool forceRewrite = false);
    // Renewal of a signed document just opened from path: appends one update with the
    // validation data of every signature and document timestamp in it (certificates, OCSP
    // responses or CRLs fetched now, a /VRI entry each), then a document timestamp from
    // `servers` (blank-separated addresses) as an update of its own, and writes the result
    // to path. No signature is added and every earlier byte stays. False on failure
    // (lastError()); the file is then unchanged.
    bool renewValidationData(const std::u16string& path, const std::string& servers);
    // Where renewValidationData keeps the size of timestamp responses (not owned; none:
    // measured each time). A signature brings its own (Signature::sizeCache).
    void setSizeCache(SizeCache* sizes) { m_sizeCache = sizes; }
    // Save unsigned documents as incremental updates too (the original bytes stay a prefix
    // of the file, and an encrypted document stays encrypted).
    void setIncrementalUpdate(bool on) { m_incremental = on; }

    // Set (non-empty text) or remove (empty text) one /Info entry; name with or without "/".
    bool setInformationEntry(std::u16string_view name, std::u16string_view text);
    // Refresh /Creator (when empty), /Producer, /Title (when empty: the XMP title, else the
    // target's file name and the banner), /CreationDate (when empty) and /ModDate, then the
    // XMP packet. False when the document has no /Info. Raises for an /Info number that
    // names no object.
    bool updateInformation(const std::u16string& targetPath);
    // Update the catalog's /Metadata packet in place: its dates, producer and instance
    // identifier (and a document identifier when it has none); everything else stays. A
    // packet that does not parse is left as it is. False when there is no metadata stream
    // or nothing changed.
    bool synchroniseXmp();

    // The text of this document's last error (empty: none), its kind (General unless the
    // library raised one of a distinguished kind) and the error code.
    const std::u16string& lastError() const { return m_lastError; }
    ExKind lastErrorKind() const { return m_lastErrorKind; }
    void clearLastError() {
        m_lastError.clear();
        m_lastErrorKind = ExKind::General;
    }
    int32_t errorCode() const { return m_errorCode; }

    PdfMem* document() const { return m_document.get(); }
    const std::u16string& path() const { return m_path; }
    bool hasPendingSignature() const { return m_signature != nullptr; }
    // Whether the file shrank under the mapping it is read through, so that part of what was
    // read is zeros (see platform/mappedfile.h).
    bool imageLostPages() const { return m_image && m_image.get_deleter().file.lostPages(); }

    // Repeatable output for tests: a fixed clock for the dates, a fixed /ID and a fixed XMP
    // document identifier.
    void setClockForTesting(int64_t unixTime) { m_fixedNow = unixTime; }
    void setFileIdentifierForTesting(const std::array<uint8_t, 16>& id) { m_fixedId = id; }
    void setDocumentUuidForTesting(std::string uuid) { m_fixedUuid = std::move(uuid); }
    // Whether the next open() sets objects aside and reads an update's objects on demand (on
    // unless a test compares with the document held whole).
    void setObjectsOnDemandForTesting(bool on) { m_objectsOnDemand = on; }
    // Runs on the written, flushed temporary file (its descriptor, open for reading and
    // writing) just before it is checked: lets a test damage what was written.
    void setWrittenFileHookForTesting(std::function<void(int fd)> hook) {
        m_writtenFileHook = std::move(hook);
    }

private:
    // The steps of save(), in order; each raises Ex or returns false (with the last-error
    // text set) on failure, and none touches the target before commitReplacement.
    struct SaveJob;
    struct SaveUndo;
    // Rewrite or update: for an update, the bytes it continues and its cross-reference target.
    void chooseSaveForm(SaveJob& job, bool forceRewrite);
    // The document into the output (after the original when updating). False: out of memory.
    bool serialise(SaveJob& job);
    // The temporary file beside the target, expecting the target to be the file opened.
    bool beginReplacement(SaveJob& job);
    // The byte range, the output to the file while the signature is computed, the signature
    // into its hole; then the long-term validation data when asked for.
    void signWhileWriting(SaveJob& job);
    void recordSignedLayout(SaveJob& job);
    // What the file has not been given yet.
    void sendNewBytes(SaveJob& job);
    // Flush, check what was written, check the target did not change, rename.
    bool commitReplacement(SaveJob& job);

    // How an update continues the file the document was loaded from (or last saved to), whose
    // last cross-reference section is `target`: the one plan of the signature's update, the
    // validation data's and the renewal's.
    UpdatePlan loadedFilePlan(const UpdateTarget& target) const;

    // The /Info entries updateInformation filled in because they were missing.
    struct InfoChanges {
        bool creator = false;
        bool title = false;
        bool creationDate = false;
    };
    bool updateXmp(const InfoChanges& changes);
    void reset();
    int64_t now() const;
    void setLastError(std::u16string text);
    void setLastErrorFromEx(const std::exception& ex);

    std::unique_ptr<DigSig> m_signature;
    // The file image the document's objects and stream data are read from; kept as long as
    // the document.
    ImageBytes m_image;
    size_t m_imageSize = 0;
    std::unique_ptr<PdfMem> m_document;
    int32_t m_errorCode = kNoError;
    std::u16string m_lastError;
    ExKind m_lastErrorKind = ExKind::General;
    std::u16string m_path;
    std::u16string m_loadPath;
    int32_t m_loadLastObject = 0;
    int64_t m_loadXrefOffset = 0;
    // The file at the load path carries a signature / is encrypted with the document's
    // security handler (an update must then append / encrypt).
    bool m_loadSigned = false;
    bool m_loadEncrypted = false;
    bool m_incremental = false;
    std::string m_password;
    bool m_openedWithPassword = false;
    int m_openErrno = 0;
    std::string m_securityHandler;
    // The load path still holds the bytes of m_image (no save has written it since).
    bool m_loadIsImage = false;
    // The version of the file at the load path that was read (or last written by save).
    std::optional<platform::FileIdentity> m_loadIdentity;
    std::function<void(int fd)> m_writtenFileHook;
    SizeCache* m_sizeCache = nullptr;

    std::optional<int64_t> m_fixedNow;
    std::optional<std::array<uint8_t, 16>> m_fixedId;
    std::optional<std::string> m_fixedUuid;
    bool m_objectsOnDemand = true;
};

} // namespace pdflib
