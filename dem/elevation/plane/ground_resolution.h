// The distances behind the ground resolution, shared by the resolution and
// the DSM layout.
#pragma once

#include <cstdint>

#include "dem.h"

namespace varelto::dem {

// For each observation of `p` on a photo with nonzero scale and a camera
// with a calibrated fx: adds the distance from the point to the photo's
// projection centre over fx to `sum` and counts it.
void add_ground_distances(vexa_t *ctx, const wpt_t &p, double &sum, int64_t &count);

}  // namespace varelto::dem
