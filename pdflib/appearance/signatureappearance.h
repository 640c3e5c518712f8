// SignatureAppearance: the appearance settings of one signature, filled by the front end,
// handed to the document's add-signature operation and read by the appearance code and the
// signature annotation (placement, visible box, text lines, image).
#pragma once

#include <cstdint>
#include <string>

namespace pdflib {

struct SignatureAppearance {
    // Bits of textFlags: which lines the visible appearance shows.
    enum TextFlag : uint16_t {
        kShowCertName = 0x01,
        kShowDistName = 0x02,
        kShowLocation = 0x04,
        kShowReason = 0x08,
        kShowDateTime = 0x10,
        kShowDate = 0x40,
        kShowTime = 0x80,
    };

    int32_t visible = 0;      // 1: a visible box is drawn; 0: an invisible signature
    uint16_t textFlags = 0;   // TextFlag bits
    std::u16string imageFile; // JPEG, BMP or GIF file drawn in the box; empty for none
    std::u16string location;
    std::u16string reason;
    std::u16string position;  // placement keyword (topleft, ..., centerbottom) or empty
    int32_t page = 1;         // 1-based page number
    int32_t pageWidth = 595;  // kept for the record; nothing reads it
    int32_t pageHeight = 841; // kept for the record; nothing reads it
    int32_t fontSize = 8;     // points
    // The box in PDF points; with a position keyword left and bottom are offsets.
    double left = 0;
    double bottom = 0;
    double right = 100;
    double top = 100;
    int32_t backgroundImage = 0; // 1: the image fills the box behind the text
    int32_t textXOffset = 0;     // points
    int32_t textYOffset = 0;     // points
    // The user's own detail text, shown in place of the lines the flags choose when
    // customText is set (even when empty): placeholders {name} {dn} {reason} {location}
    // {date} {time} {datetime}, and the two characters \n for a line break.
    bool customText = false;
    std::u16string text;
    // A TrueType font file for the text in place of the "Arial" face; empty for that face.
    std::u16string fontFile;
    // The signature field to sign, by its fully qualified name (parts joined by "."): an
    // unsigned signature field of that name is signed where it is, else a new field gets
    // the name. Empty: a new field with a generated name.
    std::u16string fieldName;
    // Placement options (page, position, offsets, size) were given: an existing field has
    // its own place, so they are refused with it.
    bool placementGiven = false;
};

} // namespace pdflib
