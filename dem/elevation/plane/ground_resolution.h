// The distances behind the ground resolution, shared by the resolution and
// the DSM layout.
#pragma once

#include <cstdint>

#include "dem.h"

namespace varelto::dem {

// Over the tie points with coordinates (with `multi_ray`, only those of more
// than two observations): for each observation on a photo with nonzero
// scale and a camera with a calibrated fx, the distance from the point to
// the photo's projection centre over fx, added to `sum` and counted in
// `count`. The distances are taken on the workers and added in the points'
// and observations' order, so the sum does not depend on the thread count.
void sum_ground_distances(vexa_t *ctx, bool multi_ray, double &sum, int64_t &count);

}  // namespace varelto::dem
