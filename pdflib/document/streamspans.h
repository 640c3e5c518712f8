// StreamSpans: where the data of the stream objects set aside lies in the file image.
//
// A stream read from the file and left as the file has it costs a value tree and an object
// while it is held, however small its data. The on-demand source sets such a stream aside like
// a plain object (PdfMem::setAsideLoaded) and records here, under its object number in the
// loaded file, where its data starts in the image and how long it is, as the load found them.
// A rewrite then copies the stream from the image: its dictionary, which ends at the "stream"
// keyword before the data, through PlainCopy, and its data as it stands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pdflib {

class StreamSpans {
public:
    struct Span {
        int64_t dataStart = 0;
        int64_t length = 0;
    };

    // Record (or record again) object n's span; false when it cannot be recorded (a number or
    // a length out of range).
    bool add(int n, Span span);
    // The span last recorded for object n; false when there is none.
    bool find(int n, Span& span);
    void clear();

    // Where the "stream" keyword begins whose data starts at `dataStart` (the end of the
    // stream's dictionary): the line end the reader passes over after the keyword ("\r\n",
    // "\n", "\r" or none) is stepped back over; -1 when the keyword is not there.
    static int64_t keywordBefore(std::span<const uint8_t> image, int64_t dataStart);

private:
    struct Entry {
        int32_t n;
        uint32_t length;
        int64_t dataStart;
    };
    void sort();

    std::vector<Entry> m_entries;
    // By object number: whether some entry has it (a quick answer for the other objects).
    std::vector<bool> m_recorded;
    bool m_sorted = true;
};

} // namespace pdflib
