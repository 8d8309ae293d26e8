/*
 * Exposes the engine's 3D Morton encoding with C linkage.
 */
#include "dem.h"
#include "vexamath.h"

extern "C" {

uint64_t morton3d(uint16_t a, uint16_t b, uint16_t c)
{
    return encode_morton3d(a, b, c);
}

}  // extern "C"
