// The per-photo exposure correction of texturing: a gain and a bias per
// channel for every photo, solved so that the colours of each tie point agree
// across the photos that see it (vexa_solve_view_exposure, declared with the
// texture entry in vexa/tinstore.h). Ceres Solver stays inside the source.
#pragma once

#include <cstdint>

#include "vexa/cameras.h"

namespace varelto::mvs {

// The colour of an observation at (u, v) (engine pixels, the centre of the
// top-left pixel at 0, 0): per channel the median over the pixels of the
// 3 x 3 window around the nearest pixel whose first three channels all lie
// in 5 .. 250. False for an image that is not 8-bit with at least three
// channels, a window that does not keep two pixels from the border, or
// fewer than five such pixels.
bool median_color_3x3(const Mat &image, double u, double v, uint8_t out[3]);

}  // namespace varelto::mvs
