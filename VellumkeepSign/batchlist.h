// The list of a batch run: one PDF path a line (UTF-8, LF or CR LF line ends), read as the run
// goes, so a list of any length costs only the line being read. Empty lines, lines of blanks
// only and lines starting with '#' are skipped; a byte order mark before the first line is
// ignored. Every other line is a path, taken as it is (blanks inside and around it included).
#pragma once

#include <cstddef>
#include <string>

namespace vksign {

class BatchList {
public:
    BatchList() = default;
    ~BatchList();
    BatchList(const BatchList&) = delete;
    BatchList& operator=(const BatchList&) = delete;

    // Opens the list file, or standard input for "-". False with the reason (the system's
    // text) when it cannot be opened or is a folder.
    bool open(const std::string& source, std::string& problem);

    // The next path. False at the end of the list, or when reading failed (problem then
    // says why; it stays empty at the end).
    bool next(std::string& path, std::string& problem);

    // True for a list read from standard input.
    bool fromStandardInput() const { return m_fd == 0; }

private:
    // Fills the buffer with more of the file; false at its end or on an error.
    bool fill(std::string& problem);

    int m_fd = -1;
    bool m_owned = false;
    bool m_atEnd = false;
    bool m_firstLine = true;
    std::string m_buffer;
    size_t m_pos = 0;
};

} // namespace vksign
