// Internal steps of the exposure compensation of the single orthos.
#pragma once

#include "dem.h"

namespace varelto::dem {

// The power of two that brings the project's largest photo width and height
// to at most `limit` pixels (halving both, rounded down, per doubling).
int sdom_reduction_factor(const vexa_t *ctx, int limit = 1024);

// Floor division (the rule of the reduced corners and of the decimation).
inline int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace varelto::dem
