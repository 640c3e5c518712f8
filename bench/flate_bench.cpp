// Inflate and deflate throughput on a large stream (MB/s of uncompressed bytes), beside
// Python's zlib on the same bytes (run through python3 when it is available).
//
// Usage: flate_bench [megabytes]   (default 64)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/filters/flatedecode.h"
#include "pdflib/filters/flateencoder.h"

using namespace pdflib;

namespace {

// Content-stream text with numbers, with a noisy image-like run now and then.
std::vector<uint8_t> makeData(size_t size) {
    std::vector<uint8_t> data;
    data.reserve(size);
    // Seed 42 makes every run produce the same bytes, so runs compare with each other and with
    // Python. About one iteration in 32 emits up to 256 bytes of a random walk with steps from -3
    // to +3, which compresses worse than the text lines; both branches stop at exactly size bytes.
    std::mt19937 rng(42);
    char line[128];
    while (data.size() < size) {
        if (rng() % 32 == 0) {
            uint8_t v = static_cast<uint8_t>(rng());
            for (int i = 0; i < 256 && data.size() < size; ++i) {
                v = static_cast<uint8_t>(v + static_cast<int>(rng() % 7) - 3);
                data.push_back(v);
            }
            continue;
        }
        const int n =
            std::snprintf(line, sizeof line, "%.2f %.2f Td (Word%u) Tj %u %u m %u l S\n",
                          (rng() % 60000) / 100.0, (rng() % 80000) / 100.0,
                          static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 612),
                          static_cast<unsigned>(rng() % 792), static_cast<unsigned>(rng() % 612));
        // snprintf returns the formatted length, and these lines stay well under the 128-byte
        // buffer, so n is what was written.
        for (int i = 0; i < n && data.size() < size; ++i)
            data.push_back(static_cast<uint8_t>(line[i]));
    }
    return data;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::vector<uint8_t> data = makeData(megabytes << 20);
    // Sizes are in mebibytes: the default 64 gives 67,108,864 bytes and mb = 64.0, the figure the
    // rates divide.
    const double mb = static_cast<double>(data.size()) / (1 << 20);

    // Deflate (best of 3)
    MemBuffer packed;
    // The sentinel is replaced by the first run's time, and min keeps the fastest of the three.
    double deflateSeconds = 1e9;
    for (int run = 0; run < 3; ++run) {
        MemBuffer sink;
        const auto start = std::chrono::steady_clock::now();
        {
            FlateEncoder encoder(sink, data.size() + data.size() / 10);
            encoder.writeBytes(data.data(), static_cast<int64_t>(data.size()));
            encoder.finish();
        }
        deflateSeconds = std::min(deflateSeconds, seconds(start));
        // packed keeps the last run's output, which the inflate runs decode and the ratio line
        // measures.
        packed = std::move(sink);
    }

    // Inflate (best of 3)
    double inflateSeconds = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::vector<uint8_t> out;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = flateDecode(packed.bytes(), out, data.size() + 1);
        inflateSeconds = std::min(inflateSeconds, seconds(start));
        // Each inflate is compared with the input byte for byte; a mismatch ends with status 1
        // instead of printing a rate.
        if (!ok || out != data) {
            std::fprintf(stderr, "inflate did not give the input back\n");
            return 1;
        }
    }

    std::printf("data: %.1f MB, deflated to %.1f MB (ratio %.2f)\n", mb,
                static_cast<double>(packed.size()) / (1 << 20),
                static_cast<double>(data.size()) / static_cast<double>(packed.size()));
    std::printf("pdflib  deflate (FlateEncoder, level 6): %8.1f MB/s\n", mb / deflateSeconds);
    std::printf("pdflib  inflate (flateDecode):           %8.1f MB/s\n", mb / inflateSeconds);
    std::fflush(stdout);

    // The same bytes through Python's zlib.
    const auto path = std::filesystem::temp_directory_path() / "vk_flate_bench.bin";
    {
        // The data reaches Python through a temporary file; the script's best() also takes the
        // minimum of three perf_counter timings, matching the best-of-three here.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    const std::string script =
        "import sys,time,zlib\n"
        "d=open(sys.argv[1],'rb').read();mb=len(d)/1048576\n"
        "best=lambda f:min((lambda t:(f(),time.perf_counter()-t)[1])(time.perf_counter()) for _ in "
        "range(3))\n"
        "c=zlib.compress(d,6)\n"
        "print('python  deflate (zlib.compress, level 6): %8.1f MB/s' % (mb/best(lambda: "
        "zlib.compress(d,6))))\n"
        "print('python  inflate (zlib.decompress):        %8.1f MB/s' % (mb/best(lambda: "
        "zlib.decompress(c))))\n";
    const auto scriptPath = std::filesystem::temp_directory_path() / "vk_flate_bench.py";
    {
        std::ofstream f(scriptPath);
        f << script;
    }
    const std::string command = "python3 " + scriptPath.string() + " " + path.string();
    // A nonzero status, for instance when python3 cannot run, only prints a note; both temporary
    // files are removed either way.
    if (std::system(command.c_str()) != 0)
        std::printf("python3 comparison not available\n");
    std::filesystem::remove(path);
    std::filesystem::remove(scriptPath);
    return 0;
}
