// Internal helpers of the single-photo orthos shared with the generation.
#pragma once

#include "dem.h"

namespace varelto::dem {

// The photo's camera (calibrated block) when the photo and its camera exist.
const cam_param_t *photo_camera(vexa_t *ctx, const pht_t *photo);

// Focal lengths as the kernels read them: 0 means (width + height) / 2.
void focal_lengths(const cam_param_t &cam, double &fx, double &fy);

}  // namespace varelto::dem
