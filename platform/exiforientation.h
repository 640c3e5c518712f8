// EXIF orientation of photos: the tag a camera writes instead of turning the pixels, read from
// a JPEG file's EXIF block, and the turn that puts a decoded picture upright.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bitmap.h"

namespace platform {

// The orientation (1 to 8) in IFD0 of the file's first EXIF block; 1 when there is none, or
// when the block is malformed or the value out of range. Every read is bounds-checked.
int jpegExifOrientation(std::span<const uint8_t> file);

// Turns `bitmap` so that a picture stored with `orientation` shows upright: 2 mirrored, 3
// turned half round, 4 flipped, 5 mirrored along the main diagonal, 6 turned a quarter
// clockwise, 7 mirrored along the other diagonal, 8 turned a quarter anticlockwise (5 to 8
// exchange width and height). The result is stored top-down; the alpha rows turn with the
// pixels. Other values, and bitmaps of fewer than 8 bits per pixel, are left as they are.
void applyOrientation(Bitmap& bitmap, int orientation);

} // namespace platform
