// Internal helpers of the similarity estimation, reachable from the tests.
#pragma once

#include <cstdint>

#include "geometry/rotation.h"
#include "vexa/records.h"

namespace varelto::geometry {

// cal_transform_ransac with its sampler seeded from `seed` instead of from
// the points.
int cal_transform_ransac_seeded(uint32_t seed, int n, const wpt_t *src, const wpt_t *dst, double *scale,
                                exori_t *T, uint8_t *mask);

// The sampler's seed for a set of point pairs (FNV-1a of the coordinates).
uint32_t hash_point_pairs(int n, const wpt_t *src, const wpt_t *dst);

}  // namespace varelto::geometry
