// Document metadata: PDF and XMP dates, the XMP packet, and the producer banner.
//
// The pieces here are pure (they read only the clock's zone rules and, for the document
// identifier, the random source). The document-level work (refreshing /Info and the
// catalog's /Metadata stream) lives in Pdf::updateInformation and friends, in
// pdflib/pdfinfo.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pdflib {

// One line naming the program and its version; written as /Creator and /Producer and
// appended to generated titles.
const std::u16string& producerBanner();

// "D:YYYYMMDDHHMMSS" in local time followed by the zone as sign, hours, apostrophe,
// minutes, apostrophe ("-00'00'" for UTC, "+10'00'" ten hours east). The zone is the
// offset in force at that moment, so it always agrees with the digits before it.
std::string formatPdfDate(int64_t unixTime);

// Seconds since 1970 of a PDF date ("D:2026..." with optional time and zone); 0 when the
// text is not a date. A date without a zone is read as UTC.
int64_t parsePdfDate(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" in local time, then "Z" for UTC or "+hh:mm" / "-hh:mm".
std::u16string formatXmpDate(int64_t unixTime);

// Characters below 32 become "&#x%x;"; " & ' < > become their entities.
std::u16string escapeXml(std::u16string_view text);

// A fresh random (version 4) UUID as 8-4-4-4-12 lower-case hex digits; empty when no
// random bytes could be had.
std::string newUuidText();

// What the XMP packet is built from. Empty dates stand for "now".
struct XmpFields {
    std::u16string title;
    std::u16string author;
    std::u16string subject;
    std::u16string keywords;
    std::u16string producer;
    std::u16string creatorTool;
    int pdfaPart = 0;            // 0: not PDF/A
    std::u16string invoiceLevel; // invoice conformance level; empty: none
    std::u16string createDate;   // XMP date
    std::u16string modifyDate;   // XMP date
    std::string documentUuid;    // the xapMM:DocumentID after "uuid:"
};

std::u16string buildXmpPacket(const XmpFields& fields);

} // namespace pdflib
