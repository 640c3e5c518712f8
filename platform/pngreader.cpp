// PNG files to bitmaps through libpng, from memory. libpng's errors jump back here instead
// of ending the process; a bad checksum of a critical chunk is an error.
#include <csetjmp>
#include <cstring>
#include <new>

#include <png.h>

#include "platform/bitmap.h"

namespace platform {

namespace {

// A read cursor over the PNG bytes held in memory. readData keeps pos at or below bytes.size(), so
// bytes.size() - pos never wraps.
struct Source {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

// libpng calls this for each piece of input it needs. A request longer than what remains goes to
// png_error, which reaches onError and jumps back to runDecode's setjmp. For example, with a
// 100-byte file, pos 96 and length 8, the check 8 > 4 fails the decode instead of reading past the
// span.
void readData(png_structp png, png_bytep data, png_size_t length) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    if (length > src->bytes.size() - src->pos)
        png_error(png, "read past the end");
    std::memcpy(data, src->bytes.data() + src->pos, length);
    src->pos += length;
}

// libpng's error handler must not return, so this jumps straight to the setjmp in runDecode, and
// runDecode then returns 0.
[[noreturn]] void onError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// Warnings are ignored; only errors stop a decode.
void onWarning(png_structp, png_const_charp) {}

// Everything touched after setjmp lives here, outside the frame that calls setjmp.
struct Job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Source src;
    Bitmap* out = nullptr;
    // The vectors are owned by readPng's frame and only pointed to here, so a longjmp never skips
    // a destructor.
    std::vector<uint8_t>* samples = nullptr;
    std::vector<png_bytep>* rows = nullptr;
    int channels = 0;
    // Opacity per palette index of a palette file with transparency (empty otherwise).
    std::vector<uint8_t>* indexAlpha = nullptr;
};

// 1 on success, 0 on failure. No object with a destructor lives in this frame.
int runDecode(Job& job) {
    png_structp png = job.png;
    png_infop info = job.info;
    // setjmp returns 0 when first called. A later png_error lands here with 1, so every libpng
    // failure past this point becomes a return of 0.
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_set_read_fn(png, &job.src, readData);
    // libpng's own width and height ceilings are raised to the largest positive int32;
    // Bitmap::sizeAllowed below decides instead, before anything is allocated.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colorType = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    if (!Bitmap::sizeAllowed(width, height))
        return 0;
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    Bitmap& bmp = *job.out;
    bmp.width = static_cast<int32_t>(width);
    bmp.height = -static_cast<int32_t>(height); // top-down
    bool indexed = false;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp colors = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &colors, &count) == 0 || count <= 0 || count > 256)
            return 0;
        // Palette entries take four bytes each, in the order blue, green, red, 0. count was
        // checked to lie between 1 and 256.
        bmp.palette.resize(static_cast<size_t>(count) * 4);
        for (int i = 0; i < count; ++i) {
            uint8_t* e = &bmp.palette[static_cast<size_t>(i) * 4];
            e[0] = colors[i].blue;
            e[1] = colors[i].green;
            e[2] = colors[i].red;
            e[3] = 0;
        }
        if (trns) {
            // Transparent palette entries: the indices stay, the opacity goes to alpha.
            png_bytep table = nullptr;
            int entries = 0;
            if (png_get_tRNS(png, info, &table, &entries, nullptr) != 0 && table && entries > 0) {
                // All 256 indices start fully opaque, so indices past the tRNS table stay opaque,
                // and any 8-bit sample can index this table in readPng. For example, a table {0,
                // 128} makes index 0 transparent, index 1 half opaque and the rest 255.
                job.indexAlpha->assign(256, 255);
                for (int i = 0; i < entries && i < 256; ++i)
                    (*job.indexAlpha)[static_cast<size_t>(i)] = table[i];
            }
        }
        // Samples of 1, 2 or 4 bits become one byte per pixel, which matches the 8-bit indexed
        // layout.
        png_set_packing(png);
        indexed = true;
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !trns) {
        // Gray without tRNS is stored as 8-bit indexed with a gray ramp palette, so index i is the
        // color (i, i, i). A 16-bit gray sample is scaled down to 8 bits.
        bmp.palette.resize(256 * 4);
        for (unsigned i = 0; i < 256; ++i) {
            bmp.palette[i * 4] = bmp.palette[i * 4 + 1] = bmp.palette[i * 4 + 2] =
                static_cast<uint8_t>(i);
            bmp.palette[i * 4 + 3] = 0;
        }
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_scale_16(png);
        indexed = true;
    } else {
        // Every other type ends as 8-bit RGB, or as RGBA when there is alpha or tRNS. That covers
        // gray with tRNS, which becomes RGBA through png_set_gray_to_rgb.
        png_set_expand(png); // palette to RGB, tRNS to alpha, low gray depths to 8
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    job.channels = png_get_channels(png, info);
    const bool alpha = trns || (colorType & PNG_COLOR_MASK_ALPHA);
    // A palette file keeps one channel even when it has tRNS, because its opacity goes to
    // indexAlpha and not to a fourth channel.
    const int expected = indexed ? 1 : alpha ? 4 : 3;
    // This confirms that the transforms produced exactly the layout readPng copies from: 8-bit
    // samples packed without padding.
    if (job.channels != expected || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != static_cast<size_t>(expected) * width)
        return 0;

    const size_t rowBytes = static_cast<size_t>(job.channels) * width;
    // A bad_alloc from resize is a C++ exception and not a longjmp. It passes through readPng,
    // where ReadStructs frees the libpng structs, and decodePng catches it.
    job.samples->resize(rowBytes * height); // bad_alloc is caught by the caller
    job.rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        (*job.rows)[y] = job.samples->data() + rowBytes * y;
    // With interlace handling on, one call runs every interlace pass and leaves the complete image
    // in samples.
    png_read_image(png, job.rows->data());
    png_read_end(png, nullptr);
    return 1;
}

// This frees the libpng structs on every exit from readPng, whether a return or an exception.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

bool readPng(std::span<const uint8_t> file, Bitmap& out) {
    ReadStructs structs;
    structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!structs.png)
        return false;
    structs.info = png_create_info_struct(structs.png);
    if (!structs.info)
        return false;
    std::vector<uint8_t> samples;
    std::vector<png_bytep> rows;
    std::vector<uint8_t> indexAlpha;
    Job job;
    job.png = structs.png;
    job.info = structs.info;
    job.src = {file, 0};
    job.out = &out;
    job.samples = &samples;
    job.rows = &rows;
    job.indexAlpha = &indexAlpha;
    // A failed decode can leave a partly filled out; decodePng clears it.
    if (!runDecode(job))
        return false;
    // The row pointers point into samples, which may be moved into the bitmap below.
    rows = {};

    Bitmap& bmp = out;
    const size_t w = static_cast<size_t>(bmp.width);
    const size_t h = static_cast<size_t>(bmp.pixelHeight());
    if (job.channels == 1) {
        bmp.bitsPerPixel = 8;
        // Each pixel's opacity is looked up through its palette index. The alpha plane is dropped
        // when every pixel turns out opaque.
        if (!indexAlpha.empty()) {
            bmp.alpha.resize(w * h);
            bool translucent = false;
            for (size_t i = 0; i < w * h; ++i) {
                bmp.alpha[i] = indexAlpha[samples[i]];
                translucent = translucent || bmp.alpha[i] != 255;
            }
            if (!translucent)
                bmp.alpha.clear();
        }
        const size_t stride = bmp.stride();
        // When rows need no padding, samples becomes the pixel data without a copy; otherwise each
        // row is copied into a zero-filled padded row.
        if (stride == w) {
            bmp.bits = std::move(samples);
        } else {
            bmp.bits.assign(stride * h, 0);
            for (size_t y = 0; y < h; ++y)
                std::memcpy(&bmp.bits[y * stride], &samples[y * w], w);
        }
        return true;
    }
    // RGB and RGBA samples become 24-bit rows in blue, green, red order. Any alpha goes to a
    // separate plane with one byte per pixel.
    bmp.bitsPerPixel = 24;
    const size_t stride = bmp.stride();
    bmp.bits.assign(stride * h, 0);
    const size_t channels = static_cast<size_t>(job.channels);
    bool translucent = false;
    if (channels == 4)
        bmp.alpha.resize(w * h);
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* s = &samples[y * w * channels];
        uint8_t* d = &bmp.bits[y * stride];
        for (size_t x = 0; x < w; ++x, s += channels, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            if (channels == 4) {
                bmp.alpha[y * w + x] = s[3];
                translucent = translucent || s[3] != 255;
            }
        }
    }
    // An empty alpha plane means the image is fully opaque.
    if (!translucent)
        bmp.alpha.clear();
    return true;
}

} // namespace

// out is reset both before and after a failed decode, so a false return always leaves an empty
// Bitmap. Only bad_alloc is turned into false.
bool decodePng(std::span<const uint8_t> file, Bitmap& out) {
    out = Bitmap{};
    try {
        if (readPng(file, out))
            return true;
    } catch (const std::bad_alloc&) {
    }
    out = Bitmap{};
    return false;
}

} // namespace platform
