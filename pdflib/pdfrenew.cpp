// Renewal of the long-term validation material of a signed document: validation data for
// every signature and document timestamp, then a new document timestamp.
#include <span>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/segmentedbuffer.h"
#include "base/trace.h"
#include "pdflib/document/appendupdate.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/updatetarget.h"
#include "pdflib/pdf.h"
#include "pdflib/signing/docmdp.h"
#include "pdflib/signing/doctimestamp.h"
#include "pdflib/signing/dss.h"
#include "pdflib/signing/signaturefields.h"
#include "pdflib/syntax/pdfstring.h"
#include "pdflib/syntax/tok.h"
#include "platform/certstore.h"
#include "platform/filereplace.h"
#include "platform/text.h"

namespace pdflib {

// Appends a new revision to the loaded image that holds validation data for each signature and a
// document timestamp. It writes the whole result to path, replacing any file there, and on success
// makes that file the loaded document. Errors go to setLastError and the method returns false.
bool Pdf::renewValidationData(const std::u16string& path, const std::string& servers) {
    // Works only on a document loaded as an in-memory image, because the update is appended to
    // exactly those bytes.
    if (!m_document || !m_image || !m_loadIsImage) {
        setLastError(u"no PDF file loaded");
        return false;
    }
    PdfMem& doc = *m_document;
    try {
        // A document timestamp is a signature field: the document must allow one.
        checkPermission(256, 256);
        const std::vector<SignedField> fields = signedFields(doc);
        if (fields.empty())
            VK_THROW("the document carries no signature: there is nothing to renew");
        const std::span<const uint8_t> file(m_image.get(), m_imageSize);
        const UpdateTarget target = findUpdateTarget(file, m_loadXrefOffset);
        // The update must chain to the last cross-reference section, so a missing target or a
        // section marked damaged on load stops it.
        if (!target.found || doc.damagedSections.count(target.prevOffset) != 0)
            VK_THROW("the file's cross-reference data is damaged: an update cannot be "
                     "appended without invalidating the earlier signatures");

        // Every signature's data, keyed by its /Contents.
        const platform::CertStore store;
        std::vector<VriEntry> entries;
        // Builds one entry per signature field whose /Contents is a string; other fields are
        // skipped silently, so there may be fewer entries than fields.
        for (const SignedField& field : fields) {
            const Tok* contents = field.signature->get("/Contents");
            if (!contents || contents->type != TokType::String)
                continue;
            const std::string source(contents->text());
            const std::string bytes = pdfStringToBytes(source);
            VriEntry entry{vriKey(source), {}};
            addSignatureValidationData(
                entry.data, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, store);
            entries.push_back(std::move(entry));
        }

        // The output starts as a full copy of the loaded image, so everything written after it is
        // the incremental update.
        SegmentedBuffer output;
        output.setStableRange(m_image.get(), m_imageSize);
        if (!output.writeBytes(m_image.get(), static_cast<int64_t>(m_imageSize)))
            VK_THROW("not enough memory to hold the written document");
        UpdatePlan plan = loadedFilePlan(target);
        // Nothing the reader mended is written: the update holds only the new material.
        for (int n = 1; n < doc.objects->count(); ++n)
            if (PdfObject* object = doc.objects->loadedObject(n))
                object->changed = false;
        // The security store is appended first and the timestamp after it; each append returns the
        // plan that the next one continues from.
        plan = appendDocumentSecurityStore(doc, entries, output, plan);
        plan = appendDocumentTimestamp(doc, servers, output, plan, m_sizeCache).next;

        platform::FileReplacement replacement;
        if (const auto begun = replacement.begin(platform::utf16ToUtf8(path)); !begun.ok) {
            setLastError(platform::utf8ToUtf16(begun.message));
            return false;
        }
        for (const auto& piece : output.pieces(0, static_cast<size_t>(output.size())))
            (void)replacement.append(piece);
        const auto written = replacement.commit();
        if (!written.ok) {
            setLastError(platform::utf8ToUtf16(written.message));
            return false;
        }
        // The loaded state moves to the new file only after the commit. Its last object number and
        // cross-reference offset come from the final plan, so a later update can chain onto it.
        m_path = path;
        m_loadIsImage = false;
        m_loadPath = path;
        m_loadLastObject = plan.highestObjNum;
        m_loadXrefOffset = plan.prevOffset;
        return true;
    } catch (const Ex& ex) {
        setLastErrorFromEx(ex);
        traceText(ex.text());
        return false;
    }
}

} // namespace pdflib
