/*
 * Builds the PDF text as objects are added, recording each object's byte offset. finish works on a
 * copy, appending the cross-reference table built from those records and a trailer that points at
 * it, so it can be called more than once.
 */
#include "support/minipdf.h"

#include <cstdio>

namespace vktest {

PdfBuilder::PdfBuilder(std::string header) : m_text(std::move(header)) {}

PdfBuilder& PdfBuilder::add(const std::string& body, int generation) {
    // Numbers follow the entry count, so the first add is object 1 and a free entry still uses up
    // its number.
    const int number = static_cast<int>(m_entries.size()) + 1;
    if (body.empty()) {
        // A free entry has offset 0 and generation 1, written as "0000000000 00001 f".
        m_entries.push_back({0, 1, true});
        return *this;
    }
    m_entries.push_back({m_text.size(), generation, false});
    m_text +=
        std::to_string(number) + " " + std::to_string(generation) + " obj\n" + body + "\nendobj\n";
    return *this;
}

std::string PdfBuilder::finish(const std::string& trailerEntries) const {
    std::string pdf = m_text;
    const size_t xref = pdf.size();
    // The size counts object 0, the fixed free head of the table, so three added objects give
    // /Size 4.
    const std::string size = std::to_string(m_entries.size() + 1);
    pdf += "xref\n0 " + size + "\n0000000000 65535 f \n";
    for (const Entry& e : m_entries) {
        char line[32];
        // Each line is 20 bytes of fixed-width fields; offset 15, generation 0 gives "0000000015
        // 00000 n \n".
        std::snprintf(line, sizeof line, "%010zu %05d %c \n", e.offset, e.generation,
                      e.free ? 'f' : 'n');
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + size + " " + trailerEntries + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string buildPdf(const std::vector<std::string>& bodies, const std::string& trailerEntries,
                     const std::string& header) {
    PdfBuilder builder(header);
    for (const auto& body : bodies)
        builder.add(body);
    return builder.finish(trailerEntries);
}

} // namespace vktest
