// Tying an island of oriented photos, and its tie points, to the photos'
// positions (POS).
#pragma once

#include <cstdint>

#include "orientation/reconstruction/sfm_recon.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

// Moves the oriented photos of island (0: all; also all without rec) and the
// type-5 points they observe onto the POS: a robust similarity, then (more
// than two photos) a pose graph that keeps the relative poses of photos
// sharing at least 64 points while pulling every photo towards its POS. Kept
// only when the robust prior score improves. 1 when the island was moved.
int align_island(vexa_t *ctx, sfm_recon_t *rec, int island);

// The similarity alone, applied to the flagged (by photo index) oriented
// photos with a valid POS; points are not moved. 1 when the photos moved.
int robust_initial_gps_alignment(vexa_t *ctx, const uint8_t *flags);

}  // namespace varelto::orientation
