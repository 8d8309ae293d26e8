// The engine's 15-bit pseudo-random generator: the classic linear
// congruential sequence x' = 214013 x + 2531011 (mod 2^32), of which bits
// 16..30 are handed out, so values lie in 0 .. 32767 as the sampling formulas
// (rand() / 32768 * n) expect. One process-wide state, updated atomically.
#include <atomic>
#include <cstdint>

#include "core/util/random15.h"
#include "vexa/util.h"

namespace {

std::atomic<uint32_t> state{1};

}  // namespace

extern "C" {

void vexa_srand(uint32_t seed) { state.store(seed, std::memory_order_relaxed); }

int vexa_rand(void)
{
    uint32_t cur = state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = varelto::Random15::step(cur);
    } while (!state.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return varelto::Random15::value(next);
}

}  // extern "C"
