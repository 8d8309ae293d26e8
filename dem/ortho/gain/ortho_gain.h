// Internal steps of the exposure compensation of the single orthos.
#pragma once

#include <cstddef>

#include "dem.h"

namespace varelto::dem {

// The power of two that brings the project's largest photo width and height
// to at most `limit` pixels (halving both, rounded down, per doubling).
int sdom_reduction_factor(const vexa_t *ctx, int limit = 1024);

class KeptOrthos;

// The exposure compensation (vexa_gain_comp_sdom) with `cache_bytes` of
// reduced single orthos kept between the pairs that read them; the orthos
// held in `kept` (may be null) are taken from there and corrected in place.
constexpr size_t kReducedOrthoCacheBytes = size_t(256) << 20;
void gain_comp_sdom(vexa_t *ctx, dom_t *dom, size_t cache_bytes, KeptOrthos *kept = nullptr);

// Floor division (the rule of the reduced corners and of the decimation).
inline int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace varelto::dem
