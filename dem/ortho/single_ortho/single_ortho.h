// Internal helpers of the single-photo orthos shared with the generation.
#pragma once

#include "dem.h"

namespace varelto::dem {

// The photo's camera (calibrated block) when the photo and its camera exist.
const cam_param_t *photo_camera(vexa_t *ctx, const pht_t *photo);

// Focal lengths as the kernels read them: 0 means (width + height) / 2.
void focal_lengths(const cam_param_t &cam, double &fx, double &fy);

// single_dom in two steps, so that several photos can share one window of
// elevation tiles: the window of tiles that photo `s` needs (false when it
// makes no ortho), then the ortho over tiles already loaded. The second step
// only reads the context and the elevation model, so photos may take it at
// the same time.
bool single_dom_window(vexa_t *ctx, const dom_t *dom, const dsm_t *elev, const single_dom_t *s, const Mat *photo,
                       int rect[4]);
int single_dom_loaded(vexa_t *ctx, const dom_t *dom, const dsm_t *elev, single_dom_t *s, const Mat *photo, Mat *ortho,
                      Mat *mask);

}  // namespace varelto::dem
