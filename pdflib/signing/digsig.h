// DigSig: the signature field of a document. create() adds the signature dictionary (with a
// fixed-width /ByteRange placeholder and a zero-filled /Contents hole sized from the size
// cache), the widget annotation, the form entries and, for a certifying signature, the
// DocMDP entries. After the writer has serialised the document, prepareByteRange takes the
// hole and the placeholder where the writer recorded them and writes the real byte ranges
// into the placeholder; finishSignature has the signer
// compute the detached signature over the two ranges and copies its hex text into the hole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The four inputs of create() are complete here, so callers can hand them over and drop them.
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"

namespace pdflib {

class MemBuffer;
struct FormField;
class SegmentedBuffer;
class SizeCache;
class PdfMem;
struct SignatureSlots;

// The /ByteRange placeholder: a bracket, 33 blanks and a bracket.
inline constexpr char kByteRangePlaceholder[] = "[                                 ]";

class DigSig {
public:
    ~DigSig();
    DigSig(const DigSig&) = delete;
    DigSig& operator=(const DigSig&) = delete;

    // Builds the signature field in `document`. Takes ownership of the four inputs (the
    // certificate and key may be shared with other documents). Raises Ex on failure.
    static std::unique_ptr<DigSig> create(PdfMem& document,
                                          std::unique_ptr<SignatureAppearance> appearance,
                                          std::unique_ptr<Signature> signer,
                                          std::shared_ptr<Certificate> certificate,
                                          std::shared_ptr<PrivateKey> key);

    // Signing the serialised document in `buffer`, whose signature dictionary's entries the
    // writer wrote at `slots`, in two steps so that the caller can write the document out in
    // between: prepareByteRange fills in /ByteRange and fixes the signed bytes (everything but the
    // /Contents hole, which holds its placeholder until then); finishSignature computes the
    // signature and writes it into the hole (contentsStart()..contentsEnd()). Both raise Ex
    // on failure; the buffer's length never changes.
    void prepareByteRange(SegmentedBuffer& buffer, const SignatureSlots& slots);
    void finishSignature(SegmentedBuffer& buffer);
    // After prepareByteRange: the hole, from its "<" to one past its ">".
    int64_t holeStart() const { return m_holeStart; }
    int64_t holeEnd() const { return m_holeEnd; }
    // After prepareByteRange: the "[" of the /ByteRange array.
    int64_t byteRangeStart() const { return m_byteRangeAt; }

    bool isSigned() const { return m_signed; }
    // Forgets the signing of a save that failed: the next save signs anew.
    void discardSigning();
    // After finishSignature refused a signature larger than the hole: its size in bytes
    // (else 0).
    int measuredSize() const { return m_measuredSize; }
    // Gives the signature dictionary a /Contents hole for `size` signature bytes (a save
    // that failed for a hole too small signs again in it).
    void resizeHole(int size);
    int widget() const { return m_widget; }
    // D: the number of signature bytes the /Contents hole can hold.
    int reservedSize() const { return m_reservedSize; }
    Signature& signer() { return *m_signer; }
    const Certificate* certificate() const { return m_certificate.get(); }
    // Where the signed /Contents string ("<" to ">") lies in the buffer finishSignature patched.
    int64_t contentsStart() const { return m_contentsStart; }
    int64_t contentsEnd() const { return m_contentsEnd; }

private:
    DigSig() = default;
    void build();
    void addCertificationEntries(int sigObjNum);
    // The signature into an unsigned field of the document: /V on the field, our appearance
    // in each of its widgets, the field's lock as a FieldMDP reference.
    void fillExistingField(const FormField& field, int sigObjNum);

    std::unique_ptr<Signature> m_signer;
    std::shared_ptr<Certificate> m_certificate;
    std::shared_ptr<PrivateKey> m_key;
    std::unique_ptr<SignatureAppearance> m_appearance;
    bool m_signed = false;
    int m_widget = 0;
    PdfMem* m_document = nullptr;
    int m_reservedSize = 0;
    int m_measuredSize = 0;
    int64_t m_contentsStart = 0;
    int64_t m_contentsEnd = 0;
    // Between prepareByteRange and finishSignature: the hole's first and one-past-last byte.
    int64_t m_holeStart = 0;
    int64_t m_holeEnd = 0;
    int64_t m_byteRangeAt = 0;
};

// The /Contents hole of a signature dictionary, from its "<" to one past its ">".
struct ByteRangeHole {
    int64_t start = 0;
    int64_t end = 0;
    int64_t byteRangeAt = 0; // the "[" of the /ByteRange array
};
// In the serialised document in `buffer`, whose signature dictionary (with a hole of
// reservedSize bytes) the writer wrote at `slots`: writes the byte ranges around the hole, to
// the end of the buffer, into the /ByteRange placeholder. Raises Ex when the slots do not
// hold a hex string hole and the placeholder, or the document is too large; the buffer's
// length never changes.
ByteRangeHole patchByteRange(SegmentedBuffer& buffer, const SignatureSlots& slots,
                             int reservedSize);

// The document's interactive form object: the catalog's /AcroForm when it refers to a
// dictionary, else a new object (taking every entry of a form written directly in the
// catalog, whose /Fields hold the earlier signatures) that the catalog then refers to.
int findOrCreateForm(PdfMem& document);

// The size a signature by these settings takes: the size in signer.sizeCache for the
// certificate and revocation setting, else measured by a trial signature (and cached).
int estimateSignatureSize(const Signature& signer);
// The room a timestamp response from these servers takes: the size in `cache`, else 10000
// after a request for a dummy digest whose response size is cached for the next run.
int estimateTimestampSize(const std::string& serverList, SizeCache* cache);

} // namespace pdflib
