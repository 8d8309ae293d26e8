// Fallback pairs for photos whose tracks stay weak after the forest passes:
// their nearest photos by planar position ("pose"), or their neighbours in
// image order ("sequential").
#pragma once

#include <cstdint>
#include <vector>

#include "match_run.h"

namespace varelto {

struct SiftPosition {
    double x = 0, y = 0;
};

enum class SiftFallbackPath { pose, sequential };
const char *sift_fallback_path_name(SiftFallbackPath path);

// Both coordinates finite and |x| + |y| above 1e-6.
bool sift_position_is_valid(double x, double y);

// The photos photo i tries, nearest first (equal keys by lower index):
// "sequential" the photos up to two places away; "pose" the (at most) 8
// nearest photos with valid positions, none when i's position is not valid.
std::vector<int32_t> sift_fallback_neighbours(const std::vector<SiftPosition> &positions, int32_t i,
                                              SiftFallbackPath path);

// Two sweeps over the photos (the first only towards photos not yet joined
// by accepted pairs); each weak photo tries its neighbours, at most photos - 1
// attempts per photo. Accepted pairs join the pair list, the match store, the
// tie points and the accepted graph at once. The number of attempts.
int32_t sift_fallback_match(SiftMatchRun &run, const std::vector<SiftPosition> &positions, SiftFallbackPath path);

}  // namespace varelto
