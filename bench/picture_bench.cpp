// What a signature picture adds to a signing run: decoding the file and writing its image
// XObject (JPEG re-compression at quality 95, or Flate for palette pictures) into an open
// document. Inputs are made in memory: a 2000 x 1000 photograph-like JPEG (written by the
// image writer itself), and the same picture as a 24-bit and an 8-bit palette BMP.
//
// Wall time and this process's CPU time are both shown: on a busy machine the CPU time is
// the figure that stays comparable.
//
// Usage: picture_bench [--runs N] [--file PATH]
// (median wall time of N runs per input, default 15; --file adds a picture file as input)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/appearance/imagexobject.h"
#include "pdflib/appearance/pdfimage.h"
#include "pdflib/document/pdfmem.h"
#include "pdflib/document/pdfobjects.h"

using namespace pdflib;

namespace {

constexpr int kWidth = 2000;
constexpr int kHeight = 1000;

// Smooth gradients with some texture, like a scanned or photographed signature.
platform::Bitmap photo(int bitsPerPixel) {
    platform::Bitmap bmp;
    bmp.width = kWidth;
    bmp.height = kHeight;
    bmp.bitsPerPixel = bitsPerPixel;
    bmp.bits.assign(bmp.stride() * kHeight, 0);
    if (bitsPerPixel == 8) {
        bmp.palette.resize(256 * 4);
        for (int i = 0; i < 256; ++i) {
            bmp.palette[i * 4] = static_cast<uint8_t>(i);
            bmp.palette[i * 4 + 1] = static_cast<uint8_t>(255 - i);
            bmp.palette[i * 4 + 2] = static_cast<uint8_t>(i / 2);
        }
    }
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = bmp.bits.data() + static_cast<size_t>(y) * bmp.stride();
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>((seed >> 16) & 15);
            const int v = static_cast<int>(128 + 100 * std::sin(x / 150.0) * std::cos(y / 90.0));
            if (bitsPerPixel == 8) {
                row[x] = static_cast<uint8_t>(std::clamp(v + noise, 0, 255));
            } else {
                row[3 * x] = static_cast<uint8_t>(std::clamp(v + noise, 0, 255));
                row[3 * x + 1] = static_cast<uint8_t>(std::clamp(255 - v, 0, 255));
                row[3 * x + 2] = static_cast<uint8_t>(std::clamp(x * 255 / kWidth, 0, 255));
            }
        }
    }
    return bmp;
}

std::vector<uint8_t> bmpFile(const platform::Bitmap& bmp) {
    const uint32_t table = static_cast<uint32_t>(bmp.palette.size());
    const uint32_t off = 14 + 40 + table;
    const uint32_t size = off + static_cast<uint32_t>(bmp.bits.size());
    std::vector<uint8_t> out(off, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, size);
    put32(10, off);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(bmp.width));
    put32(22, static_cast<uint32_t>(bmp.height));
    out[26] = 1;
    out[28] = static_cast<uint8_t>(bmp.bitsPerPixel);
    std::memcpy(out.data() + 54, bmp.palette.data(), table);
    out.insert(out.end(), bmp.bits.begin(), bmp.bits.end());
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::string extra;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--file") == 0)
            extra = argv[i + 1];
    }

    std::ifstream in(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", std::ios::binary);
    const std::vector<uint8_t> pdf{std::istreambuf_iterator<char>(in), {}};

    const platform::Bitmap rgb = photo(24);
    PdfObjects scratch;
    PdfImage writer;
    MemBuffer jpeg;
    if (!writer.putDib(scratch, rgb, 0, jpeg)) {
        std::fprintf(stderr, "cannot make the JPEG input\n");
        return 1;
    }
    struct Input {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    std::vector<Input> inputs = {
        {"jpeg 2000x1000", {jpeg.bytes().begin(), jpeg.bytes().end()}},
        {"bmp24 2000x1000", bmpFile(rgb)},
        {"bmp8 2000x1000", bmpFile(photo(8))},
    };
    if (!extra.empty()) {
        std::ifstream file(extra, std::ios::binary);
        inputs.push_back({"--file", {std::istreambuf_iterator<char>(file), {}}});
    }
    std::printf("%-16s %9s %9s %9s %10s %8s\n", "input", "fileKB", "load ms", "write ms",
                "total ms", "cpu ms");
    for (const Input& input : inputs) {
        std::vector<double> load, write, cpu;
        size_t written = 0;
        for (int r = 0; r < runs; ++r) {
            PdfMem doc{std::vector<uint8_t>(pdf)};
            const std::clock_t c0 = std::clock();
            const auto t0 = std::chrono::steady_clock::now();
            PictureLoader loader;
            if (!loader.loadBytes(input.bytes)) {
                std::fprintf(stderr, "%s: not loaded\n", input.label);
                return 1;
            }
            const auto t1 = std::chrono::steady_clock::now();
            const ImageXObject& image = ImageXObject::create(doc, loader, 200);
            const auto t2 = std::chrono::steady_clock::now();
            cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
            written = image.data.size();
            load.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            write.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::vector<double> total(load.size());
        for (size_t i = 0; i < total.size(); ++i)
            total[i] = load[i] + write[i];
        std::printf("%-16s %9zu %9.1f %9.1f %10.1f %8.1f   (image stream %zu KB)\n", input.label,
                    input.bytes.size() / 1024, median(load), median(write), median(total),
                    median(cpu), written / 1024);
    }
    return 0;
}
