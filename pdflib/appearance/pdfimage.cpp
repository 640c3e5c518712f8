#include "pdflib/appearance/pdfimage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>

#include "pdflib/document/pdfobjects.h"
#include "pdflib/document/streamdict.h"
#include "pdflib/filters/flateencoder.h"

namespace pdflib {

namespace {

constexpr size_t kPaletteChunk = 1000;
constexpr size_t kSampleChunk = 10000;
constexpr size_t kJpegChunk = 4096;

// --- JPEG compression into a byte sink ---

struct ErrorManager {
    jpeg_error_mgr pub; // first: libjpeg hands us a pointer to it
    std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
#ifdef VK_DEBUG_JPEG
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    std::fprintf(stderr, "jpeg error occured \n%s\n", text);
#endif
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void silentMessage(j_common_ptr) {}

// Everything touched after setjmp lives here, outside the frame that calls setjmp.
struct Job {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    jpeg_destination_mgr dest;
    JOCTET buffer[kJpegChunk];
    WriteBytes* sink;
    const platform::Bitmap* bitmap;
    std::vector<uint8_t>* row;
    bool created = false;
};

Job* jobOf(j_compress_ptr cinfo) {
    return static_cast<Job*>(cinfo->client_data);
}

void initDestination(j_compress_ptr cinfo) {
    Job* job = jobOf(cinfo);
    cinfo->dest->next_output_byte = job->buffer;
    cinfo->dest->free_in_buffer = kJpegChunk;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    Job* job = jobOf(cinfo);
    if (!job->sink->writeBytes(job->buffer, static_cast<int64_t>(kJpegChunk)))
        errorExit(reinterpret_cast<j_common_ptr>(cinfo));
    cinfo->dest->next_output_byte = job->buffer;
    cinfo->dest->free_in_buffer = kJpegChunk;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    Job* job = jobOf(cinfo);
    const size_t used = kJpegChunk - cinfo->dest->free_in_buffer;
    if (!job->sink->writeBytes(job->buffer, static_cast<int64_t>(used)))
        errorExit(reinterpret_cast<j_common_ptr>(cinfo));
}

// 1 on success, 0 on failure. No object with a destructor lives in this frame.
int runCompress(Job& job) {
    j_compress_ptr cinfo = &job.cinfo;
    if (setjmp(job.err.jump))
        return 0;
    jpeg_create_compress(cinfo);
    job.created = true;
    cinfo->client_data = &job;
    cinfo->dest = &job.dest;
    const platform::Bitmap& bmp = *job.bitmap;
    cinfo->image_width = static_cast<JDIMENSION>(bmp.width);
    cinfo->image_height = static_cast<JDIMENSION>(bmp.pixelHeight());
    // 24- and 32-bit rows go in as they are where libjpeg takes blue, green, red order.
    bool direct = false;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
#ifdef JCS_EXTENSIONS
    if (bmp.bitsPerPixel == 24 || bmp.bitsPerPixel == 32) {
        direct = true;
        cinfo->input_components = bmp.bitsPerPixel / 8;
        cinfo->in_color_space = bmp.bitsPerPixel == 24 ? JCS_EXT_BGR : JCS_EXT_BGRX;
    }
#endif
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, PdfImage::kJpegQuality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        const int32_t y = static_cast<int32_t>(cinfo->next_scanline);
        JSAMPROW row = job.row->data();
        if (direct) // libjpeg only reads the rows it is given
            row = const_cast<JSAMPROW>(bmp.topDownRow(y));
        else
            PdfImage::rowSamples(bmp, y, job.row->data());
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return 1;
}

bool compressJpeg(const platform::Bitmap& bitmap, WriteBytes& sink) {
    std::vector<uint8_t> row(PdfImage::rowBytes(bitmap));
    auto job = std::make_unique<Job>();
    job->sink = &sink;
    job->bitmap = &bitmap;
    job->row = &row;
    job->cinfo.err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = errorExit;
    job->err.pub.output_message = silentMessage;
    job->dest.init_destination = initDestination;
    job->dest.empty_output_buffer = emptyOutputBuffer;
    job->dest.term_destination = termDestination;
    int ok = 0;
    try {
        ok = runCompress(*job);
    } catch (const std::bad_alloc&) {
        ok = 0;
    }
    if (job->created)
        jpeg_destroy_compress(&job->cinfo);
    return ok != 0;
}

// A Flate stream object holding `bytes`, stored at the next free number.
int storeFlateStream(PdfObjects& objects, const uint8_t* bytes, size_t length, size_t chunk,
                     TokPtr dict) {
    const int n = nextFreeObjNum(objects);
    auto stream = std::make_unique<StreamDict>(n, nullptr);
    {
        FlateEncoder encoder(stream->data, chunk);
        encoder.writeBytes(bytes, static_cast<int64_t>(length));
        encoder.finish();
    }
    dict->addEntry("/Length", static_cast<int>(stream->data.size()));
    dict->addEntry("/Filter", "/FlateDecode");
    dict->setObjNum(n);
    stream->value = std::move(dict);
    stream->changed = true;
    objects.setObject(n, std::move(stream));
    return n;
}

unsigned luminance(const uint8_t* bgr) {
    return 299u * bgr[2] + 587u * bgr[1] + 114u * bgr[0];
}

} // namespace

int nextFreeObjNum(const PdfObjects& objects) {
    return objects.count() == 0 ? 1 : objects.count();
}

uint8_t PdfImage::expand5(unsigned v) {
    if (v == 0)
        return 0;
    if (v >= 31)
        return 255;
    return static_cast<uint8_t>(8 * v + 8);
}

size_t PdfImage::rowBytes(const platform::Bitmap& bitmap) {
    const size_t w = static_cast<size_t>(bitmap.width);
    switch (bitmap.bitsPerPixel) {
    case 1:
        return (w + 7) / 8;
    case 4:
        return (w + 1) / 2;
    case 8:
        return w;
    default:
        return 3 * w;
    }
}

void PdfImage::rowSamples(const platform::Bitmap& bitmap, int32_t y, uint8_t* row) {
    const uint8_t* src = bitmap.topDownRow(y);
    const size_t w = static_cast<size_t>(bitmap.width);
    switch (bitmap.bitsPerPixel) {
    case 1:
    case 4:
    case 8:
        std::memcpy(row, src, rowBytes(bitmap));
        break;
    case 16:
        for (size_t x = 0; x < w; ++x, row += 3) {
            const unsigned v = static_cast<unsigned>(src[2 * x] | src[2 * x + 1] << 8);
            row[0] = expand5((v >> 10) & 0x1F);
            row[1] = expand5((v >> 5) & 0x1F);
            row[2] = expand5(v & 0x1F);
        }
        break;
    case 24:
        for (size_t x = 0; x < w; ++x, src += 3, row += 3) {
            row[0] = src[2];
            row[1] = src[1];
            row[2] = src[0];
        }
        break;
    case 32:
        for (size_t x = 0; x < w; ++x, src += 4, row += 3) {
            row[0] = src[2];
            row[1] = src[1];
            row[2] = src[0];
        }
        break;
    default:
        break;
    }
}

bool PdfImage::putDib(PdfObjects& objects, const platform::Bitmap& bitmap, int widthPoints,
                      MemBuffer& sink) {
    (void)widthPoints; // the target resolution never asks for resampling
    const int bpp = bitmap.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    const int32_t rows = bitmap.pixelHeight();
    if (bitmap.width <= 0 || rows <= 0 ||
        bitmap.bits.size() / bitmap.stride() < static_cast<size_t>(rows))
        return false;
    const bool rgb = bpp >= 16;
    imageMask = bpp == 1;
    bitsPerComponent = rgb ? 8 : bpp;
    colorSpace = rgb ? "/DeviceRGB" : imageMask ? "" : "/Indexed";

    if (imageMask && bitmap.paletteCount() >= 2)
        invertMask = luminance(&bitmap.palette[0]) > luminance(&bitmap.palette[4]);

    if (bpp == 4 || bpp == 8) {
        const size_t entries = size_t{1} << bpp;
        palette.assign(std::min(entries * 3, kMaxPaletteBytes), 0);
        const size_t used = std::min(bitmap.paletteCount(), entries);
        for (size_t i = 0; i < used; ++i) {
            palette[3 * i] = bitmap.palette[4 * i + 2];
            palette[3 * i + 1] = bitmap.palette[4 * i + 1];
            palette[3 * i + 2] = bitmap.palette[4 * i];
        }
        paletteObjNum = storeFlateStream(objects, palette.data(), palette.size(), kPaletteChunk,
                                         Tok::makeDict());
    }

    jpeg = rgb && bitmap.width > kJpegMinSide && rows > kJpegMinSide;
    if (jpeg) {
        if (!compressJpeg(bitmap, sink))
            return false;
    } else {
        FlateEncoder encoder(sink, kSampleChunk);
        std::vector<uint8_t> row(rowBytes(bitmap));
        for (int32_t y = 0; y < rows; ++y) {
            rowSamples(bitmap, y, row.data());
            encoder.writeBytes(row.data(), static_cast<int64_t>(row.size()));
        }
        encoder.finish();
    }

    const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(rows);
    if (!imageMask && bitmap.alpha.size() == pixels) {
        TokPtr dict = Tok::makeDict();
        dict->addEntry("/Type", "/XObject");
        dict->addEntry("/Subtype", "/Image");
        dict->addEntry("/BitsPerComponent", 8);
        dict->addEntry("/ColorSpace", "/DeviceGray");
        dict->addEntry("/Width", bitmap.width);
        dict->addEntry("/Height", rows);
        softMaskObjNum = storeFlateStream(objects, bitmap.alpha.data(), bitmap.alpha.size(),
                                          kSampleChunk, std::move(dict));
    }
    return true;
}

} // namespace pdflib
