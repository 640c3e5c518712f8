// Parses, indexes and writes back a synthetic document body of many small objects, the
// load a 150,000-object file puts on the value layer. Prints the time of each phase and the
// peak memory (times are processor time). Usage: tokparse [object count, default 150000]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/membuffer.h"
#include "pdflib/document/pagedict.h"
#include "pdflib/document/pdfobjects.h"
#include "pdflib/syntax/instream.h"
#include "pdflib/syntax/tokparser.h"
#include "pdflib/syntax/tokwriter.h"

using namespace pdflib;
// Processor time, so that other work on a shared machine does not count.
struct Clock {
    using time_point = double;
    // Returns milliseconds, built from the seconds and nanoseconds parts.
    static double now() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
};

namespace {

double msSince(double start) {
    return Clock::now() - start;
}

} // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 through atoi, which means no objects are built.
    const int count = argc > 1 ? std::atoi(argv[1]) : 150000;
    std::string body;
    // Indexed by object number, so slot 0 stays unused.
    std::vector<int32_t> offsets(static_cast<size_t>(count) + 1, 0);
    // Reserves an estimated 200 bytes per object so the string does not keep reallocating while it
    // grows.
    body.reserve(static_cast<size_t>(count) * 200);
    for (int n = 1; n <= count; ++n) {
        offsets[static_cast<size_t>(n)] = static_cast<int32_t>(body.size());
        body += std::to_string(n) + " 0 obj\n";
        // Every third object is a page. Object 3, for example, points to 2 as Contents and 1 as
        // Annots. Every page names 1 as Parent and 2 as its font, so object 1 gathers many
        // referrers.
        if (n % 3 == 0)
            body += "<< /Type /Page /Parent 1 0 R /Contents [" + std::to_string(n - 1) +
                    " 0 R] /MediaBox [0 0 612 792.5] /Resources << /Font << /F1 2 0 R >> >> "
                    "/Annots [" +
                    std::to_string(n - 2) + " 0 R] >>\n";
        else
            body += "<< /Length 10 /Filter /FlateDecode /Title (A title \\(with\\) parens) "
                    "/ID [<0123456789abcdef> <fedcba9876543210>] /Flag true >>\n";
        body += "endobj\n";
    }
    std::printf("body: %d objects, %zu bytes\n", count, body.size());

    auto start = Clock::now();
    PdfObjects table;
    InStream in(body);
    TokParser parser;
    parser.init(nullptr, &in, &table);
    for (int n = 1; n <= count; ++n) {
        // Jumps to the start of object n, then searches up to 32 bytes ahead for the obj keyword
        // before parsing.
        in.pos = offsets[static_cast<size_t>(n)];
        in.findForward("obj", 32);
        ParsedObject parsed = parser.parseObject(n);
        parsed.value->ownText();
        std::unique_ptr<PdfObject> obj;
        // Values whose /Type is /Page become PageDict. All other values are stored as plain
        // objects.
        if (parsed.value->isType("/Page"))
            obj = std::make_unique<PageDict>(n, std::move(parsed.value));
        else
            obj = std::make_unique<PdfObject>(n, std::move(parsed.value));
        // The reference list can be absent, so it is checked before being copied.
        if (parsed.references)
            for (Tok* r : *parsed.references)
                obj->references.add(r);
        table.setObject(n, std::move(obj));
    }
    std::printf("parse + own text: %.1f ms\n", msSince(start));

    start = Clock::now();
    // Builds the reverse index separately, so its time is reported apart from parsing.
    table.resetReferrers();
    std::printf("index referrers: %.1f ms (object 1 has %zu referrers)\n", msSince(start),
                table.getObject(1)->referrers().count());

    start = Clock::now();
    MemBuffer out;
    TokWriter writer(out);
    for (int n = 1; n <= count; ++n) {
        // Writes the header for each object by hand, because the object itself writes only its
        // value.
        TokWriter::writeFormatted(out, "%d 0 obj\n", n);
        table.getObject(n)->write(writer);
        writer.writeRaw("endobj\n");
    }
    std::printf("write: %.1f ms, %lld bytes\n", msSince(start), static_cast<long long>(out.size()));

    start = Clock::now();
    // 3 + 300k is always a multiple of 3, so only pages are deleted. With the default count that
    // is 500 deletions, from 3 to 149703.
    for (int n = 3; n <= count; n += 300)
        table.deleteObject(n);
    std::printf("delete every 300th page: %.1f ms\n", msSince(start));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kB, and integer division by 1024 rounds down to whole MB.
    std::printf("peak memory: %ld MB\n", usage.ru_maxrss / 1024);
    return 0;
}
