// How the box is shared between the name block, the image and the detail text.
#include <gtest/gtest.h>

#include "pdflib/appearance/appearancelayout.h"

using namespace pdflib;

TEST(AppearanceLayout, SharesOfTheBox) {
    // Each case gives the inputs to update, then the expected positions and widths. With
    // background 1 the image gets no column and the texts share the box, and a 201 box halves to
    // 100 each.
    struct Case {
        const char* what;
        int boxWidth, height;
        bool name, image, detail;
        int background;
        int imageWidth;    // before the update
        float imageAspect; // pixel width / pixel height
        // expected; the box keeps its height whatever the picture's aspect
        int nameX, nameWidth, imageX, imageWidthUsed, detailX, detailWidth, outHeight;
    } cases[] = {
        {"detail only", 200, 100, false, false, true, 0, 0, 1.0f, 0, 0, 0, 0, 0, 200, 100},
        {"name only", 200, 100, true, false, false, 0, 0, 1.0f, 0, 200, 200, 0, 200, 0, 100},
        {"name and detail halve", 201, 100, true, false, true, 0, 0, 1.0f, 0, 100, 100, 0, 100, 100,
         100},
        {"narrow image and detail", 200, 100, false, true, true, 0, 100, 1.0f, 0, 0, 0, 100, 100,
         100, 100},
        {"wide image capped at 80%", 200, 100, false, true, true, 0, 300, 3.0f, 0, 0, 0, 160, 160,
         40, 100},
        {"image alone fills the box", 200, 100, false, true, false, 0, 50, 0.5f, 0, 0, 0, 200, 200,
         0, 100},
        {"image wider than box, no text", 200, 100, false, true, false, 0, 500, 2.0f, 0, 0, 0, 200,
         200, 0, 100},
        {"name, image, detail", 300, 100, true, true, true, 0, 100, 1.0f, 0, 100, 100, 100, 200,
         100, 100},
        {"background image spans, texts share", 200, 100, true, true, true, 1, 100, 1.0f, 0, 100, 0,
         0, 100, 100, 100},
        {"background with detail only", 200, 100, false, true, true, 1, 100, 1.0f, 0, 0, 0, 0, 0,
         200, 100},
        {"narrow picture beside text", 200, 100, false, true, true, 0, 5, 2.0f, 0, 0, 0, 5, 5, 195,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case, so no width from an earlier case carries over.
        AppearanceLayout layout;
        layout.boxWidth = c.boxWidth;
        // Both heights start at the box height, and every case expects update to keep that height.
        layout.height = layout.imageHeight = c.height;
        layout.background = c.background;
        layout.nameShown = c.name;
        layout.imageShown = c.image;
        layout.detailShown = c.detail;
        layout.imageWidth = c.imageWidth;
        layout.imageAspect = c.imageAspect;
        // Worked case "wide image capped at 80%": imageWidth 300 in a 200 box gets 160, and the
        // detail gets the 40 left, starting at x 160.
        layout.update();
        EXPECT_EQ(layout.nameX, c.nameX);
        EXPECT_EQ(layout.nameWidth, c.nameWidth);
        EXPECT_EQ(layout.imageX, c.imageX);
        EXPECT_EQ(layout.imageWidthUsed, c.imageWidthUsed);
        EXPECT_EQ(layout.detailX, c.detailX);
        EXPECT_EQ(layout.detailWidth, c.detailWidth);
        EXPECT_EQ(layout.height, c.outHeight);
        // When the image has its own column, its size is rewritten to what update gave it: 500
        // wide with no text becomes 200.
        if (c.image && !c.background) {
            EXPECT_EQ(layout.imageHeight, c.outHeight);
            EXPECT_EQ(layout.imageWidth, c.imageWidthUsed);
        }
    }
}

TEST(AppearanceLayout, UpdateAfterEachStepResetsWidths) {
    // The record is updated after the detail text, then after the name block: the second
    // update must not keep the first one's full-width detail.
    AppearanceLayout layout;
    layout.boxWidth = 180;
    layout.height = layout.imageHeight = 60;
    layout.detailShown = true;
    layout.update();
    EXPECT_EQ(layout.detailWidth, 180);
    layout.nameShown = true;
    layout.update();
    // Name and detail now split 180 into halves of 90, and the detail starts where the name ends.
    EXPECT_EQ(layout.nameWidth, 90);
    EXPECT_EQ(layout.detailX, 90);
    EXPECT_EQ(layout.detailWidth, 90);
}
