/*
 * Builds the widget annotation of a signature field and, when it is visible, its appearance form.
 * create makes a new widget on a page, and fillWidget reuses the /Rect of an existing widget. Both
 * hold the document's writer lock and then call addAppearance. addAppearance lays out the name
 * block, detail text and picture in the box, writes the form XObject rotated with the page, and
 * sets /AP. The picture and font file are checked before the appearance objects are made, and
 * Created collects the object numbers that were made or used.
 */
#include "pdflib/signing/sigannot.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <string>
#include <vector>

#include "base/ex.h"
#include "base/format.h"
#include "base/membuffer.h"
#include "pdflib/appearance/appearancelayout.h"
#include "pdflib/appearance/embeddedfont.h"
#include "pdflib/appearance/imagexobject.h"
#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/appearance/textformatter.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/rwcriticalsection.h"
#include "pdflib/document/xobjectdict.h"
#include "pdflib/signing/fieldsigning.h"
#include "platform/clock.h"
#include "platform/rand.h"
#include "platform/text.h"

namespace pdflib {

namespace {

// Read by every later addAppearance call; when true, the form's content also strokes the box
// outline.
bool g_boxOutline = false;

// Only A to Z are lowered, so keywords such as "TopLeft" or "CENTER" match while every other
// character stays as it is.
std::u16string lowerAscii(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// The picture and the font file of a visible appearance, checked before any object exists.
void loadAppearanceFiles(const SignatureAppearance& appearance, PictureLoader& picture) {
    // An empty path means there is no picture or no own font, which is not an error; only a named
    // file that fails raises, with its name in the message.
    if (!appearance.imageFile.empty() && !picture.load(appearance.imageFile))
        VK_THROWF("Image file not loaded : %s",
                  platform::utf16ToAnsi(appearance.imageFile).c_str());
    if (!appearance.fontFile.empty() && !fontFileUsable(platform::utf16ToUtf8(appearance.fontFile)))
        VK_THROWF("Font file not loaded : %s", platform::utf16ToAnsi(appearance.fontFile).c_str());
}

} // namespace

void setBoxOutlineForTesting(bool on) {
    g_boxOutline = on;
}

TokPtr rotationMatrix(int degrees) {
    // Brings any angle, negative ones too, into 0 to 359: -90 gives ((-90 % 360) + 360) % 360 =
    // 270, and 450 gives 90.
    const int r = ((degrees % 360) + 360) % 360;
    double m[6] = {1, 0, 0, 1, 0, 0};
    switch (r) {
    case 0:
        break;
    // Quarter turns get exact entries, because cos and sin of pi/2 give a tiny nonzero value
    // instead of 0.
    case 90:
        m[0] = 0, m[1] = 1, m[2] = -1, m[3] = 0;
        break;
    case 180:
        m[0] = -1, m[1] = 0, m[2] = 0, m[3] = -1;
        break;
    case 270:
        m[0] = 0, m[1] = -1, m[2] = 1, m[3] = 0;
        break;
    default: {
        // Any other angle builds a counterclockwise rotation [cos sin -sin cos 0 0] about the
        // origin.
        const double a = r * std::numbers::pi / 180.0;
        m[0] = std::cos(a), m[1] = std::sin(a), m[2] = -std::sin(a), m[3] = std::cos(a);
    }
    }
    return Tok::makeMatrix(m);
}

int SigAnnot::pageIndexFor(int page, int pageCount) {
    int p = page;
    // With 5 pages, -1 and 7 both become 5, giving index 4; 3 gives 2, and 0 or any number below
    // -1 gives 0. With no pages, -1 becomes 0 and also gives 0.
    if (p == -1 || p > pageCount)
        p = pageCount;
    return p < 1 ? 0 : p - 1;
}

void placeRect(SignatureAppearance& appearance, Tok& annotDict, double pageWidth, double pageHeight,
               double pageLeft, double pageBottom) {
    if (!appearance.position.empty()) {
        // With a keyword, right and top hold the box's width and height rather than coordinates;
        // the keyword only picks the lower-left corner.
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
            // On a 612 x 792 page, a 200 x 50 box at topright gets left 412, bottom 742, right 612
            // and top 792.
            left = w - right;
            bottom = h - top;
        } else if (keyword == u"bottomleft") {
        } else if (keyword == u"bottomright") {
            left = w - right;
        } else if (keyword == u"center") {
            // Centering splits the free space: the same box gets left (612 - 200) / 2 = 206 and
            // bottom (792 - 50) / 2 = 371.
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
        // bottomleft and any unknown word leave the corner at 0, 0, so the width and height become
        // right and top unchanged.
        appearance.left = left;
        appearance.bottom = bottom;
        appearance.right = right + left;
        appearance.top = top + bottom;
    }
    // The box is given relative to the visible page's lower-left corner.
    appearance.left += pageLeft;
    appearance.bottom += pageBottom;
    appearance.right += pageLeft;
    appearance.top += pageBottom;
    const double rect[4] = {appearance.left, appearance.bottom, appearance.right, appearance.top};
    annotDict.setRect("/Rect", rect);
}

SigAnnot::Created SigAnnot::create(PdfMem& document, int signatureDictNumber, int fontObjectNumber,
                                   SignatureAppearance& appearance,
                                   const Certificate* certificate) {
    // Held until return, addAppearance included, so every object below is made under the lock.
    WriterGuard guard(*document.lock);
    PdfObjects& objects = *document.objects;

    // Found by its place in the page tree: an update reads the tree only down to it.
    PageDict* page = document.pages.numbered(appearance.page);
    // A page number with no page falls back to the first page; only a document without pages
    // raises.
    if (!page)
        page = document.pages.get(0);
    if (!page)
        VK_THROW("invalid pagenum");

    PictureLoader picture;
    // An invisible signature uses neither file, so neither is checked.
    if (appearance.visible)
        loadAppearanceFiles(appearance, picture);

    // The rotation must be read here, before addAppearance uses page->rotate.
    page->readRotation();

    PdfObject* annot = objects.newObject();
    const int annotNum = annot->objNum;
    addPageAnnotation(objects, page->objNum, annotNum);

    objects.setValueOn(annotNum, "/Type", Tok::makeName("/Annot"));
    objects.setValueOn(annotNum, "/Subtype", Tok::makeName("/Widget"));
    // /F 4 is the Print annotation flag.
    objects.setValueOn(annotNum, "/F", Tok::makeInt(4));
    objects.setValueOn(annotNum, "/FT", Tok::makeName("/Sig"));

    // Without a certificate the signer name is "serverSig", used both in /T and in the name block.
    const std::u16string signer = certificate ? certificate->getName() : u"serverSig";
    // The generator is seeded with the tick count at this call, and /T becomes "Sig", then the
    // signer name, then the drawn number.
    platform::srand(platform::tickCount());
    const int n = platform::rand();
    const std::string number = std::to_string(n);
    objects.setValueOn(
        annotNum, "/T",
        Tok::makeString(u"Sig" + signer + std::u16string(number.begin(), number.end())));

    if (appearance.visible) {
        placeRect(appearance, *annot->value, page->width, page->height, page->left, page->bottom);
    } else {
        // An invisible signature has an empty box: a widget with an area counts as a new
        // visible field, which a certification that allows only form filling forbids.
        const double empty[4] = {0, 0, 0, 0};
        annot->value->setRect("/Rect", empty);
    }
    annot->value->setObjNum(annotNum);
    annot->changed = true;

    // 0 means there is no signature dictionary to point to, so /V is left out.
    if (signatureDictNumber != 0)
        objects.setRefOn(annotNum, annot->value.get(), "/V", signatureDictNumber);
    objects.setRefOn(annotNum, annot->value.get(), "/P", page->objNum);

    // fontObjNum starts as the number given and is replaced by what addFontResource returns only
    // when text is written.
    Created created;
    created.objNum = annotNum;
    created.fontObjNum = fontObjectNumber;
    if (appearance.visible)
        addAppearance(document, appearance, certificate, signer, page->rotate, picture, created);
    return created;
}

SigAnnot::Created SigAnnot::fillWidget(PdfMem& document, int widgetNum, int fontObjectNumber,
                                       SignatureAppearance& appearance,
                                       const Certificate* certificate) {
    WriterGuard guard(*document.lock);
    PdfObjects& objects = *document.objects;
    Created created;
    created.objNum = widgetNum;
    created.fontObjNum = fontObjectNumber;
    std::vector<double> rect;
    // A widget without a /Rect of at least four numbers is left as it is; the result then holds
    // only objNum and fontObjNum.
    if (!objects.getNumberArray(objects.getValue(widgetNum), "/Rect", rect) || rect.size() < 4)
        return created;
    // A /Rect may name any two opposite corners: [300 700 100 650] gives left 100, right 300,
    // bottom 650 and top 700.
    appearance.left = std::min(rect[0], rect[2]);
    appearance.right = std::max(rect[0], rect[2]);
    appearance.bottom = std::min(rect[1], rect[3]);
    appearance.top = std::max(rect[1], rect[3]);
    // Less than a point either way: nothing a reader would show.
    if (appearance.right - appearance.left < 1 || appearance.top - appearance.bottom < 1)
        return created;
    PictureLoader picture;
    // The widget has an area, so both files are checked whatever appearance.visible says.
    loadAppearanceFiles(appearance, picture);
    int rotation = 0;
    // A widget whose page is not found is drawn unrotated.
    if (PageDict* pageDict = widgetPage(document, widgetNum)) {
        pageDict->readRotation();
        rotation = pageDict->rotate;
    }
    const std::u16string signer = certificate ? certificate->getName() : u"serverSig";
    addAppearance(document, appearance, certificate, signer, rotation, picture, created);
    return created;
}

void SigAnnot::addAppearance(PdfMem& document, SignatureAppearance& appearance,
                             const Certificate* certificate, const std::u16string& signer,
                             int rotation, const PictureLoader& picture, Created& created) {
    PdfObjects& objects = *document.objects;
    const int r = ((rotation % 360) + 360) % 360;
    const bool rotated = r == 90 || r == 270;

    // The form maps 1:1 onto the box: its /BBox is the box's exact size (turned with the
    // page), its /Matrix only the page's rotation. The layout works in whole points.
    double boxW = std::fabs(appearance.left - appearance.right);
    double boxH = std::fabs(appearance.bottom - appearance.top);
    // The content is drawn upright and then turned by the form matrix, so on a page turned by 90
    // or 270 degrees a 200 x 50 box is laid out 50 wide and 200 high.
    if (rotated)
        std::swap(boxW, boxH);
    // Truncated, not rounded: 200.7 gives 200. The form's /BBox still uses the exact size.
    const int w = static_cast<int>(boxW);
    const int h = static_cast<int>(boxH);
    AppearanceLayout layout;
    layout.boxWidth = w;
    layout.height = layout.imageHeight = h;
    layout.background = appearance.backgroundImage;

    const std::u16string distinguished =
        certificate ? certificate->getDistinguishedName() : u"Server Sig";
    const std::u16string detail =
        buildDetailText(appearance, signer, distinguished, platform::unixTime());
    // Each part is switched on and the layout recomputed in turn; the detail block appears only
    // when the text built from the settings is not empty.
    if (!detail.empty()) {
        layout.detailShown = true;
        layout.update();
    }
    // The name block needs both the kShowNameBlock flag and a non-empty signer name.
    if ((appearance.textFlags & kShowNameBlock) && !signer.empty()) {
        layout.nameShown = true;
        layout.update();
    }

    std::string content;
    std::string imageName;
    if (picture.loaded()) {
        const auto [pixelWidth, pixelHeight] = picture.pixelSize();
        layout.imageShown = true;
        // The aspect is width over height, so a picture of 400 x 100 pixels gives 4.
        layout.imageAspect = static_cast<float>(pixelWidth) / static_cast<float>(pixelHeight);
        // The width the picture takes at the box's full height; a picture far wider than
        // high in a tall box stays within int range.
        layout.imageWidth = static_cast<int>(std::min<double>(
            std::trunc(static_cast<double>(h) / pixelHeight * pixelWidth), INT_MAX));
        layout.update();
        const ImageXObject& image = ImageXObject::create(document, picture, layout.imageWidth);
        created.imageObjNum = image.objNum;
        // The name carries the image's object number, such as /SigIm12 for object 12, and the same
        // key is registered under /XObject below.
        imageName = "/SigIm" + std::to_string(image.objNum);
        MemBuffer drawing;
        drawing.writeText("BT ET\n");
        // Fitted into its part of the box (the whole box as a background), centred.
        if (layout.background)
            image.draw(drawing, imageName, 0, 0, boxW, boxH);
        else
            image.draw(drawing, imageName, layout.imageX, 0, layout.imageWidthUsed, boxH);
        content.append(drawing.text());
    }

    // Sizes are held to 1 through 20, so 0 becomes 1 and 36 becomes 20; the name block is drawn at
    // twice this size.
    const int size = std::clamp(appearance.fontSize, 1, 20);
    const std::string fontPath = platform::utf16ToUtf8(appearance.fontFile);
    // Without a font file the default EmbeddedFont is used; ownFont keeps it alive through
    // addFontResource at the end of the call.
    std::unique_ptr<EmbeddedFont> ownFont =
        fontPath.empty()
            ? std::make_unique<EmbeddedFont>()
            : std::make_unique<EmbeddedFont>(fontFileSource(fontPath), faceNameOfFile(fontPath));
    EmbeddedFont& font = *ownFont;
    bool wroteText = false;
    if (layout.nameShown) {
        // The text's y is measured down from the box's top by textYOffset, and its x from the
        // layout's column plus textXOffset.
        content += textBlock(font, 2 * size, layout.nameX + appearance.textXOffset,
                             layout.height - appearance.textYOffset, layout.nameWidth, signer);
        wroteText = true;
    }
    if (layout.detailShown) {
        content += textBlock(font, size, layout.detailX + appearance.textXOffset,
                             layout.height - appearance.textYOffset, layout.detailWidth, detail);
        wroteText = true;
    }

    if (g_boxOutline)
        content += formatText("q 0 0 1 RG 1 w 0 0 %.3f %.3f re S Q\n", boxW, boxH);

    // PDF object 0 is reserved, so an empty table gives number 1; otherwise the count itself is
    // the number, and setObject stores the form there.
    const int formNum = objects.count() == 0 ? 1 : objects.count();
    const double bbox[4] = {0, 0, boxW, boxH};
    objects.setObject(
        formNum, std::make_unique<XObjectDict>(formNum, rotationMatrix(r), bbox,
                                               reinterpret_cast<const uint8_t*>(content.data()),
                                               content.size()));
    PdfObject* form = objects.getObject(formNum);
    created.appearanceObjNum = formNum;

    if (created.imageObjNum != 0) {
        // The form is expected to carry /Resources. An /XObject entry of another type raises, and
        // a missing one is created as a new dictionary.
        Tok* resources = form->value->get("/Resources");
        Tok* xobjects = resources->get("/XObject");
        if (xobjects && !xobjects->is(TokType::Dictionary))
            VK_THROW("expected xob dict");
        if (!xobjects) {
            objects.setValue(formNum, resources, "/XObject", Tok::makeDict(formNum));
            xobjects = resources->get("/XObject");
        }
        objects.setRefOn(formNum, xobjects, imageName, created.imageObjNum);
    }

    // /N is the normal appearance. It is set on the widget as its /AP entry.
    auto ap = Tok::makeDict(created.objNum);
    ap->addRefEntry("/N", formNum);
    objects.setValueOn(created.objNum, "/AP", std::move(ap));

    // Without text no font resource is added, and fontObjNum stays as given.
    if (!wroteText)
        return;
    if (fontPath.empty()) {
        created.fontObjNum = addFontResource(objects, *form, created.fontObjNum, font);
        return;
    }
    // The user's font passed the first check; a glyph that cannot be read still refuses it.
    try {
        // Any Ex from the user's font is reported with the same message as an unreadable font
        // file.
        created.fontObjNum = addFontResource(objects, *form, created.fontObjNum, font);
    } catch (const Ex&) {
        VK_THROWF("Font file not loaded : %s", platform::utf16ToAnsi(appearance.fontFile).c_str());
    }
}

} // namespace pdflib
