// Repair by scanning (PdfMem's fallback when the file's own tables fail).
//
// Takes: the file image and the index of every object header in it ("n g obj", built once
// on first use by PdfMem::headerIndex). Gives: an index rebuilt from those headers (the last
// header of a number wins) with the trailer values of the last readable trailer or
// cross-reference stream dictionary (PdfMem::reconstructIndex, sets `reconstructed`); and,
// when the page tree yields no page, the page list made from the page objects themselves
// (recoverPagesByScanning), else empty stand-in pages for the tree's kids that name no
// object (addStandInPages). Each repair leaves a trace line.
//
// Defined here: PdfMem::headerIndex, reconstructIndex, recoverPagesByScanning,
// addStandInPages.
#pragma once

#include "pdflib/document/pdfmem.h"
