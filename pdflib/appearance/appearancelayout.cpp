/*
 * Splits the box width between the shown parts: a side image is capped first and the texts share
 * what is left, half each when both show. With a background image the image takes no width, so the
 * texts span the whole box.
 */
#include "pdflib/appearance/appearancelayout.h"

#include <algorithm>

namespace pdflib {

void AppearanceLayout::update() {
    nameWidth = imageWidthUsed = detailWidth = 0;
    int c = 0;
    int b = boxWidth;
    if (imageShown && !background) {
        c = std::min(imageWidth, b);
        if (nameShown || detailShown)
            c = std::min(c, static_cast<int>(b * 0.8));
        else
            c = b;
        imageWidth = c;
    }
    imageHeight = height;
    b -= c;
    // Example: box 300 and image 200 beside both texts gives the image 200 and each text 50; an
    // odd remainder loses one unit.
    if (nameShown && detailShown)
        nameWidth = detailWidth = b / 2;
    else if (nameShown)
        nameWidth = b;
    else if (detailShown)
        detailWidth = b;
    imageWidthUsed = c;
    nameX = 0;
    imageX = background ? 0 : nameWidth;
    detailX = background ? nameWidth : nameWidth + c;
}

} // namespace pdflib
