#include "platform/rand.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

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

bool randomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace platform
