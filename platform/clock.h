// Clock services: the wall clock, the tick count and the local time zone's bias. The rest of
// the program reads the time only through here.
#pragma once

#include <cstdint>

namespace platform {

// Seconds since 1970-01-01 00:00 UTC (the wall clock).
int64_t unixTime();

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps after about 49.7 days).
uint32_t tickCount();

// The time zone's base bias in minutes: UTC minus local standard time, so positive west of
// Greenwich (e.g. 300 for New York, -60 for Berlin). Taken from tzset()/timezone, which
// follow the TZ variable; daylight saving time is not included.
int32_t timeZoneBias();

} // namespace platform
