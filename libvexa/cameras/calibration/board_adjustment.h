// The damped least-squares adjustment of a calibration project: the
// calibrated camera block and the poses of the photos taking part, against
// the board points held fixed, with robust reweighting per photo.
#pragma once

#include <vector>

#include "vexa/records.h"

namespace varelto::calibration {

// Number of camera unknowns: cx, cy, fx, fy, k1, k2, k3, p1, p2.
constexpr int kCameraUnknowns = 9;

// Centred image coordinates (x right, y up from the image centre) of pixel
// (u, v) of a photo of the given size.
inline void centred(int width, int height, double u, double v, double &x, double &y)
{
    x = u - width / 2.0;
    y = height / 2.0 - v;
}

// The misclosures (ex, ey) of an observation at centred image point (x, y) of
// object point P in a photo with exterior orientation `pose` (phi, omega,
// kapa, xs, ys, zs) through the camera unknowns `camera` (cx, cy, fx, fy, k1,
// k2, k3, p1, p2).
void misclosure(const double camera[kCameraUnknowns], const double pose[6], const double P[3], double x, double y,
                double &ex, double &ey);

// Runs the adjustment over `photos` (positions in ctx->pht, in photo order)
// and every observation on them, starting from the camera's calib block and
// the photos' poses, and writes the result back (calib, poses, observation
// residuals u1, v1). `on_iteration` is called after every accepted
// iteration (may be empty). Returns the last residual RMS (not finite when
// the adjustment failed).
double adjust_board(vexa_t *ctx, cam_t *camera, const std::vector<int> &photos, void (*on_iteration)(vexa_t *, int));

// Sets every photo's rms and scale to 0, then, for the photos that took part,
// rms to the RMS of their observations' residuals and scale to 1.
void set_photo_results(vexa_t *ctx, const std::vector<int> &photos);

// The preconditions of both calibration operations: at least 3 photos, the
// camera of the first one exists, and every photo has that camera and the
// first photo's size. The camera, or null.
cam_t *calibration_camera(vexa_t *ctx);

}  // namespace varelto::calibration
