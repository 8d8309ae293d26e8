// Internal helpers shared by the two-view estimators (essential matrix,
// fundamental matrix, homography): the deterministic sampler, the RANSAC
// iteration budget and the choice among candidate relative poses.
#pragma once

#include <cmath>
#include <cstdint>

#include "vexa/records.h"

namespace varelto::geometry {

// xorshift64* over a state seeded from the data; draw(n) gives an index below n.
class Xorshift64Star {
public:
    explicit Xorshift64Star(uint64_t seed) : s_(seed) {}
    int draw(int n)
    {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        const uint64_t r = (s_ * 0x2545F4914F6CDD1DULL) >> 32;
        return int(r % uint64_t(n));
    }

private:
    uint64_t s_;
};

// The seven-point consensus of getfnpt: the best sample's
// model in F (untouched when none is accepted) and its inlier count (0 for
// n < 7 or none accepted).
int seven_point_consensus(int n, const xpt_t *obs1, const xpt_t *obs2, double threshold, double *F);

// getfnpt: the consensus model refitted on its inliers (kept when the refit
// keeps as many inliers and fits them at least as closely) in F, the mask
// from it, the inlier count. sample_F, when given, receives the best
// sample's own model (F's content on entry when none was accepted).
int fundamental_consensus(int n, const xpt_t *obs1, const xpt_t *obs2, double threshold, double *F, uint8_t *mask,
                          double *sample_F);

// floor(log(failure) / log(1 - ratio^exponent)) (ceil with round_up) as an
// unsigned 64-bit count: the samples of `exponent` matches that find an
// all-inlier sample except with probability `failure`. A ratio of 1 gives 0.
// For a tiny ratio 1 - ratio^exponent rounds to 1 and the quotient becomes
// -inf where the true value is huge; that, values beyond the 64-bit range and
// NaN saturate (a plain conversion would be undefined). Callers cap the
// result anyway.
inline uint64_t ransac_budget(double ratio, int exponent, double failure = 0.01, bool round_up = false)
{
    const double q = std::log(failure) / std::log(1.0 - std::pow(ratio, exponent));
    const double b = round_up ? std::ceil(q) : std::floor(q);
    if (!(b >= 0.0) || b >= 18446744073709551615.0) return UINT64_MAX;
    return uint64_t(b);
}

// Camera matrix of the two-view kernels, K = ((fx, 0, -w/2), (0, -fy, -h/2),
// (0, 0, -1)): maps the camera ray (x, y, -1) to the pixel (u, v, 1). With
// integer_halves the half sizes are rounded toward zero.
void camera_matrix(const cam_param_t &cam, bool integer_halves, double *K);
// Its inverse: pixel (u, v, 1) -> ray ((u - w/2)/fx, (h/2 - v)/fy, -1).
void camera_matrix_inverse(const cam_param_t &cam, bool integer_halves, double *Kinv);

// Tries the four poses (R[k], t[k]) (camera-2 coordinates = R * camera-1
// coordinates + t) in order; the one that puts strictly more
// correspondences in front of both photos (test_intersection with
// M = R^-1, B = -M t) wins, ties keep the earlier. Writes B and the angles of
// M into ext and, when mask is given, the chosen pose's correspondences in
// front. The chosen count, 0 (nothing written) when none has any.
int choose_relative_pose(const cam_param_t *cam1, const cam_param_t *cam2, const double R[4][9],
                         const double t[4][3], int n, const xpt_t *obs1, const xpt_t *obs2, exori_t *ext,
                         unsigned char *mask);

// The decomposition of an essential matrix into the four candidate poses and
// their choice (shared by the essential and fundamental routes).
int essential_to_relative_pose(const cam_param_t *cam1, const cam_param_t *cam2, const double *E, int n,
                               const xpt_t *obs1, const xpt_t *obs2, exori_t *ext, unsigned char *mask);

}  // namespace varelto::geometry
