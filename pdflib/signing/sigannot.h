// SigAnnot: the widget annotation of a signature field, placed on one page with its /Rect
// computed from the appearance settings and the page size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pdflib/document/annotation.h"

namespace pdflib {

class Certificate;
class PictureLoader;
class Tok;
struct SignatureAppearance;

class SigAnnot : public Annotation {
public:
    struct Created {
        int objNum = 0;           // the widget annotation
        int appearanceObjNum = 0; // the appearance form XObject (0 when invisible)
        int imageObjNum = 0;      // the image XObject (0 for none)
        int fontObjNum = 0;       // the font resource in use (the one given when none)
    };

    // Builds the widget under the document's writer lock: the page from the appearance's
    // page number, /Type /Annot, /Subtype /Widget, /F 4, /FT /Sig, the field name /T, /Rect
    // from placeRect, /V (when signatureDictNumber is not 0) and /P. `certificate` may be
    // null (a signature without a local certificate).
    static Created create(PdfMem& document, int signatureDictNumber, int fontObjectNumber,
                          SignatureAppearance& appearance, const Certificate* certificate);

    // Our appearance in widget `widgetNum` of an existing signature field: fitted into the
    // widget's own /Rect on its own page (turned with the page's rotation as our own boxes
    // are), set as its /AP, the one entry that changes. A widget with an empty /Rect stays
    // invisible and unchanged. The picture and font file are checked as in create.
    static Created fillWidget(PdfMem& document, int widgetNum, int fontObjectNumber,
                              SignatureAppearance& appearance, const Certificate* certificate);

    // The 0-based index of the page an appearance's 1-based page number selects: -1 or a
    // number above the count selects the last page, numbers below 1 the first.
    static int pageIndexFor(int page, int pageCount);

    // Text flag: the signer's name as a large block of its own.
    static constexpr uint16_t kShowNameBlock = 0x20;

private:
    using Annotation::Annotation;
    // The visible part: the layout of name block, image and detail text in the box, the text
    // in the embedded font, the picture (when one was loaded), the form XObject (rotated with
    // the page) and /AP.
    static void addAppearance(PdfMem& document, SignatureAppearance& appearance,
                              const Certificate* certificate, const std::u16string& signer,
                              int rotation, const PictureLoader& picture, Created& created);
};

// The form matrix that turns a box drawn upright into a page shown rotated by `degrees`
// (exact 0, 1 and -1 for quarter turns).
std::unique_ptr<Tok> rotationMatrix(int degrees);

// Test seam: the appearances built afterwards also stroke the box's outline in blue, so a
// rendering shows where the form's /BBox lands on the page.
void setBoxOutlineForTesting(bool on);

// Sets /Rect of annotDict from the appearance: [left bottom right top] as given when the
// position keyword is empty, else placed on a page of pageWidth x pageHeight by the keyword
// (topleft, topright, bottomleft, bottomright, center, centerleft, centerright, centertop,
// centerbottom; any other word places it at the origin), the x and y values then extending
// the box. Both are relative to the visible page's lower-left corner (pageLeft, pageBottom).
// The appearance keeps the resulting box.
void placeRect(SignatureAppearance& appearance, Tok& annotDict, double pageWidth, double pageHeight,
               double pageLeft = 0, double pageBottom = 0);

} // namespace pdflib
