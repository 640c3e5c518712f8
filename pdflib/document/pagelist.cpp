#include "pdflib/document/pagelist.h"

#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobjects.h"

namespace pdflib {

PageDict* PageList::get(size_t i) const {
    if (i >= m_numbers.size() || !m_table)
        return nullptr;
    PdfObject* object = m_table->getObject(m_numbers[i]);
    if (!object || !object->isPage())
        return nullptr;
    auto* page = static_cast<PageDict*>(object);
    page->objects = m_table.get();
    return page;
}

void PageList::add(const PageDict* page) {
    if (page)
        m_numbers.push_back(page->objNum);
}

} // namespace pdflib
