/*
 * Reads one float from a grid stored x fastest, then y, then z, giving 0 outside it.
 */
#include "dem.h"

extern "C" {

float grid3d_get(const array3d_t *a, int y, int x, int z)
{
    if (!a || !a->data || x < 0 || y < 0 || z < 0 || x >= a->width || y >= a->height || z >= a->depth) return 0.0f;
    const int64_t index = (int64_t{z} * a->height + y) * a->width + x;
    return static_cast<const float *>(a->data)[index];
}

}  // extern "C"
