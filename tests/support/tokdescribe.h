// A compact readable form of Tok trees and parser stacks, for tests.
//   numbers as their text (or %d), names with "/", strings "str:<source>", references
//   "ref:N", keywords "kw:word", null/true/false, arrays "[a b]", dictionaries "{/K:v ...}"
//   in stored index order (a parsed dictionary holds its entries in reverse source order).
#pragma once

#include <string>
#include <string_view>

#include "pdflib/syntax/tok.h"
#include "pdflib/syntax/tokstack.h"

namespace vktest {

std::string describe(const pdflib::Tok* t);
std::string describeStack(const pdflib::TokStack& stack);
// Tokenise all of `input` with a default parser and describe what is left on the stack.
std::string parseAll(std::string_view input);

} // namespace vktest
