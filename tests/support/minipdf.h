// Small classic PDFs for tests, with a correct cross-reference table: objects numbered from
// 1, each at the offset the table gives, then the trailer and startxref.
#pragma once

#include <string>
#include <vector>

namespace vktest {

inline const std::string kPdfHeader14 = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";

class PdfBuilder {
public:
    // header: the file's first bytes (version line and any binary comment).
    explicit PdfBuilder(std::string header = kPdfHeader14);

    // The next object ("<n> <generation> obj\n<body>\nendobj\n"). An empty body leaves the
    // number free (a "00001 f" entry).
    PdfBuilder& add(const std::string& body, int generation = 0);

    // The whole file; the trailer is "<< /Size <count + 1> <trailerEntries> >>".
    std::string finish(const std::string& trailerEntries) const;

private:
    struct Entry {
        size_t offset = 0;
        int generation = 0;
        bool free = false;
    };
    std::string m_text;
    std::vector<Entry> m_entries;
};

// The same in one call, generation 0 throughout.
std::string buildPdf(const std::vector<std::string>& bodies, const std::string& trailerEntries,
                     const std::string& header = kPdfHeader14);

} // namespace vktest
