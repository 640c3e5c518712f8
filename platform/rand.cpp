#include "platform/rand.h"

#include <atomic>
#include <cstdint>

namespace platform {

namespace {
// Atomic so that concurrent callers never tear the state; the sequence is still one
// process-wide stream.
std::atomic<uint32_t> g_state{1};
} // namespace

void srand(unsigned int seed) {
    g_state.store(seed, std::memory_order_relaxed);
}

int rand() {
    uint32_t state = g_state.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        next = state * 214013u + 2531011u;
    } while (!g_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return static_cast<int>((next >> 16) & 0x7FFF);
}

} // namespace platform
