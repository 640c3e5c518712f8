// The runtime library's pseudo-random generator: one process-wide linear congruential
// generator (state = state * 214013 + 2531011, result (state >> 16) & 0x7FFF), so values
// run from 0 to 32767. The state starts at 1, as if srand(1) had been called. Not for
// secrets: nonces and field names only need variety. randomBytes() is the system's
// unpredictable source, for identifiers that must not repeat across processes. The rest of
// the program takes random numbers only from here.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

constexpr int kRandMax = 0x7FFF;

void srand(unsigned int seed);
int rand();

// Fills out from the kernel's random source; false when it could not (out is then
// unspecified).
bool randomBytes(std::span<uint8_t> out);

} // namespace platform
