/*
 * Writes a three-number array into a dictionary entry. Numbers that already match within their
 * written precision are left untouched, so writing equal values again does not mark an object
 * changed.
 */
#include "pdflib/document/arrayutil.h"

#include <cmath>

#include "base/ex.h"
#include "pdflib/document/pdfobjects.h"

namespace pdflib {

double writtenPrecision(std::string_view text) {
    const size_t point = text.find('.');
    // No text gives the finest tolerance, 0.00001. Text without a decimal point, such as "3",
    // gives 0.9.
    if (text.empty() || point == std::string_view::npos)
        return text.empty() ? 0.00001 : 0.9;
    size_t digits = 0;
    for (size_t i = point + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        ++digits;
    // Example: "1.25" has two digits, giving 0.9 / 100 = 0.009. "0.1234567" has seven digits,
    // giving 0.00000009, which is raised to 0.00001.
    const double precision = 0.9 / std::pow(10.0, static_cast<double>(digits));
    return precision < 0.00001 ? 0.00001 : precision;
}

bool setNumberTriple(PdfObjects& objects, int objNum, const double values[3],
                     std::string_view key) {
    PdfObject* object = objects.getObject(objNum);
    if (!object || !object->value)
        VK_THROW("invalid ob num");
    Tok* dict = object->value.get();
    Tok* array = dict->get(key);
    PdfObject* owner = object;
    // An indirect array is edited inside its own object, so owner is the object that gets marked.
    // If the reference leads to nothing or to a non-array, the check below writes a new direct
    // array on objNum instead.
    if (array && array->type == TokType::Reference) {
        owner = objects.getObject(array->intValue);
        array = owner ? owner->value.get() : nullptr;
    }
    if (!array || array->type != TokType::Array) {
        auto fresh = Tok::makeArray(objNum);
        for (int i = 0; i < 3; ++i)
            fresh->addItem(Tok::makeReal(values[i], objNum));
        objects.setValueOn(objNum, key, std::move(fresh));
        return true;
    }
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        Tok* item = array->getItem(i);
        if (!item) {
            array->addItem(Tok::makeReal(values[i], owner->objNum));
            changed = true;
            continue;
        }
        const double precision = item->hasText() ? writtenPrecision(item->text()) : 0.00001;
        // A non-number item is always replaced. With a stored 1.25 and a new 1.254, the difference
        // 0.004 is within 0.009, so the item is kept.
        if (item->type != TokType::Number || std::fabs(item->getReal() - values[i]) > precision) {
            array->replaceItem(i, Tok::makeReal(values[i], owner->objNum));
            changed = true;
        }
    }
    // Surplus items are removed from the end, so a stored array of five becomes the first three.
    while (array->itemCount() > 3) {
        array->removeItem(array->itemCount() - 1);
        changed = true;
    }
    if (changed)
        owner->changed = true;
    return changed;
}

} // namespace pdflib
