// Seeds of the incremental orientation: the choice of the pair that starts
// an island (ranked by its relative orientation, checked against a third
// photo while nothing is oriented, tied to the POS for later islands), the
// placing of that pair, and the reset of the reconstruction state before the
// first island.
#pragma once

#include <cstdint>
#include <vector>

#include "orientation/pairwise/pairwise.h"
#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {

// The best third photo of a seed pair (all zero when none passed).
struct seed_check_t {
    int third = 0;          // photo id
    int n_aligned = 0;      // third photos that passed
    int shared = 0;         // correspondences of the best third photo (intersected points)
    int inliers = 0;        // its RANSAC inliers
    int cells = 0;          // occupied 4 x 4 cells of those inliers
    double ratio = 0.0;     // inliers / intersected points
    double coverage = 0.0;  // bounding-box share of the photo of those inliers
    double rms = 0.0;       // residual of its refined resection, pixels
};

// Per photo id (index = id), the working pairs with at least 100 check points.
std::vector<int> count_strong_pairs(const vexa_t *ctx, const pair_t *list, int count);

// Photos of the reconstruction not oriented, nothing entered, no island,
// norient 0; points without coordinates (negative m cleared); every photo's
// camera back at its nominal parameters.
void reset_recon(vexa_t *ctx, sfm_recon_t &rec);

// The rank of a working pair as a seed, or -1 when it is not eligible (too
// few matches or check points, a median angle below 1 degree, a small
// overlap). strong: per photo id the strong-pair counts, or null (1 each).
double seed_pair_score(vexa_t *ctx, const pair_t &pair, const ori_pair_stats_t *stats,
                       const std::vector<int> *strong);

// Checks a seed pair against the photos that share its tracks: each of the
// best five is resected from the points the pair's relative orientation
// intersects. The best third photo's score, -1 when none passed (check then
// all zero).
double validate_seed_triplet(vexa_t *ctx, const pair_t &pair, seed_check_t *check);

// The list position of the next seed pair, or -1. While nothing is oriented,
// passes at 16, 8 and 4 degrees of median angle rank the pairs and the best
// that passes the triplet check wins (falling back to the best 16-degree
// pair); a later island needs both photos with valid POS. Pairs with an
// oriented photo are marked in `used`.
int select_seed(vexa_t *ctx, const pair_t *list, int count, std::vector<uint8_t> &used,
                const std::vector<ori_pair_stats_t> *stats, const std::vector<int> *strong);

// Places the seed pair (the left photo at the origin, the right at the
// relative orientation; a later island moved onto the POS), adds both photos
// to a new island and adjusts it. 1 when the seed was added, 0 otherwise.
int build_seed(vexa_t *ctx, sfm_recon_t &rec, const pair_t &pair, const ori_pair_stats_t *stats);

}  // namespace varelto::orientation
