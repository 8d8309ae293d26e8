// Resection of one more photo into the reconstruction and its validation.
#pragma once

#include <cstdint>

#include "orientation/reconstruction/sfm_recon.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

// Orients photo photo_id from its observations of tie points that already
// have coordinates in the reconstruction: from its POS when the settings
// trust it (usepos, gpsh, gpsv and imu above 0, a valid POS), else by RANSAC
// resection; on success adds the photo (add_photo). The buffers (tie-point
// copies, observation copies, one flag per pair) hold at least the photo's
// nvis entries; null buffers are replaced by local ones.
// 0 failed (the photo stays at scale -1), 1 good, 2 weak (RANSAC only).
int single_orientation(vexa_t *ctx, sfm_recon_t *rec, int photo_id, wpt_t *points, xpt_t *observations,
                       uint8_t *flags);

// Marks the photo oriented in the current island and (re)triangulates every
// tie point it sees.
void add_photo(vexa_t *ctx, sfm_recon_t *rec, pht_t *photo);

// Checks a pose against n correspondences: 1 accepted, 0 rejected. flags
// (n bytes) receives the inliers (in front, within tol pixels); reference is
// the count the share of inliers is taken of. relaxed accepts fewer than 30
// inliers when they are nearly all, spread over more than two cells and
// precise (pixel rms at most tol / 2).
int validate_pose(const cam_param_t *cam, const exori_t *ext, int n, const xpt_t *observations, const wpt_t *points,
                  int reference, double tol, uint8_t *flags, int width, int height, double *coverage, int *cells,
                  double *pixel_rms, int *visible, int relaxed);

// Occupied cells of a 4 x 4 grid over the image by the flagged observations;
// coverage receives their bounding box's share of the image area.
int grid_coverage_4x4(const xpt_t *observations, const uint8_t *flags, int n, int width, int height,
                      double *coverage);

// Rotation angle between two attitudes (phi, omega, kapa), in degrees.
double attitude_angle_deg(const exori_t *a, const exori_t *b);

}  // namespace varelto::orientation
