// AppearanceLayout: how a visible signature's box is shared between the large name block,
// the image and the detail text (left to right), or, with a background image, how the image
// spans the box behind the two texts.
#pragma once

namespace pdflib {

struct AppearanceLayout {
    int imageWidth = 0;       // width the image takes in the box
    float imageAspect = 1.0f; // image pixel width / pixel height
    int height = 0;           // height of the box, which the content is laid out in
    int boxWidth = 0;
    int imageHeight = 0; // height of the image's part of the box (the box height)
    int background = 0;  // 1: the image fills the box behind the text
    bool nameShown = false;
    int nameX = 0;
    int nameWidth = 0;
    bool imageShown = false;
    int imageX = 0;
    int imageWidthUsed = 0;
    bool detailShown = false;
    int detailX = 0;
    int detailWidth = 0;

    // Recomputes the positions and widths after a change of what is shown. A side image
    // takes at most its own width, at most 80% of the box next to text and the whole box
    // without text; the box keeps its height (the picture is fitted into its part when it is
    // drawn). The texts share the rest equally.
    void update();
};

} // namespace pdflib
