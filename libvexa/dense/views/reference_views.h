// Reference views: which images get a depth map, over which depth range, and
// which other images serve as their neighbours, all from the sparse points.
#pragma once

#include <vector>

#include "dense/scene/projection.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

// Rebuilds scene.reference_views: one entry, in image order, for every image
// with a depth range from at least one sparse distance and at least one
// neighbour. `neighbor_cap` below 1 keeps every neighbour. Nothing happens for
// a null scene.
void build_reference_views(Scene *scene, int neighbor_cap);

// Keeps the first `count` reference views when 1 <= count < their number.
void cap_reference_views(Scene *scene, int count);

// The overloads with `cameras` take make_view_cameras(scene), made once per
// run; the others make them on every call.

// Distances of the sparse points (with three or more observations, one of
// them in the image) that project inside image i: from 0.9 times the 2 %
// quantile to 1.1 times the 98 % quantile. Count 0 when there are none or
// the index is out of range.
DepthRange compute_depth_range(const Scene &scene, int image_index);
DepthRange compute_depth_range(const Scene &scene, const std::vector<ViewCamera> &cameras, int image_index);
// The range of a list of distances (any order).
DepthRange depth_range_of(std::vector<double> distances);

// The scored and filtered neighbours of image i, best first, at most `cap`
// when cap >= 1.
std::vector<NeighborView> select_neighbor_views(const Scene &scene, int image_index, int cap);
std::vector<NeighborView> select_neighbor_views(const Scene &scene, const std::vector<ViewCamera> &cameras,
                                                int image_index, int cap);

// The pieces of the selection. Candidates: every other image sharing at
// least three scoring points with image i, in image order (none when image
// i sees three points or fewer).
std::vector<NeighborView> neighbor_candidates(const Scene &scene, const std::vector<ViewCamera> &cameras,
                                              int image_index);
// Sorts candidates by score (then shared count), drops those below
// max(2, 3 % of the best), filters by quality when more remain than the
// cap allows to keep, and truncates to the cap.
std::vector<NeighborView> rank_neighbor_views(std::vector<NeighborView> candidates, int cap);
// The score of one shared point: the scale weight of the ratio of the
// reference's pixel footprint to the neighbour's (1 from 1 to 1.6, falling
// on both sides) times the weight of the intersection angle in radians (1 at
// 12 degrees, Gaussian on both sides, never below 0.1).
double neighbor_point_weight(double angle, double footprint_ratio);

}  // namespace varelto::mvs
