/*
 * Adds a document timestamp as an incremental update. It sizes the /Contents hole, creates the
 * /DocTimeStamp dictionary and an invisible widget field, and writes the update into output
 * through appendUpdate. patchByteRange then writes the real /ByteRange; that must come before
 * hashing, because the placeholder lies inside the hashed bytes. The SHA-256 of the two ranges
 * around the hole goes to the timestamp servers, and the hex of the token they return is patched
 * into the hole. The result carries the plan for the next update, the token and the /Contents text
 * exactly as written.
 */
#include "pdflib/signing/doctimestamp.h"

#include "base/ex.h"
#include "base/hex.h"
#include "base/segmentedbuffer.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/hasher.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/crypto/timestampprotocol.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"
#include "pdflib/signing/digsig.h"
#include "pdflib/signing/sigannot.h"
#include "pdflib/syntax/tok.h"

namespace pdflib {

namespace {

// Room around the token's measured size: a reply may carry a longer serial or time.
constexpr int kTokenMargin = 200;

} // namespace

DocumentTimestamp appendDocumentTimestamp(PdfMem& document, const std::string& servers,
                                          SegmentedBuffer& output, const UpdatePlan& plan,
                                          SizeCache* sizes, long timeoutMs) {
    // An empty or all-blank server list is refused before the document is changed.
    if (servers.find_first_not_of(' ') == std::string::npos)
        VK_THROW("a document timestamp needs a timestamp server: give /timestamp-url");
    PdfObjects& objects = *document.objects;
    // Worked example: a cached size of 6000 gives 6200 reserved bytes.
    const int reserved = estimateTimestampSize(servers, sizes) + kTokenMargin;

    PdfObject* sigObject = objects.newObject();
    const int sigNum = sigObject->objNum;
    // The document's signature dictionary from now on: an encrypted update leaves its
    // /Contents in clear.
    document.sigObjNum = sigNum;
    objects.setValueOn(sigNum, "/Type", Tok::makeName("/DocTimeStamp"));
    objects.setValueOn(sigNum, "/Filter", Tok::makeName("/Adobe.PPKLite"));
    objects.setValueOn(sigNum, "/SubFilter", Tok::makeName("/ETSI.RFC3161"));
    // A fixed-width placeholder, so that the later patch fits in place without moving any byte of
    // the file.
    objects.setValueOn(sigNum, "/ByteRange", Tok::makeKeyword(kByteRangePlaceholder));
    // Two hex characters per byte plus the brackets: 6200 reserved bytes give a hole of 12402
    // characters, all zeros inside.
    std::string hole(static_cast<size_t>(reserved) * 2 + 2, '0');
    hole.front() = '<';
    hole.back() = '>';
    objects.setValueOn(sigNum, "/Contents", Tok::makeStringSource(hole));

    // An invisible field on the first page, at the root of the form's fields.
    SignatureAppearance invisible;
    invisible.page = 1;
    // The widget's object number is added straight to the form's /Fields, which puts the field at
    // the root of the form.
    const int widget = SigAnnot::create(document, sigNum, 0, invisible, nullptr).objNum;
    const int form = findOrCreateForm(document);
    objects.appendRefToArray(form, "/Fields", widget);
    objects.setValueOn(form, "/SigFlags", Tok::makeInt(3));

    PdfWriter writer(document);
    DocumentTimestamp result;
    result.next = appendUpdate(document, writer, plan, output);
    // The slots and the hole only exist if this update actually wrote the dictionary.
    if (writer.getObjectOffset(sigNum) <= 0)
        VK_THROW("the document timestamp's dictionary was not written");
    const ByteRangeHole range = patchByteRange(output, writer.signatureSlots(), reserved);

    Hasher hasher(DigestAlgorithm::Sha256);
    // The two hashed ranges are [0, start) and [end, size): with a hole at 50000..62402 in a
    // 100000-byte buffer, that is 50000 bytes and then 37598 bytes.
    const auto end = static_cast<size_t>(output.size());
    for (const auto& piece : output.pieces(0, static_cast<size_t>(range.start)))
        hasher.hashData(piece);
    const auto after = static_cast<size_t>(range.end);
    for (const auto& piece : output.pieces(after, end - after))
        hasher.hashData(piece);
    hasher.finish();
    TimestampClient client(hasher.bytes());
    client.setTimeoutMs(timeoutMs);
    client.fetch(servers);
    // The response length is recorded before the fit check, so the next run sizes its hole from it
    // even if this run fails.
    if (sizes)
        sizes->recordTimestampSize(servers, static_cast<int>(client.responseLength()));
    const auto token = client.token();
    const std::string hex = "<" + hexEncode(token) + ">";
    // The token's hex text, brackets included, must fit in the hole's width.
    if (hex.size() > static_cast<size_t>(range.end - range.start)) {
        // Deleting the cache makes the next run measure again rather than reuse a size too small.
        if (sizes)
            sizes->deleteStored();
        VK_THROW("Ooops! - document timestamp too large for estimated size. Please exit "
                 "Vellumkeep and run it again.");
    }
    // The closing ">" of the hole stays where it is; zeros pad the token.
    output.patch(static_cast<size_t>(range.start), hex.data(), hex.size() - 1);
    result.token.assign(token.begin(), token.end());
    // The hole is read back whole, zero padding included, so contents matches the file byte for
    // byte.
    result.contents =
        output.read(static_cast<size_t>(range.start), static_cast<size_t>(range.end - range.start));
    return result;
}

} // namespace pdflib
