// Loading objects (PdfMem's second stage).
//
// Takes: the cross-reference index and the file image. Gives: the objects of the table
// (PdfMem::objects) as PdfObject, StreamDict (data a view into the image, decrypted when the
// document is) or PageDict. Tolerant of damage: a wrong offset is corrected from the object
// header index, a wrong or missing /Length from the next "endstream", and an object the
// parser makes nothing of keeps its first complete dictionary (firstDictionary below); such
// objects go to PdfMem::mendedObjects. The initial load (loadAll) reads each object once,
// counts the ones it must skip, and hands plain ones to the on-demand source
// (pdfmemsource.h). Objects in object streams are loaded by pdfmemobjstm.h.
//
// Defined here: PdfMem::loadAll, loadObject, matchObjectHeader, parseObjectAt, streamLength.
#pragma once

#include <cstdint>
#include <vector>

#include "pdflib/syntax/tokparser.h"

namespace pdflib {

class InStream;

namespace reader {

// Closes the first literal string of `bytes` that runs to their end (its ")" lost to
// damage) at the end of the line it starts on, with as many ")" as it has open parentheses
// there. False when every literal string is closed.
bool closeUnterminatedString(std::vector<uint8_t>& bytes);

// For an object parseObject made nothing of: the first complete dictionary of the bytes
// [from, to) of `in`, its text owned. Damaged data after a complete dictionary (a stray ">>"
// takes the values read so far off the parser's stack) then costs only what follows the
// dictionary, a stray "]" inside it (the rest of a damaged array) is passed over, a literal
// string that lost its ")" ends with its line instead of taking every later entry, and
// dictionaries that lost their ">>" end with the bytes.
ParsedObject firstDictionary(TokParser& parser, InStream& in, int32_t from, int32_t to, int n);

} // namespace reader

} // namespace pdflib
