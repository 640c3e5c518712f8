/*
 * Binds an annotation's object number to its dictionary and to its /Popup's dictionary, and links
 * an annotation into a page's /Annots. The constructor resolves these pointers once through the
 * document's object table. setNumberTriple writes back through that table by object number rather
 * than through the cached dictionary pointer. addPageAnnotation turns an indirect /Annots into a
 * direct array on the page before appending to it.
 */
#include "pdflib/document/annotation.h"

#include "base/ex.h"
#include "pdflib/document/arrayutil.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"

namespace pdflib {

Annotation::Annotation(PdfMem& document, int objNum) : m_objNum(objNum), m_document(&document) {
    // A non-positive number, or a document without an object table, leaves every pointer null and
    // the popup number 0.
    if (objNum <= 0 || !document.objects)
        return;
    m_object = document.objects->getObject(objNum);
    if (!m_object || !m_object->value || m_object->value->type != TokType::Dictionary)
        return;
    m_dict = m_object->value.get();
    // getRefTarget gives 0 when there is no /Popup. A nonzero number whose object is missing or
    // has no value raises, so a constructed Annotation with a popup number also has its popup
    // dictionary.
    m_popupObjNum = document.objects->getRefTarget(objNum, "/Popup");
    if (m_popupObjNum != 0) {
        PdfObject* popup = document.objects->getObject(m_popupObjNum);
        if (!popup || !popup->value)
            VK_THROW("invalid obId");
        m_popupDict = popup->value.get();
    }
}

void Annotation::setNumberTriple(const double values[3], std::string_view key) {
    if (!m_document || !m_document->objects)
        VK_THROW("invalid ob num");
    pdflib::setNumberTriple(*m_document->objects, m_objNum, values, key);
}

void addPageAnnotation(PdfObjects& objects, int pageNum, int annotNum) {
    PdfObject* page = objects.getObject(pageNum);
    if (!page || !page->value || page->value->type != TokType::Dictionary)
        VK_THROW("invalid obnum");
    Tok* dict = page->value.get();
    Tok* annots = objects.entry(dict, "/Annots");
    if (!annots) {
        auto array = Tok::makeArray(pageNum);
        array->addItem(Tok::makeRef(annotNum, pageNum));
        objects.setValueOn(pageNum, "/Annots", std::move(array));
        return;
    }
    // An indirect /Annots is replaced by a new direct array on the page. If the target is an
    // array, its items are cloned into it; otherwise the reference itself becomes the only item.
    // The entry is then re-read, because the earlier pointer refers to the replaced value.
    if (annots->type == TokType::Reference) {
        const Tok* shared = objects.getValue(annots->intValue);
        auto array = Tok::makeArray(pageNum);
        if (shared && shared->type == TokType::Array) {
            // A copy on the page; the shared array object stays as it was.
            for (int i = 0; i < shared->itemCount(); ++i)
                array->addItem(shared->getItem(i)->clone());
        } else {
            array->addItem(Tok::makeRef(annots->intValue, pageNum));
        }
        objects.setValueOn(pageNum, "/Annots", std::move(array));
        annots = dict->get("/Annots");
    }
    if (!annots || annots->type != TokType::Array)
        VK_THROW("expecting array");
    objects.appendRefToArray(pageNum, "/Annots", annotNum);
}

} // namespace pdflib
