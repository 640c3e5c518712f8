// Opens arbitrary bytes as a document and touches what a signing run reads: pages with
// their boxes and rotation, the info dictionary, the signature check, decoded streams; then
// rewrites it and reads every object of the rewritten table back (objects set aside after
// loading are read again through the new numbers).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        int status = 0;
        pdflib::PdfMem doc(data, static_cast<int64_t>(size), &status);
        for (pdflib::PageDict* page : doc.pages) {
            try {
                page->readRotation();
            } catch (const pdflib::Ex&) {
            }
        }
        try {
            doc.getInfoDict(false);
            doc.getMetadataObject();
            doc.hasSignedSignatureField();
        } catch (const pdflib::Ex&) {
        }
        int decoded = 0;
        for (int n = 1; n < doc.objects->count() && decoded < 8; ++n) {
            pdflib::PdfObject* o = doc.objects->getObject(n);
            if (!o || !o->isStream())
                continue;
            ++decoded;
            try {
                doc.getDecodedStream(n);
                doc.releaseDecodedStream(n);
            } catch (const pdflib::Ex&) {
            }
        }
        try {
            pdflib::PdfWriter writer(doc);
            pdflib::MemBuffer out;
            writer.write(out, false);
            for (int n = 1; n < doc.objects->count(); ++n)
                doc.objects->getObject(n);
        } catch (const pdflib::Ex&) {
        }
    } catch (const pdflib::Ex&) {
    }
    return 0;
}
