// Annotation: an annotation object of a document (its number, object and dictionary, and
// its /Popup), and the page operation that links an annotation into a page's /Annots.
#pragma once

#include <string_view>

namespace pdflib {

class PdfMem;
class PdfObject;
class PdfObjects;
class Tok;

class Annotation {
public:
    // Looks the annotation up by number (0: none yet). A /Popup that leads nowhere raises.
    Annotation(PdfMem& document, int objNum);
    virtual ~Annotation() = default;
    Annotation(const Annotation&) = delete;
    Annotation& operator=(const Annotation&) = delete;

    // Makes `key` of the annotation's dictionary an array of three numbers. Existing numbers
    // are replaced only when they differ by more than their written precision; elements
    // beyond three are removed. Any change marks the object changed.
    virtual void setNumberTriple(const double values[3], std::string_view key);

    int objNum() const { return m_objNum; }

protected:
    int m_objNum = 0;
    PdfMem* m_document = nullptr;
    PdfObject* m_object = nullptr;
    Tok* m_dict = nullptr;
    int m_popupObjNum = 0;
    Tok* m_popupDict = nullptr;
};

// Appends a reference to annotation `annotNum` to page `pageNum`'s /Annots. An indirect
// /Annots array is copied into a direct one on the page (the shared array stays as it was).
void addPageAnnotation(PdfObjects& objects, int pageNum, int annotNum);

} // namespace pdflib
