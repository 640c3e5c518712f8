/*
 * Reads the wall clock, the monotonic clock and the time zone through the C library.
 */
#include "platform/clock.h"

#include <ctime>
#include <time.h>

namespace platform {

int64_t unixTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

uint32_t tickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

int32_t timeZoneBias() {
    tzset();
    // timezone holds seconds west of UTC; dividing by 60 gives minutes, e.g. 18000 becomes 300.
    return static_cast<int32_t>(timezone / 60);
}

} // namespace platform
