#include "pdflib/signing/sigannot.h"

#include <cstdio>
#include <string>

#include "base/ex.h"
#include "pdflib/appearance/imagexobject.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/rwcriticalsection.h"
#include "pdflib/signing/signatureappearance.h"
#include "platform/clock.h"
#include "platform/rand.h"
#include "platform/text.h"

namespace pdflib {

namespace {

std::u16string lowerAscii(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

} // namespace

int SigAnnot::pageIndexFor(int page, int pageCount) {
    int p = page;
    if (p == -1 || p > pageCount)
        p = pageCount;
    return p < 1 ? 0 : p - 1;
}

void placeRect(SignatureAppearance& appearance, Tok& annotDict, double pageWidth,
               double pageHeight) {
    if (!appearance.position.empty()) {
        const std::u16string keyword = lowerAscii(appearance.position);
        const double right = appearance.right;
        const double top = appearance.top;
        const double w = pageWidth;
        const double h = pageHeight;
        double left = 0;
        double bottom = 0;
        if (keyword == u"topleft") {
            bottom = h - top;
        } else if (keyword == u"topright") {
            left = w - right;
            bottom = h - top;
        } else if (keyword == u"bottomleft") {
        } else if (keyword == u"bottomright") {
            left = w - right;
        } else if (keyword == u"center") {
            left = (w - right) * 0.5;
            bottom = (h - top) * 0.5;
        } else if (keyword == u"centerleft") {
            bottom = (h - top) * 0.5;
        } else if (keyword == u"centerright") {
            left = w - right;
            bottom = (h - top) * 0.5;
        } else if (keyword == u"centertop") {
            left = (w - right) * 0.5;
            bottom = h - top;
        } else if (keyword == u"centerbottom") {
            left = (w - right) * 0.5;
        }
        appearance.left = left;
        appearance.bottom = bottom;
        appearance.right = right + left;
        appearance.top = top + bottom;
    }
    const double rect[4] = {appearance.left, appearance.bottom, appearance.right, appearance.top};
    annotDict.setRect("/Rect", rect);
}

SigAnnot::Created SigAnnot::create(PdfMem& document, int signatureDictNumber, int fontObjectNumber,
                                   SignatureAppearance& appearance,
                                   const Certificate* certificate) {
    WriterGuard guard(*document.lock);
    PdfObjects& objects = *document.objects;

    const int pageCount = static_cast<int>(document.pages.count());
    PageDict* page =
        pageCount > 0
            ? document.pages.get(static_cast<size_t>(pageIndexFor(appearance.page, pageCount)))
            : nullptr;
    if (!page && pageCount > 0)
        page = document.pages.get(0);
    if (!page)
        VK_THROW("invalid pagenum");

    PictureLoader picture;
    if (appearance.visible && !appearance.imageFile.empty() && !picture.load(appearance.imageFile))
        VK_THROWF("Image file not loaded : %s",
                  platform::utf16ToAnsi(appearance.imageFile).c_str());

    page->readRotation();

    PdfObject* annot = objects.newObject();
    const int annotNum = annot->objNum;
    addPageAnnotation(objects, page->objNum, annotNum);

    objects.setValueOn(annotNum, "/Type", Tok::makeName("/Annot"));
    objects.setValueOn(annotNum, "/Subtype", Tok::makeName("/Widget"));
    objects.setValueOn(annotNum, "/F", Tok::makeInt(4));
    objects.setValueOn(annotNum, "/FT", Tok::makeName("/Sig"));

    const std::u16string signer = certificate ? certificate->getName() : u"serverSig";
    platform::srand(platform::tickCount());
    const int n = platform::rand();
    const std::string number = std::to_string(n);
    objects.setValueOn(
        annotNum, "/T",
        Tok::makeString(u"Sig" + signer + std::u16string(number.begin(), number.end())));

    placeRect(appearance, *annot->value, page->width, page->height);
    annot->value->setObjNum(annotNum);
    annot->changed = true;

    if (signatureDictNumber != 0)
        objects.setRefOn(annotNum, annot->value.get(), "/V", signatureDictNumber);
    objects.setRefOn(annotNum, annot->value.get(), "/P", page->objNum);

    Created created;
    created.objNum = annotNum;
    created.fontObjNum = fontObjectNumber;
    return created;
}

} // namespace pdflib
