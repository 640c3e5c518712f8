// PageDict: an indirect object that is a page (a dictionary with /Type /Page).
#pragma once

#include "pdflib/pdfobject.h"

namespace pdflib {

class PageDict : public PdfObject {
public:
    PageDict(int objNum, TokPtr value) : PdfObject(objNum, std::move(value), ObjectKind::Page) {}
    ~PageDict() override = default;
};

} // namespace pdflib
