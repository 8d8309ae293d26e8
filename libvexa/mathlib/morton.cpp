// Morton (Z-order) codes of three 16-bit cell indices.
#include "vexamath.h"

namespace {

// Spreads the low 16 bits of v so that bit k lands on bit 3k.
uint64_t spread3(uint64_t v)
{
    v &= 0xffffULL;
    v = (v | (v << 16)) & 0x0000ff0000ffULL;
    v = (v | (v << 8)) & 0x00f00f00f00fULL;
    v = (v | (v << 4)) & 0x0c30c30c30c3ULL;
    v = (v | (v << 2)) & 0x249249249249ULL;
    return v;
}

// Gathers every third bit (from bit 0) back into the low 16 bits.
uint32_t compact3(uint64_t v)
{
    v &= 0x249249249249ULL;
    v = (v | (v >> 2)) & 0x0c30c30c30c3ULL;
    v = (v | (v >> 4)) & 0x00f00f00f00fULL;
    v = (v | (v >> 8)) & 0x0000ff0000ffULL;
    v = (v | (v >> 16)) & 0xffffULL;
    return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" {

uint64_t encode_morton3d(uint32_t x, uint32_t y, uint32_t z)
{
    return spread3(x) | (spread3(y) << 1) | (spread3(z) << 2);
}

void decode_morton3d(uint64_t code, uint32_t *x, uint32_t *y, uint32_t *z)
{
    if (x) *x = compact3(code);
    if (y) *y = compact3(code >> 1);
    if (z) *z = compact3(code >> 2);
}

}  // extern "C"
