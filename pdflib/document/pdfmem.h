// PdfMem: the in-memory document. Opening a file image builds the cross-reference index
// (classic tables, cross-reference streams, /Prev chains, hybrids, linearized files, backward
// scans), loads every object (repairing wrong offsets and stream lengths, unpacking object
// streams), and collects the pages.
//
// File image lifetime: the image is held by the caller and must outlive the document.
// Loaded values own their text, but stream data of objects read from the file are views
// into the image (StreamDict::data.ownsData() is false) until the caller releases the image;
// call ownAllStreamData() first if the image must go away before the document.
//
// Objects: `objects` is the table (slot n holds object n, slot 0 unused). Iterate with
// `for (int n = 1; n < objects->count(); ++n) if (PdfObject* o = objects->getObject(n)) ...`.
// Pages: `pages`, in document order (not owning; the table owns them).
//
// The stages of reading each have a file pair that says what they take and give:
// pdfmemxref (header and cross-reference chain), pdfmemrepair (repair by scanning),
// pdfmemload (loading objects), pdfmemobjstm (object streams), pdfmemsource (the on-demand
// source and the decoded-stream cache), pdfmemcrypt (decryption); pdfmem.cpp puts them in
// order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/membuffer.h"
#include "base/vector.h"
#include "pdflib/document/pagelist.h"
#include "pdflib/document/streamspans.h"
#include "pdflib/document/xreftable.h"

namespace pdflib {

class CRWCriticalSection;
class InStream;
class OpCodes;
class ObjHeaderIndex;
class PageDict;
class PdfCrypt;
class PdfObject;
class PdfObjects;
class StreamDict;
class Tok;
class TokParser;

class PdfMem {
public:
    // The message of an open refused because the trailer's /Encrypt dictionary is damaged.
    static constexpr const char* kDamagedEncryptionMessage =
        "the document's encryption dictionary is damaged";
    // The start of the message of an open refused because the document is encrypted with a
    // security handler other than the standard one; the handler's name follows.
    static constexpr const char* kOtherHandlerMessage =
        "the document is encrypted with a security handler other than the standard one: ";

    // One cross-reference section that was read (for diagnostics).
    struct XrefSection {
        enum class Kind { Table, Stream };
        int64_t offset = 0;
        Kind kind = Kind::Table;
        int entries = 0; // entries listed by the section
    };

    // Opens a document from a file image held by the caller (see the lifetime note above).
    // `status` (optional) receives 2 when no cross-reference data, no object and no
    // "%PDF-" header could be found, 0 otherwise. Raises Ex when the document has no usable
    // catalog or page tree.
    // `password` (UTF-8) opens an encrypted document as its user or owner password; without
    // one the empty password is tried as both.
    // `objectsOnDemand` (on by default) sets plain objects and pages aside after loading (see
    // setAsideLoaded below).
    // With `deferLoad`, a document whose cross-reference data needs no repair and that is not
    // encrypted reads only what is asked for (the catalog and the page tree at opening);
    // completeLoad reads the rest. Other documents are read whole as without it.
    PdfMem(const uint8_t* image, int64_t length, int* status = nullptr, std::string password = {},
           bool objectsOnDemand = true, bool deferLoad = false);
    explicit PdfMem(std::span<const uint8_t> image, int* status = nullptr,
                    bool objectsOnDemand = true)
        : PdfMem(image.data(), static_cast<int64_t>(image.size()), status, {}, objectsOnDemand) {}
    // The same, but the document keeps the image (stream data stay views into it).
    explicit PdfMem(std::vector<uint8_t>&& image, int* status = nullptr);
    virtual ~PdfMem();
    PdfMem(const PdfMem&) = delete;
    PdfMem& operator=(const PdfMem&) = delete;

    // The loaded object n, loading it on first use; nullptr for free or unset entries.
    // Raises "invalid object number" for numbers outside the index.
    PdfObject* getObject(int n);
    // Decoded data of stream object n, cached per object number (each call counts one use;
    // releaseDecodedStream drops one use and frees the buffer at zero).
    const MemBuffer& getDecodedStream(int n);
    void releaseDecodedStream(int n);
    // The /Info dictionary object; when absent and `create` is set, a new object becomes it.
    PdfObject* getInfoDict(bool create);
    // The catalog's /Metadata object, or nullptr.
    PdfObject* getMetadataObject();
    // After a full rewrite: the table replaces the current one (objects keep their slots),
    // the index is cleared, the page list is rebuilt, and append mode is set. `pagesAside`
    // lists the pages the table holds set aside (the rewrite knows them): the page list
    // takes them without reading them.
    void adoptObjects(std::unique_ptr<PdfObjects> table, std::vector<int32_t> pagesAside = {});
    // True when some /Sig field of the catalog's /AcroForm (fields under /Kids included) has
    // a /V whose /ByteRange holds a positive number, or a signature of the catalog's /Perms
    // (certification, usage rights) has one.
    bool hasSignedSignatureField();
    // The generation of object n as the loaded file has it ("n g obj" at its offset); 0 for
    // objects in object streams, new objects and headers that cannot be read.
    int generationOf(int n) const;
    // Referrers, catalog, page list and inherited page attributes (after loading/adopting).
    void finishLoad();
    // Whether the document was opened reading only what is asked for (see the constructor).
    bool isDeferred() const { return m_deferred; }
    // Read every object of a document opened on demand not read yet, as an open without
    // deferLoad would (the catalog, the page list and what was changed meanwhile stay);
    // nothing for other documents. A rewrite needs it.
    void completeLoad();
    // Make every stream's data independent of the file image (objects set aside are read
    // back first: afterwards nothing is read from the image again).
    void ownAllStreamData();

    // Objects on demand. After loading, unchanged plain objects and pages are set aside
    // (PdfObjects::evict) and read again from the image when asked for, so that a document of
    // many small objects or pages is not held as value trees all at once. So are streams read
    // as the file has them (a direct /Length that the data fills, no repair), object and
    // cross-reference streams excepted; their spans in the image are kept (streamspans.h). A page
    // stays in memory when it inherits attributes from its ancestors (its value then differs
    // from the file's) or its /Parent is not the tree node it was found under. On unless the
    // constructor was told otherwise; documents that were encrypted keep every object.
    // The loaded file's object n (the file's numbering, also after a rewrite renumbered the
    // document), read afresh and not kept; nullptr when it cannot be read.
    std::unique_ptr<PdfObject> readFileObject(int n);
    // After a rewrite numbered `table`: its set-aside objects are read from the file through
    // the number maps (old to new, new to old).
    void setRenumbering(PdfObjects& table, std::vector<int32_t> oldToNew,
                        std::vector<int32_t> newToOld);
    // While the writer writes `table` after setRenumbering: appends the value of its
    // set-aside object n as it would be written once read back (references renumbered),
    // straight from the loaded file's bytes; false when the bytes hold more than the plain
    // forms (pdflib/syntax/plaincopy.h) and the object must be read back instead.
    bool copySetAsideValue(const PdfObjects& table, int n, std::string& out);
    // The same for a set-aside stream: its dictionary as it would be written once read back
    // goes to `dict` (emptied first), and `data` is its data in the file image. False when
    // the stream must be read back instead.
    bool copySetAsideStream(const PdfObjects& table, int n, std::string& dict,
                            std::span<const uint8_t>& data);
    // Read back every object of the table that was set aside.
    void loadSetAside();
    // Whether the table is a rewrite's whose set-aside objects are read from the loaded file.
    bool readsThroughRenumbering() const { return m_fileTable != nullptr; }

    // The trailer's /Encrypt when it is a direct dictionary (an indirect one is
    // encryptObjNum), else null.
    const Tok* encryptDictionary() const { return m_encryptDict.get(); }

    // The file image the document was opened from (after any re-basing at "%PDF-").
    std::span<const uint8_t> image() const { return {m_image, static_cast<size_t>(m_length)}; }
    // Offset of the image within the caller's buffer (non-zero when the header was not at 0).
    int64_t imageBase() const { return m_imageBase; }

    // The cross-reference index and the sections it was built from.
    XrefTable xref;
    std::vector<XrefSection> sections;
    // Set when the index had to be rebuilt from a scan of the object headers.
    bool reconstructed = false;
    // Objects whose bytes in the file are damaged but were mended at load (a broken object
    // header, a dictionary cut short, a member of an object stream that does not inflate):
    // other readers may not read them, so an update writes them again.
    std::set<int> mendedObjects;
    // Cross-reference sections (by offset) whose data is damaged (rows of no known type): an
    // update must not chain to them.
    std::set<int64_t> damagedSections;

    std::u16string fileName;
    bool createdByUs = false;
    int rootObjNum = 0;
    int pagesObjNum = 0;
    int outlinesObjNum = 0;
    int infoObjNum = 0;
    int encryptObjNum = 0;
    int sigObjNum = 0;
    // /ID strings of the first trailer that has them (decoded bytes).
    std::vector<uint8_t> fileId1;
    std::vector<uint8_t> fileId2;
    bool hasFileId = false;
    bool appendMode = false;
    bool compactOnWrite = false;
    int64_t startxrefOffset = 0;
    double pdfVersion = 1.3;
    // Set when the security handler could not be opened with the password given (the
    // empty one when none was given); no objects are loaded then.
    bool needsPassword = false;
    // Why the password given has no form the document's handler can check (characters a
    // revision cannot hold, text SASLprep refuses); empty otherwise.
    std::string passwordProblem;

    std::unique_ptr<PdfObjects> objects;
    // The pages in document order, by object number (a page set aside is read back when it
    // is asked for).
    PageList pages{objects};
    // The /Pages nodes the page list was collected from. A page whose /Parent names one of
    // them may be set aside: a rewrite, which hangs every page under one new root, maps
    // these numbers to that root.
    std::vector<int32_t> pageTreeNodes;
    // The security handler, or none. Shared so that this header needs no definition of it.
    std::shared_ptr<PdfCrypt> decryptor;
    // The /Crypt stage of one of this document's streams (StreamDict::decodeFilters): the
    // named crypt filter of the security handler decrypts `input` into `output` ("Identity",
    // and metadata the handler leaves in clear, are copied). `cryptFilterName` is the /Name
    // of the stage's parameters, empty when none is given. False without a security handler.
    bool decryptCryptStage(const StreamDict& stream, std::string_view cryptFilterName,
                           std::span<const uint8_t> input, std::vector<uint8_t>& output);
    std::unique_ptr<CRWCriticalSection> lock;

    // The document's parser (object syntax keyword handler, this document's table).
    TokParser& parser() { return *m_parser; }

    // Number of objects the initial load skipped because they failed to load.
    int skippedObjects = 0;

private:
    friend class PdfMemTestAccess;

    // Opening: the order of the stages and the fallbacks between them (pdfmem.cpp).
    void open(int* status);
    void resetInput();
    // Opening with deferLoad: false (and nothing kept) when the document must be read whole.
    bool openDeferred();
    // Every object, then the catalog and pages, with the fallbacks of a damaged page tree.
    void loadAndFinish();

    // Header and cross-reference chain (pdfmemxref.h).
    void loadAllXrefTables();
    void loadXref(int64_t offset, int depth = 0);
    struct SectionResult;
    SectionResult readXrefSection(int64_t offset, int depth);
    SectionResult readClassicSection(int64_t offset);
    SectionResult readXrefStream(int64_t offset, XrefTable& target);
    void loadHybridStream(int64_t offset, const std::vector<int>& freed, int depth);
    void takeTrailerValues(const Tok* dict);
    void findStartxref();
    int64_t scanBackForXref(int64_t offset);
    int64_t linearizedFirstPageOffset(bool& updated);
    void readVersion();

    // Repair by scanning (pdfmemrepair.h).
    void reconstructIndex();
    const ObjHeaderIndex& headerIndex();
    void recoverPagesByScanning();
    void addStandInPages();

    // Loading objects (pdfmemload.h).
    void loadAll();
    PdfObject* loadObject(int n);
    PdfObject* parseObjectAt(int n, int64_t start, bool damaged);
    int matchObjectHeader(int64_t start, int n) const;
    int64_t streamLength(int n, Tok* dict, int64_t dataStart, bool damaged, bool& repaired);

    // Object streams (pdfmemobjstm.h).
    PdfObject* loadCompressed(int n);
    PdfObject* loadCompressedOrScan(int n);
    // (object number, index) of every object listed in object stream `streamNum`.
    std::vector<std::pair<int, int>> objectStreamMembers(int streamNum);
    bool decodeObjectStream(StreamDict& stream, MemBuffer& out, bool& cut);

    // Decryption (pdfmemcrypt.h).
    bool openSecurityHandler();
    bool tryPassword(PdfCrypt& crypt);
    void setCryptObject(int n);
    void decryptStreamData(StreamDict& stream);
    void attachStringDecryptor(bool on);

    // Page tree.
    void collectPages(int start, std::vector<uint8_t>& visited);
    // The page list of a document read on demand, collected when something needs it whole;
    // a tree the walk fails on gives the pages found by scanning the objects (raises "could
    // not load pages tree" when there are none).
    void collectPagesLater();
    // A page the descent found: its inherited attributes and boxes, as the walk gives them.
    void prepareFoundPage(PageDict& page);
    // Set a page whose /Parent is a node of the tree aside when the file's copy of it is
    // what it is now (objects on demand, see setAsideLoaded).
    void setPageAside(PageDict& page);
    PdfObject* promoteToPage(int n);

    const uint8_t* m_image = nullptr;
    int64_t m_length = 0;
    int64_t m_imageBase = 0;
    std::unique_ptr<InStream> m_mainInput;
    std::unique_ptr<TokParser> m_parser;
    std::unique_ptr<ObjHeaderIndex> m_headerIndex;
    std::vector<uint8_t> m_ownedImage;
    std::set<int64_t> m_loadedSectionOffsets;
    std::set<int> m_salvagedObjectStreams; // traced once each
    int m_loadDepth = 0;
    // A direct /Encrypt dictionary of the trailer (an indirect one is encryptObjNum).
    std::unique_ptr<Tok> m_encryptDict;
    // The password to open an encrypted document with (wiped once it was tried).
    std::string m_password;
    struct Decoded {
        MemBuffer data;
        int uses = 0;
    };
    std::map<int, Decoded> m_decodedStreams;
    std::vector<uint8_t> m_loading; // objects being loaded (cuts /Length reference cycles)

    // Objects on demand (pdfmemsource.h).
    bool m_objectsOnDemand = true;
    class FileSource;
    class RenumberedSource;
    struct ObjStmData;
    std::shared_ptr<ObjStmData> decodedObjectStream(int streamNum);
    void setAsideLoaded();
    // Set a stream just loaded aside when the image gives it back as it is (see above).
    void setStreamAside(StreamDict& stream);
    std::unique_ptr<FileSource> m_fileSource;
    std::unique_ptr<RenumberedSource> m_renumbered;
    // After a rewrite of a document with objects set aside: the loaded file's table (what the
    // rewrite left in it, the object streams among them) and index, to read them from.
    std::unique_ptr<PdfObjects> m_fileTable;
    XrefTable m_fileXref;
    // Loading one member of an object stream, not all of them.
    bool m_singleMember = false;
    // The initial load: what it reads is set aside after each object.
    bool m_surveying = false;
    std::vector<int> m_justLoaded;
    std::vector<std::shared_ptr<ObjStmData>> m_objStmCache;
    // Where the data of the streams set aside lies (by the loaded file's numbers).
    StreamSpans m_streamSpans;
    // Set for the last attempt of opening: a page tree without pages is replaced by a scan.
    bool m_recoverPages = false;
    // Pages may be set aside once their inherited attributes are resolved (the document is
    // read on demand).
    bool m_pagesAside = false;
    // Opening reads only what is asked for (deferLoad), and did (until completeLoad).
    bool m_deferLoad = false;
    bool m_deferred = false;
    // Opening on demand succeeded (a page list collected later cannot fall back to the
    // whole load any more).
    bool m_opened = false;
    // While a rewrite's table is adopted: its pages that are set aside, sorted.
    std::vector<int32_t> m_knownPagesAside;
};

} // namespace pdflib
