// Damaged copies of files for the robustness tests, from a seeded generator.
#pragma once

#include <random>
#include <string>

namespace vktest {

// One damaged copy of a file: kind 0 cuts it short, 1 flips bits, 2 zeroes a range, 3
// duplicates a range in place, 4 flips a byte of a page-tree key (/Kids, /Type, /Count,
// /Pages) or of an object header. Only the raw outputs of the generator are used, so the
// copies are the same on every platform.
std::string mutate(std::string bytes, int kind, std::mt19937& rng);

} // namespace vktest
