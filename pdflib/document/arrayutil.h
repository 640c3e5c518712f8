// Small helpers for number arrays in dictionaries.
#pragma once

#include <string_view>

namespace pdflib {

class PdfObjects;

// Makes `key` of object objNum's dictionary (followed through a reference) an array of the
// three numbers; returns whether anything changed (the object is then marked changed).
bool setNumberTriple(PdfObjects& objects, int objNum, const double values[3], std::string_view key);

// Precision of a written number: 0.9 / 10^k for k digits after its decimal point, at least
// 0.00001; 0.00001 for a number without text.
double writtenPrecision(std::string_view text);

} // namespace pdflib
