// Tie points (tracks) from pair matches: pair by pair while matching runs,
// and in one sweep over every stored pair.
#pragma once

#include <cstdint>

#include "vexa/features.h"

namespace varelto {

// Point maps: per photo (array order) the tie-point id of every feature
// position (feature id - 1), 0 for none. Merged counts: per photo, the
// number of its features that merge_pair has mapped. Both start at zero.

// Adds the first n matches of the pair to the tie points. A right feature is
// mapped to the left feature's tie point even when that point already has
// an observation in the right photo and refuses this one.
void merge_pair(vexa_t *ctx, int32_t **point_maps, int32_t *merged, const pair_t *pair, int32_t n,
                const mpt_t *matches);

// The observations in the right photo of the tie points reached from the
// left photo's features (a point reached twice counts twice); 0 while either
// photo has no merged observation.
int32_t get_pair_numx(vexa_t *ctx, int32_t **point_maps, const int32_t *merged, const pair_t *pair);

// Array index of the photo with this id, or -1.
int32_t track_photo_position(vexa_t *ctx, int32_t id);
// The observation of feature `feature` of photo `photo_id` at (u, v).
xpt_t track_observation(int32_t feature, int32_t photo_id, double u, double v);
// A new matched tie point (type 5, code -1) with the match's colour; its id,
// 0 when the tie-point array cannot grow.
int32_t track_new_point(vexa_t *ctx, const mpt_t &match);

// A match of feature positions (0-based) with its score.
using IndexMatch = idx_match_t;

// Filters in place: a match with a positive score removes every later match
// with a positive score naming the same right feature; matches with a
// negative score (or removed) are dropped; the survivors are packed at the
// front in their order. The number kept.
int32_t unique_right_matches(const fpt_t *left, const fpt_t *right, IndexMatch *matches, int32_t n);

}  // namespace varelto
