// The steps of the coded-target orientation, for the entries and the tests:
// the relative orientation and check of one pair, the seed choice, the
// resection candidates, adding photos, intersecting points and the block
// adjustment of what is oriented so far.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/orientation.h"
#include "vexa/records.h"

namespace varelto::targets {

// The orientation state of one run.
struct TargetState {
    std::vector<int32_t> photo_ids;   // the listed photos, context order
    std::vector<int32_t> seen;        // per listed photo: computed points it observes
    std::vector<int32_t> list_pos;    // per photo id - 1: position in the list, -1 none
    std::vector<int32_t> point_pos;   // per point id - 1: index in ctx->wpt once entered, -1 before
    int32_t npoint = 0;               // points entered
    int32_t oriented = 0;             // photos added
    void fill(const vexa_t *ctx);
};

// Relative orientation and check of one pair (its photos' calibrated
// cameras); writes xs..kapa, rms, ncheck and disp. Left alone when ncoin is
// 3 or less or a photo or camera is missing.
void pair_orientation(vexa_t *ctx, pair_t &pair);

// The seed among the pairs (pointers into the list): those with ncheck >= 4
// by descending ncheck (stable), the first (count + 2) / 3 of them by
// descending disp (stable); nullptr when none qualifies.
const pair_t *choose_seed(std::vector<const pair_t *> pairs);

// Resection candidates from (photo list position, seen count) entries in list
// order: at most five with counts of 5 or more by descending count (later
// equal counts behind), then the weak tail (below 0.1 of the first) dropped.
std::vector<int32_t> resection_candidates(const std::vector<int32_t> &seen, const std::vector<int32_t> &scale);

// The photo becomes oriented; every point it sees enters and is intersected.
void add_photo(vexa_t *ctx, TargetState &state, pht_t &photo);
// (Re)intersects the point from its oriented photos; the new coord.
int intersect_point(vexa_t *ctx, wpt_t &point, TargetState &state);
// 0 not oriented (scale -1), 1 oriented, 2 oriented and the block adjusted.
int resection(vexa_t *ctx, TargetState &state, pht_t &photo);
// Adjusts the oriented photos and computed points; the adjustment's result.
int block_adjust(vexa_t *ctx, TargetState &state, double *rms, int progress);

// The photo rms values from the residuals of the computed points.
void photo_rms(vexa_t *ctx);
// Points (not control or scale-bar points) whose m exceeds three times the
// rms of m over the computed points lose their coordinates.
void reject_weak_points(vexa_t *ctx);

// A resection with fewer inliers than 65 % of its correspondences is weak:
// the block is adjusted at once.
inline bool weak_resection(int correspondences, int inliers) { return 0.65 * correspondences > inliers; }
// The refinement of a resection is accepted below 2 pixels.
inline bool refinement_accepted(double rms) { return rms < 2.0; }

}  // namespace varelto::targets
