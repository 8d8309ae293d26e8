// Internal helpers of the similarity estimation, reachable from the tests.
#pragma once

#include <cstdint>

#include "geometry/rotation.h"
#include "vexa/records.h"

namespace varelto::geometry {

// cal_transform_ransac with the engine generator seeded from `seed` instead
// of the time.
int cal_transform_ransac_seeded(uint32_t seed, int n, const wpt_t *src, const wpt_t *dst, double *scale,
                                exori_t *T, uint8_t *mask);

}  // namespace varelto::geometry
