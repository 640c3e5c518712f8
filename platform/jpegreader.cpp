// JPEG files to bitmaps through libjpeg (6b interface), from memory, with an error manager
// that returns control instead of ending the process.
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>

#include "platform/bitmap.h"
#include "platform/exiforientation.h"

namespace platform {

namespace {

// A hostile progressive file may carry any number of scans; real files use a handful.
constexpr int kMaxScans = 1000;

struct ErrorManager {
    jpeg_error_mgr pub; // first: libjpeg hands us a pointer to it
    std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void silentMessage(j_common_ptr) {}

void progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
        errorExit(cinfo);
}

const JOCTET kEoi[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

struct Job;
bool rowsDone(const Job* job);

// The whole file is in the buffer from the start. Asking for more before every row is out
// means the data is cut short: that is an error, not a picture padded with gray. A file that
// only lacks its end marker after the last row is accepted.
boolean fillInputBuffer(j_decompress_ptr cinfo) {
    if (!rowsDone(static_cast<const Job*>(cinfo->client_data)))
        errorExit(reinterpret_cast<j_common_ptr>(cinfo));
    cinfo->src->next_input_byte = kEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer)
        errorExit(reinterpret_cast<j_common_ptr>(cinfo));
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

// Everything touched after setjmp lives here, outside the frame that calls setjmp.
struct Job {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr monitor;
    jpeg_source_mgr src;
    Bitmap* out;
    std::vector<uint8_t>* row;
    bool created = false;
    bool rowsDone = false;
};

bool rowsDone(const Job* job) {
    return job->rowsDone;
}

uint8_t cmykChannel(unsigned c, unsigned k, bool inverted) {
    // Adobe files store the inks inverted (0 = full ink).
    if (inverted)
        return static_cast<uint8_t>(c * k / 255);
    return static_cast<uint8_t>((255 - c) * (255 - k) / 255);
}

// 1 on success, 0 on failure. No object with a destructor lives in this frame.
int runDecode(Job& job) {
    j_decompress_ptr cinfo = &job.cinfo;
    if (setjmp(job.err.jump))
        return 0;
    jpeg_create_decompress(cinfo);
    job.created = true;
    cinfo->client_data = &job;
    cinfo->src = &job.src;
    cinfo->progress = &job.monitor;
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return 0;
    if (!Bitmap::sizeAllowed(cinfo->image_width, cinfo->image_height))
        return 0;
    const bool gray = cinfo->jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    // Colour files straight into the bitmap's blue, green, red order where libjpeg offers it.
#ifdef JCS_EXTENSIONS
    const J_COLOR_SPACE rgbOut = JCS_EXT_BGR;
#else
    const J_COLOR_SPACE rgbOut = JCS_RGB;
#endif
    cinfo->out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : rgbOut;
    // Whole-image buffers of progressive files stay within the sample limit too.
    cinfo->mem->max_memory_to_use = static_cast<long>(kMaxPicturePixels * 4);
    if (!jpeg_start_decompress(cinfo))
        return 0;
    const int comps = cinfo->output_components;
    if ((gray && comps != 1) || (cmyk && comps != 4) || (!gray && !cmyk && comps != 3))
        return 0;

    Bitmap& bmp = *job.out;
    bmp.width = static_cast<int32_t>(cinfo->output_width);
    bmp.height = -static_cast<int32_t>(cinfo->output_height); // top-down
    bmp.bitsPerPixel = gray ? 8 : 24;
    if (gray) {
        bmp.palette.resize(256 * 4);
        for (unsigned i = 0; i < 256; ++i) {
            bmp.palette[i * 4] = bmp.palette[i * 4 + 1] = bmp.palette[i * 4 + 2] =
                static_cast<uint8_t>(i);
            bmp.palette[i * 4 + 3] = 0;
        }
    }
    const size_t stride = bmp.stride();
    bmp.bits.assign(stride * cinfo->output_height, 0); // bad_alloc is caught by the caller
    job.row->resize(static_cast<size_t>(comps) * cinfo->output_width);
    const bool inverted = cinfo->saw_Adobe_marker;
    while (cinfo->output_scanline < cinfo->output_height) {
        uint8_t* dst = bmp.bits.data() + stride * cinfo->output_scanline;
        const bool direct = gray || (!cmyk && rgbOut != JCS_RGB);
        JSAMPROW row = direct ? dst : job.row->data();
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return 0;
        if (direct)
            continue;
        const uint8_t* s = job.row->data();
        if (cmyk) {
            for (JDIMENSION x = 0; x < cinfo->output_width; ++x, s += 4, dst += 3) {
                dst[0] = cmykChannel(s[2], s[3], inverted);
                dst[1] = cmykChannel(s[1], s[3], inverted);
                dst[2] = cmykChannel(s[0], s[3], inverted);
            }
        } else {
            for (JDIMENSION x = 0; x < cinfo->output_width; ++x, s += 3, dst += 3) {
                dst[0] = s[2];
                dst[1] = s[1];
                dst[2] = s[0];
            }
        }
    }
    job.rowsDone = true;
    jpeg_finish_decompress(cinfo);
    return 1;
}

} // namespace

bool decodeJpeg(std::span<const uint8_t> file, Bitmap& out) {
    out = Bitmap{};
    if (file.empty())
        return false;
    std::vector<uint8_t> row;
    Job job{};
    job.out = &out;
    job.row = &row;
    job.cinfo.err = jpeg_std_error(&job.err.pub);
    job.err.pub.error_exit = errorExit;
    job.err.pub.output_message = silentMessage;
    job.monitor.progress_monitor = progress;
    job.src.init_source = initSource;
    job.src.fill_input_buffer = fillInputBuffer;
    job.src.skip_input_data = skipInputData;
    job.src.resync_to_restart = jpeg_resync_to_restart;
    job.src.term_source = termSource;
    job.src.next_input_byte = file.data();
    job.src.bytes_in_buffer = file.size();

    int ok = 0;
    try {
        ok = runDecode(job);
        if (ok)
            applyOrientation(out, jpegExifOrientation(file));
    } catch (const std::bad_alloc&) {
        ok = 0;
    }
    if (job.created)
        jpeg_destroy_decompress(&job.cinfo);
    if (!ok)
        out = Bitmap{};
    return ok != 0;
}

} // namespace platform
