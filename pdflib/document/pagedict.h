// PageDict: an indirect object that is a page (a dictionary with /Type /Page), with the
// page's size, origin and rotation as read from its (possibly inherited) boxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdflib/document/pdfobject.h"

namespace pdflib {

class PdfObjects;

class PageDict : public PdfObject {
public:
    PageDict(int objNum, TokPtr value) : PageDict(nullptr, objNum, std::move(value)) {}
    // `objects` is the document's table (not owned), used to resolve references.
    PageDict(PdfObjects* objects, int objNum, TokPtr value);
    ~PageDict() override = default;

    // Copy the inheritable entries of the page's ancestors into the page dictionary, nearer
    // ancestors first; entries the page has already are kept (a null one counts as absent and
    // is replaced). Call with nullptr to start at the page itself. Walks /Parent with a
    // visited set, so a looping chain ends; a /Parent that names no object ends it too.
    void addInheritedPageAttributes(Tok* parent = nullptr);
    // width, height, x, y, left, bottom from /MediaBox, then /CropBox when present.
    void readBoxes();
    // rotate from /Rotate (0 when absent or not a number).
    void readRotation();
    // The page dictionary as the file holds it: a copy without the entries that
    // addInheritedPageAttributes copied in (/Annots stays: signing adds to it), or null when
    // nothing was copied in. An update writes this, so that the page changes by no more than
    // what was added to it.
    TokPtr ownEntries() const;
    // Make XObject `xobjNum` available in `object`'s resources under the name `name` (the
    // leading "/" may be left out).
    void addXObjectResource(int xobjNum, PdfObject* object, std::string_view name = "XS");

    // The page's /Contents value when the page was made (not owned), or nullptr.
    Tok* contents = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t rotate = 0;
    PdfObjects* objects = nullptr;
    // Keys that addInheritedPageAttributes copied from the ancestors.
    std::vector<std::string> inheritedKeys;
    double left = 0;
    double bottom = 0;

private:
    void copyInherited(const Tok* parent);
    // Whether `key` of `dict` has a value (null, or a reference to nothing, is none).
    bool present(const Tok* dict, std::string_view key) const;
    Tok* addEmptyDictionary(PdfObject& owner, Tok* dict, std::string_view key);
    // Applies a box of four or more numbers; false when the box has none.
    bool applyBox(std::string_view key, const char* invalidMessage);
};

} // namespace pdflib
