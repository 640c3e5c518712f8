#include "pdflib/filters/dctdecode.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>

namespace pdflib {

namespace {

// Progressive files may carry any number of scans; a hostile one spends unbounded time
// on them. Real files use a handful.
constexpr int kMaxScans = 1000;

struct ErrorManager {
    jpeg_error_mgr pub; // first: libjpeg hands us a pointer to it
    std::jmp_buf jump;
};

struct ProgressMonitor {
    jpeg_progress_mgr pub;
    bool tooManyScans = false;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void outputMessage(j_common_ptr cinfo) {
#ifdef VK_DEBUG_JPEG
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    std::fprintf(stderr, "jpeg error occured \n%s\n", text);
#else
    (void)cinfo;
#endif
}

void progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor) {
        auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (d->input_scan_number > kMaxScans) {
            reinterpret_cast<ProgressMonitor*>(cinfo->progress)->tooManyScans = true;
            errorExit(cinfo);
        }
    }
}

// Memory source: the whole stream is there from the start.
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
    // No more data: hand libjpeg an end marker so that a stream without one (or cut
    // short) ends like the standard sources make it end.
    cinfo->src->next_input_byte = kFakeEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    auto* src = cinfo->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        fillInputBuffer(cinfo);
        if (src->next_input_byte == kFakeEoi)
            return; // skipping past the end: leave the end marker in place
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

// Everything the decode touches after setjmp lives here, outside the frame that calls
// setjmp, so nothing needs unwinding when libjpeg jumps back.
struct Job {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    ProgressMonitor monitor;
    jpeg_source_mgr src;
    std::vector<uint8_t>* output;
    size_t maxOutput;
    int colorTransform;
    bool created = false;
};

// Returns 1 on success, 0 on failure. No C++ object with a destructor is created between
// setjmp and the end of this function.
int runDecode(Job& job) {
    j_decompress_ptr cinfo = &job.cinfo;
    if (setjmp(job.err.jump))
        return 0;
    jpeg_create_decompress(cinfo);
    job.created = true;
    cinfo->src = &job.src;
    cinfo->progress = &job.monitor.pub;
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return 0;
    if (cinfo->num_components == 3 && job.colorTransform == 0 &&
        cinfo->jpeg_color_space == JCS_YCbCr)
        cinfo->jpeg_color_space = JCS_RGB;
    else if (cinfo->num_components == 3 && job.colorTransform == 1 &&
             cinfo->jpeg_color_space == JCS_RGB)
        cinfo->jpeg_color_space = JCS_YCbCr;
    jpeg_calc_output_dimensions(cinfo);
    const uint64_t rowBytes = static_cast<uint64_t>(cinfo->output_width) *
                              static_cast<uint64_t>(cinfo->output_components);
    const uint64_t total = rowBytes * cinfo->output_height;
    if (rowBytes == 0 || total > job.maxOutput)
        return 0;
    // libjpeg's own buffers (whole-image coefficient arrays of progressive files) stay
    // within the same bound.
    cinfo->mem->max_memory_to_use = static_cast<long>(job.maxOutput) + (64L << 20);
    if (!jpeg_start_decompress(cinfo))
        return 0;
    std::vector<uint8_t>& out = *job.output;
    out.resize(static_cast<size_t>(total)); // bad_alloc is caught by the caller
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = out.data() + rowBytes * cinfo->output_scanline;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return 0;
    }
    jpeg_finish_decompress(cinfo);
    return 1;
}

} // namespace

bool dctDecode(std::span<const uint8_t> input, std::vector<uint8_t>& output, int colorTransform,
               size_t maxOutput) {
    output.clear();
    Job job{};
    job.output = &output;
    job.maxOutput = maxOutput;
    job.colorTransform = colorTransform;
    job.cinfo.err = jpeg_std_error(&job.err.pub);
    job.err.pub.error_exit = errorExit;
    job.err.pub.output_message = outputMessage;
    job.monitor.pub.progress_monitor = progress;
    job.src.init_source = initSource;
    job.src.fill_input_buffer = fillInputBuffer;
    job.src.skip_input_data = skipInputData;
    job.src.resync_to_restart = jpeg_resync_to_restart;
    job.src.term_source = termSource;
    job.src.next_input_byte = input.data();
    job.src.bytes_in_buffer = input.size();

    int ok = 0;
    try {
        ok = runDecode(job);
    } catch (const std::bad_alloc&) {
        ok = 0;
    }
    if (job.created)
        jpeg_destroy_decompress(&job.cinfo);
    if (!ok) {
        output.clear();
        output.shrink_to_fit();
    }
    return ok != 0;
}

} // namespace pdflib
