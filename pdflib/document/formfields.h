// The fields of a document's interactive form: the tree under the catalog's /AcroForm
// /Fields, walked once in document order, with each node's fully qualified name and its
// inherited field type. The one walk of the field tree: the signed-field checks, the
// signature field listing and the search for a field by name all go through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pdflib {

class PdfMem;
class Tok;

// One node of the field tree: a field, or a widget annotation under a field's /Kids.
struct FieldNode {
    Tok* dict = nullptr;   // the node's dictionary
    int objNum = 0;        // its object; 0 when written directly inside its parent
    Tok* parent = nullptr; // the node it is a kid of; null for an entry of /Fields
    // The fully qualified name (UTF-8): the /T of the node and its named ancestors joined
    // by "."; a node without /T has its parent's name.
    std::string name;
    bool named = false; // the node has its own /T
    // /FT here or inherited from an ancestor ("/Sig", "/Tx", ...; empty when none says or
    // the value is no name).
    std::string type;
    bool signatureType() const { return type == "/Sig"; }
    int depth = 0;
};

// Calls visit for every node of the field tree in document order (a node before its kids),
// each node once, down to a sensible depth; visit returns false to stop the walk. Damaged
// nodes are skipped.
void walkFormFields(PdfMem& document, const std::function<bool(const FieldNode&)>& visit);

// A terminal field (one that no named kid continues) with its widget annotations.
struct FormField {
    FieldNode node;
    // The field's widget annotations (object numbers): the field itself when field and
    // widget are merged, else its kids without /T. Widgets written directly are left out.
    std::vector<int> widgets;
    bool hasNamedKids = false; // a non-terminal field: its name only prefixes others
};

// Every named field of the form (non-terminal ones too, marked), in document order.
std::vector<FormField> formFields(PdfMem& document);

// Whether a signature dictionary's /ByteRange signs at least one byte.
bool signsBytes(PdfMem& document, const Tok* signature);

// The text of a PDF text string token as UTF-8 (empty for anything but a string).
std::string textStringUtf8(const Tok* string);

} // namespace pdflib
