#include "clock.h"

#include <ctime>

#include "vexa/util.h"

namespace varelto {

uint32_t tick_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace varelto

extern "C" void sleepms(int milliseconds)
{
    // Short waits are rounded to one millisecond: callers poll in loops and
    // must never spin.
    if (milliseconds < 5) milliseconds = 1;
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
