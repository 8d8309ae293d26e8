// Monotonic time for the engine's time-outs and pacing.
#pragma once

#include <cstdint>

namespace varelto {

// Milliseconds of a monotonic clock, truncated to 32 bits: differences taken
// as uint32_t stay right across the wrap-around.
uint32_t tick_ms();

}  // namespace varelto
