// Internal helpers of the similarity estimation, reachable from the tests.
#pragma once

#include <cstdint>

#include "vexa.h"

namespace varelto::geometry {

// The partial derivatives of the direction_cos matrix (row-major 3 x 3) with
// respect to phi, omega and kapa.
void rotation_derivatives(double phi, double omega, double kapa, double *dphi, double *domega, double *dkapa);

// cal_transform_ransac with the engine generator seeded from `seed` instead
// of the time.
int cal_transform_ransac_seeded(uint32_t seed, int n, const wpt_t *src, const wpt_t *dst, double *scale,
                                exori_t *T, uint8_t *mask);

}  // namespace varelto::geometry
