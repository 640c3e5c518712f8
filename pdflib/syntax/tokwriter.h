// TokWriter: writes Tok trees as PDF bytes to a WriteBytes sink.
//
// The layout is fixed, byte for byte (later size computations depend on it):
//   null "null ", booleans "true "/"false ", references "%d 0 R ";
//   numbers, names and keywords as their text followed by " " (a "\n" after text that
//   starts with a letter, and "\n" before "endobj"); numbers without text as "%d ";
//   strings as their source form with no separator ("()" when they have no text);
//   arrays "[" ... "]" with a line feed after every 8th element (and after "[" and "]"
//   when there are 8 or more); dictionaries "<<" ... ">>\n" in source order, one entry
//   per line when there is more than one.
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/writebytes.h"

namespace pdflib {

class Tok;

class TokWriter {
public:
    explicit TokWriter(WriteBytes& sink) : m_sink(&sink) {}
    virtual ~TokWriter() = default;

    // Append the serialised form of node (nothing for nullptr); returns 1.
    int write(const Tok* node);
    // Append raw bytes (fixed texts, stream data).
    bool writeRaw(const void* data, size_t length);
    bool writeRaw(std::string_view text) { return writeRaw(text.data(), text.size()); }

    // printf-style into a 1000-byte buffer (cut at 999 characters), then to `sink`.
    [[gnu::format(printf, 2, 3)]] static bool writeFormatted(WriteBytes& sink, const char* format,
                                                             ...);

    WriteBytes& sink() const { return *m_sink; }

    // How references get their generation number ("n g R"); without it every reference is
    // written with generation 0 (a rewritten file numbers its objects afresh). An update of
    // an existing file must refer to its objects with the generations they have there.
    void setGenerations(std::function<int(int)> generationOf) {
        m_generationOf = std::move(generationOf);
    }

    // Records where the values of these keys of the outermost dictionary of each following
    // write() start in the sink (an empty list stops it); entryOffset gives the last one
    // recorded, 0 when none was written.
    void recordEntryOffsets(std::vector<std::string> keys);
    int64_t entryOffset(std::string_view key) const;

private:
    void writeText(const Tok& node);
    void writeArray(const Tok& node);
    void writeDictionary(const Tok& node);

    WriteBytes* m_sink;
    std::function<int(int)> m_generationOf;
    std::vector<std::pair<std::string, int64_t>> m_recorded;
    int m_depth = 0; // of the array or dictionary being written
};

} // namespace pdflib
