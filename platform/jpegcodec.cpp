/*
 * Decodes JPEG data held in memory into packed sample rows, and encodes rows supplied by a
 * callback into JPEG chunks passed to a sink, both through libjpeg. libjpeg reports errors by
 * calling back, so each job struct holds the library state and an error manager with a jmp_buf.
 * runDecode and runCompress call setjmp, and the callbacks longjmp back there with a message. The
 * public wrappers set up the managers and callbacks, catch bad_alloc, destroy the libjpeg object
 * if it was created, and pass the message out through reason.
 */
#include "platform/jpegcodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include <jpeglib.h>

namespace platform {

namespace {

// Progressive files may carry any number of scans; a hostile one spends unbounded time on
// them. Real files use a handful.
constexpr int kMaxScans = 1000;

// pub must stay the first member, because libjpeg passes back a pointer to it, which is cast to
// ErrorManager*.
struct ErrorManager {
    jpeg_error_mgr pub; // first: libjpeg hands us a pointer to it
    std::jmp_buf jump;
    // libjpeg's message for the error that ended the decode, or ours.
    char message[JMSG_LENGTH_MAX] = {};
};

// Records our own reason and jumps to the setjmp in runDecode or runCompress, which then returns
// 0.
[[noreturn]] void fail(j_common_ptr cinfo, const char* why) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "%s", why);
    std::longjmp(err->jump, 1);
}

// Replaces libjpeg's default error exit, which would end the process. The library's formatted
// message is kept instead.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped.
void silentMessage(j_common_ptr) {}

// libjpeg calls this while it works; a stream that passes 1000 scans is stopped.
void progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
        fail(cinfo, "more scans than a picture needs");
}

// Everything touched after setjmp lives here, outside the frame that calls setjmp, so
// nothing needs unwinding when libjpeg jumps back.
struct Job {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr monitor;
    jpeg_source_mgr src;
    const JpegDecodeOptions* options;
    JpegSamples* out;
    // Set right after jpeg_create_decompress, so the wrapper calls destroy only for an object that
    // exists.
    bool created = false;
    bool rowsDone = false;
};

// Memory source: the whole stream is there from the start.
const JOCTET kEoi[2] = {0xFF, JPEG_EOI};

// Nothing to set up or release, because the whole buffer is handed over in src before decoding
// starts.
void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// No more data: an end marker, unless every row must come from the data and some are
// still missing.
boolean fillInputBuffer(j_decompress_ptr cinfo) {
    const Job* job = static_cast<const Job*>(cinfo->client_data);
    // Unless every row is required, a fake end marker lets libjpeg finish the image from the data
    // it has.
    if (job->options->requireAllRows && !job->rowsDone)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "the data is cut short");
    cinfo->src->next_input_byte = kEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

// For example, with 10 bytes left and a skip of 30, count becomes 20 and the buffer becomes the
// end marker. The function returns there rather than stepping into the marker. Under
// requireAllRows such a skip fails at once.
void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    const Job* job = static_cast<const Job*>(cinfo->client_data);
    if (job->options->requireAllRows && static_cast<unsigned long>(count) > src->bytes_in_buffer)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "the data is cut short");
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        fillInputBuffer(cinfo);
        if (src->next_input_byte == kEoi)
            return; // skipping past the end: leave the end marker in place
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

// 1 on success, 0 on failure. No object with a destructor lives in this frame.
int runDecode(Job& job) {
    j_decompress_ptr cinfo = &job.cinfo;
    const JpegDecodeOptions& options = *job.options;
    // setjmp returns 0 on the first pass and nonzero when a callback jumps back after an error.
    if (setjmp(job.err.jump))
        return 0;
    jpeg_create_decompress(cinfo);
    job.created = true;
    // The source callbacks find the job through client_data.
    cinfo->client_data = &job;
    cinfo->src = &job.src;
    cinfo->progress = &job.monitor;
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "no JPEG header");
    // A maxPixels of 0 means no limit. The product is taken in 64 bits: 70000 × 70000 is about 4.9
    // billion.
    if (options.maxPixels != 0 &&
        static_cast<uint64_t>(cinfo->image_width) * cinfo->image_height > options.maxPixels)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "too many pixels");
    // colorTransform 0 treats three-component data as RGB, 1 treats it as YCbCr, and any other
    // value keeps libjpeg's reading of the markers.
    if (cinfo->num_components == 3 && options.colorTransform == 0 &&
        cinfo->jpeg_color_space == JCS_YCbCr)
        cinfo->jpeg_color_space = JCS_RGB;
    else if (cinfo->num_components == 3 && options.colorTransform == 1 &&
             cinfo->jpeg_color_space == JCS_RGB)
        cinfo->jpeg_color_space = JCS_YCbCr;
    // Grayscale stays gray, and CMYK and YCCK come out as CMYK. Everything else comes out as BGR
    // when the library has colour-space extensions, otherwise as RGB with bgr false.
    if (options.colours == JpegDecodeOptions::Colours::GrayBgrOrCmyk) {
        const bool gray = cinfo->jpeg_color_space == JCS_GRAYSCALE;
        const bool cmyk =
            cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
#ifdef JCS_EXTENSIONS
        const J_COLOR_SPACE rgbOut = JCS_EXT_BGR;
#else
        const J_COLOR_SPACE rgbOut = JCS_RGB;
#endif
        cinfo->out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : rgbOut;
        job.out->bgr = !gray && !cmyk && rgbOut != JCS_RGB;
    }
    jpeg_calc_output_dimensions(cinfo);
    // For example, 100 pixels wide with 3 components gives 300 bytes per row, and 50 rows give
    // 15000. A row size of 0 is refused.
    const uint64_t rowBytes = static_cast<uint64_t>(cinfo->output_width) *
                              static_cast<uint64_t>(cinfo->output_components);
    const uint64_t total = rowBytes * cinfo->output_height;
    if (rowBytes == 0 || total > options.maxSampleBytes)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "too many samples");
    // libjpeg's working memory is capped, and the cap is clamped to what fits in a long.
    cinfo->mem->max_memory_to_use = static_cast<long>(
        std::min<size_t>(options.maxLibraryMemory, std::numeric_limits<long>::max()));
    if (!jpeg_start_decompress(cinfo))
        fail(reinterpret_cast<j_common_ptr>(cinfo), "the decoder did not start");
    JpegSamples& out = *job.out;
    out.width = cinfo->output_width;
    out.height = cinfo->output_height;
    out.components = cinfo->output_components;
    out.adobeMarker = cinfo->saw_Adobe_marker;
    out.samples.resize(static_cast<size_t>(total)); // bad_alloc is caught by the caller
    while (cinfo->output_scanline < cinfo->output_height) {
        // Each scanline is decoded straight into its place in out.samples.
        JSAMPROW row = out.samples.data() + rowBytes * cinfo->output_scanline;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            fail(reinterpret_cast<j_common_ptr>(cinfo), "a row could not be read");
    }
    // Set before finishing, so reaching the end of the data while finishing does not count as cut
    // short.
    job.rowsDone = true;
    jpeg_finish_decompress(cinfo);
    return 1;
}

// --- compression into a sink ---

constexpr size_t kJpegChunk = 4096;

// libjpeg writes compressed bytes into buffer, and the destination callbacks forward each filled
// chunk to the sink.
struct EncodeJob {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    jpeg_destination_mgr dest;
    JOCTET buffer[kJpegChunk];
    const JpegEncodeInput* input;
    const std::function<const uint8_t*(uint32_t)>* row;
    const std::function<bool(const uint8_t*, size_t)>* sink;
    bool created = false;
};

EncodeJob* encodeJobOf(j_compress_ptr cinfo) {
    return static_cast<EncodeJob*>(cinfo->client_data);
}

void initDestination(j_compress_ptr cinfo) {
    EncodeJob* job = encodeJobOf(cinfo);
    cinfo->dest->next_output_byte = job->buffer;
    cinfo->dest->free_in_buffer = kJpegChunk;
}

// libjpeg calls this when the buffer is full, so the whole chunk of 4096 bytes is handed to the
// sink.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    EncodeJob* job = encodeJobOf(cinfo);
    if (!(*job->sink)(job->buffer, kJpegChunk))
        fail(reinterpret_cast<j_common_ptr>(cinfo), "the output could not be written");
    cinfo->dest->next_output_byte = job->buffer;
    cinfo->dest->free_in_buffer = kJpegChunk;
    return TRUE;
}

// Called from jpeg_finish_compress; only the used part of the last chunk is passed on.
void termDestination(j_compress_ptr cinfo) {
    EncodeJob* job = encodeJobOf(cinfo);
    const size_t used = kJpegChunk - cinfo->dest->free_in_buffer;
    if (!(*job->sink)(job->buffer, used))
        fail(reinterpret_cast<j_common_ptr>(cinfo), "the output could not be written");
}

// 1 on success, 0 on failure. No object with a destructor lives in this frame.
int runCompress(EncodeJob& job) {
    j_compress_ptr cinfo = &job.cinfo;
    if (setjmp(job.err.jump))
        return 0;
    jpeg_create_compress(cinfo);
    job.created = true;
    cinfo->client_data = &job;
    cinfo->dest = &job.dest;
    const JpegEncodeInput& input = *job.input;
    cinfo->image_width = static_cast<JDIMENSION>(input.width);
    cinfo->image_height = static_cast<JDIMENSION>(input.height);
    // The default input is 3-byte RGB.
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
#ifdef JCS_EXTENSIONS
    // Bgrx rows have 4 bytes per pixel; the fourth byte is ignored.
    if (input.layout != JpegEncodeInput::Layout::Rgb) {
        const bool bgrx = input.layout == JpegEncodeInput::Layout::Bgrx;
        cinfo->input_components = bgrx ? 4 : 3;
        cinfo->in_color_space = bgrx ? JCS_EXT_BGRX : JCS_EXT_BGR;
    }
#else
    if (input.layout != JpegEncodeInput::Layout::Rgb)
        fail(reinterpret_cast<j_common_ptr>(cinfo), "blue, green, red rows are not supported");
#endif
    jpeg_set_defaults(cinfo);
    // TRUE limits the quantisation tables to baseline values.
    jpeg_set_quality(cinfo, input.quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg only reads the rows it is given.
        JSAMPROW row = const_cast<JSAMPROW>((*job.row)(cinfo->next_scanline));
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return 1;
}

} // namespace

// Lets callers know whether Bgr and Bgrx layouts will be accepted or will fail.
bool jpegTakesBgr() {
#ifdef JCS_EXTENSIONS
    return true;
#else
    return false;
#endif
}

bool encodeJpeg(const JpegEncodeInput& input, const std::function<const uint8_t*(uint32_t)>& row,
                const std::function<bool(const uint8_t*, size_t)>& sink, std::string* reason) {
    auto job = std::make_unique<EncodeJob>();
    job->input = &input;
    job->row = &row;
    job->sink = &sink;
    // The error manager is installed before jpeg_create_compress, which needs it.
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
        std::snprintf(job->err.message, sizeof job->err.message, "out of memory");
        ok = 0;
    }
    // Destroy runs both after success and after a failure that jumped back.
    if (job->created)
        jpeg_destroy_compress(&job->cinfo);
    if (!ok && reason)
        *reason = job->err.message;
    return ok != 0;
}

// out is reset at the start and again on failure, so a failure never leaves partial samples.
bool decodeJpegSamples(std::span<const uint8_t> data, const JpegDecodeOptions& options,
                       JpegSamples& out, std::string* reason) {
    out = JpegSamples{};
    // Value-initialising zeroes the libjpeg structs and the flags before any field is set.
    Job job{};
    job.options = &options;
    job.out = &out;
    job.cinfo.err = jpeg_std_error(&job.err.pub);
    job.err.pub.error_exit = errorExit;
    job.err.pub.output_message = silentMessage;
    job.monitor.progress_monitor = progress;
    job.src.init_source = initSource;
    job.src.fill_input_buffer = fillInputBuffer;
    job.src.skip_input_data = skipInputData;
    job.src.resync_to_restart = jpeg_resync_to_restart;
    job.src.term_source = termSource;
    job.src.next_input_byte = data.data();
    job.src.bytes_in_buffer = data.size();

    int ok = 0;
    try {
        ok = runDecode(job);
    } catch (const std::bad_alloc&) {
        std::snprintf(job.err.message, sizeof job.err.message, "out of memory");
        ok = 0;
    }
    if (job.created)
        jpeg_destroy_decompress(&job.cinfo);
    if (!ok) {
        if (reason)
            *reason = job.err.message;
        out = JpegSamples{};
    }
    return ok != 0;
}

} // namespace platform
