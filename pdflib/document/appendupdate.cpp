/*
 * Writes one incremental revision after the bytes of an existing file and computes the plan for
 * the revision after it. appendUpdate marks objects made since the plan's revision as changed,
 * sets up the writer from the plan and writes in append mode. It then clears every changed flag
 * and reserves the numbers the writer used; reserveWrittenNumbers is that last step.
 */
#include "pdflib/document/appendupdate.h"

#include "base/ex.h"
#include "base/writebytes.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobject.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/pdfwriter.h"

namespace pdflib {

void reserveWrittenNumbers(PdfMem& document, const PdfWriter& writer) {
    // An empty slot up to the number: the table's count then covers it.
    if (writer.highestObjNum >= document.objects->count())
        document.objects->setObject(writer.highestObjNum, nullptr);
}

UpdatePlan appendUpdate(PdfMem& document, PdfWriter& writer, const UpdatePlan& plan,
                        WriteBytes& output) {
    PdfObjects& objects = *document.objects;
    // Objects numbered above the previous revision's highest are new to the file, and marking them
    // makes the writer include them. Only loaded objects are marked.
    for (int n = plan.highestObjNum + 1; n < objects.count(); ++n)
        if (PdfObject* object = objects.loadedObject(n))
            object->changed = true;
    // The update's first object header must start on a line of its own.
    if (output.lastByte() != '\n' && output.lastByte() != '\r' && !output.writeBytes("\n", 1))
        VK_THROW("not enough memory to hold the written document");
    writer.highestObjNum = plan.highestObjNum;
    writer.prevOffset = plan.prevOffset;
    writer.xrefStream = plan.xrefStream;
    // When the file is not encrypted, no encryptor is passed, even if plan.encryptor is set.
    writer.setUpdateEncryption(plan.fileEncrypted ? plan.encryptor : nullptr, !plan.fileEncrypted);
    if (plan.fixedIdForTesting)
        writer.setFileIdentifierForTesting(*plan.fixedIdForTesting);
    document.appendMode = true;
    if (!writer.write(output, true))
        VK_THROW("not enough memory to hold the written document");
    // Cleared after the write, so the next update does not rewrite objects this one already holds.
    for (int n = 1; n < objects.count(); ++n)
        if (PdfObject* object = objects.loadedObject(n))
            object->changed = false;
    reserveWrittenNumbers(document, writer);
    UpdatePlan next = plan;
    // Example: the plan says 40 and the writer's highest number is 43 while the table counted 42.
    // The reserve makes slot 43, so the next plan starts at 43 or above.
    next.highestObjNum = objects.count() - 1;
    next.prevOffset = document.startxrefOffset;
    return next;
}

} // namespace pdflib
