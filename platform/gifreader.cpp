// GIF files to bitmaps through giflib: the first frame on the logical screen. Every giflib
// result is checked; sizes are checked before any raster memory is taken.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <gif_lib.h>

#include "platform/bitmap.h"

namespace platform {

namespace {

// The read cursor that giflib gets back through UserData. readBytes clamps every read, so pos
// stays at or below bytes.size().
struct Source {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

// Copies at most the bytes that remain. At the end of the data it returns fewer than length, which
// giflib sees as input running out.
int readBytes(GifFileType* gif, GifByteType* buffer, int length) {
    auto* src = static_cast<Source*>(gif->UserData);
    if (length <= 0)
        return 0;
    const size_t n = std::min(static_cast<size_t>(length), src->bytes.size() - src->pos);
    std::memcpy(buffer, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// DGifCloseFile frees the handle; its error code is not looked at.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using UniqueGif = std::unique_ptr<GifFileType, GifCloser>;

// Walks the records up to the first image descriptor, keeping the transparency of the last graphic
// control extension before it. It then paints that frame onto an 8-bit palette bitmap of the
// logical screen's size.
bool readGif(std::span<const uint8_t> file, Bitmap& out) {
    Source src{file, 0};
    int error = 0;
    UniqueGif gif(DGifOpen(&src, readBytes, &error));
    if (!gif)
        return false;

    // -1 means no transparent colour; a later graphic control extension replaces an earlier one.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK)
            return false;
        if (type == TERMINATE_RECORD_TYPE)
            return false; // no frame at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK)
                return false;
            // Graphic control: flags, delay (2 bytes), transparent index.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
                transparent = (ext[1] & 0x01) ? ext[4] : -1;
            // The rest of the extension's sub-blocks are drained, so the next record type is read
            // at a record boundary.
            while (ext) {
                if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK)
                    return false;
            }
            continue;
        }
        // Any other record type is skipped.
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif.get()) != GIF_OK)
            return false;
        break;
    }

    const GifImageDesc& frame = gif->Image;
    // The frame's own colour map is used before the global one.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount <= 0 || map->ColorCount > 256 || !map->Colors)
        return false;
    // The frame is checked before the raster is allocated, so an oversized frame fails without
    // taking memory.
    if (!Bitmap::sizeAllowed(static_cast<uint64_t>(std::max(frame.Width, 0)),
                             static_cast<uint64_t>(std::max(frame.Height, 0))))
        return false;
    // A screen of 0 x 0 (some writers) is the frame itself.
    int32_t screenW = gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width;
    // With a zero screen, for example Left 10 and Width 20, the screen becomes 30 wide.
    int32_t screenH = gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height;
    if (!Bitmap::sizeAllowed(static_cast<uint64_t>(std::max(screenW, 0)),
                             static_cast<uint64_t>(std::max(screenH, 0))))
        return false;
    // An index past the palette is treated as no transparency.
    if (transparent >= map->ColorCount)
        transparent = -1;

    // The frame's rows, de-interlaced.
    const size_t fw = static_cast<size_t>(frame.Width);
    const size_t fh = static_cast<size_t>(frame.Height);
    std::vector<uint8_t> raster(fw * fh);
    if (frame.Interlace) {
        // Interlaced rows arrive in four passes. For 5 rows the order is 0, 4, 2, 1, 3.
        static const int kStart[4] = {0, 4, 2, 1};
        static const int kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (size_t y = static_cast<size_t>(kStart[pass]); y < fh;
                 y += static_cast<size_t>(kStep[pass]))
                if (DGifGetLine(gif.get(), raster.data() + y * fw, frame.Width) != GIF_OK)
                    return false;
    } else {
        for (size_t y = 0; y < fh; ++y)
            if (DGifGetLine(gif.get(), raster.data() + y * fw, frame.Width) != GIF_OK)
                return false;
    }

    Bitmap bmp;
    bmp.width = screenW;
    // A negative height marks rows stored top first.
    bmp.height = -screenH; // top-down
    bmp.bitsPerPixel = 8;
    // Each palette entry has 4 bytes: blue, green, red, then a zero byte.
    bmp.palette.resize(static_cast<size_t>(map->ColorCount) * 4);
    for (int i = 0; i < map->ColorCount; ++i) {
        const GifColorType& c = map->Colors[i];
        uint8_t* e = &bmp.palette[static_cast<size_t>(i) * 4];
        e[0] = c.Blue;
        e[1] = c.Green;
        e[2] = c.Red;
        e[3] = 0;
    }
    // Screen pixels outside the frame show the background, transparent when the frame has
    // a transparent colour.
    const int background =
        transparent >= 0 ? transparent
                         : (gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0);
    // The stride can exceed the width. Every byte starts as the background index, so uncovered
    // screen pixels show it.
    const size_t stride = bmp.stride();
    bmp.bits.assign(stride * static_cast<size_t>(screenH), static_cast<uint8_t>(background));
    // The frame is copied at its offset, and pixels that fall outside the screen are dropped.
    // 64-bit coordinates keep Top + y from overflowing.
    for (size_t y = 0; y < fh; ++y) {
        const int64_t sy = frame.Top + static_cast<int64_t>(y);
        if (sy < 0 || sy >= screenH)
            continue;
        for (size_t x = 0; x < fw; ++x) {
            const int64_t sx = frame.Left + static_cast<int64_t>(x);
            if (sx < 0 || sx >= screenW)
                continue;
            bmp.bits[static_cast<size_t>(sy) * stride + static_cast<size_t>(sx)] =
                raster[y * fw + x];
        }
    }
    // The mask compares screen pixels, including the background fill, with the transparent index.
    // It is dropped when no pixel is clear.
    if (transparent >= 0) {
        const size_t w = static_cast<size_t>(screenW);
        bmp.alpha.resize(w * static_cast<size_t>(screenH));
        bool any = false;
        for (size_t y = 0; y < static_cast<size_t>(screenH); ++y)
            for (size_t x = 0; x < w; ++x) {
                const bool clear = bmp.bits[y * stride + x] == transparent;
                bmp.alpha[y * w + x] = clear ? 0 : 255;
                any = any || clear;
            }
        if (!any)
            bmp.alpha.clear();
    }
    out = std::move(bmp);
    return true;
}

} // namespace

// out is empty both when decoding fails and when memory runs out, so a caller never sees a
// half-built bitmap.
bool decodeGif(std::span<const uint8_t> file, Bitmap& out) {
    out = Bitmap{};
    try {
        if (readGif(file, out))
            return true;
    } catch (const std::bad_alloc&) {
    }
    out = Bitmap{};
    return false;
}

} // namespace platform
