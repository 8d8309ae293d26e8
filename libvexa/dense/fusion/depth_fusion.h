// Depth fusion: the final depth maps of a dense run become the project's
// dense points. One reference view at a time (those whose neighbours are in
// memory first), the per-view worker grows fused points from its depth
// pixels and they are written at once into their tiles in dense.qvb through
// the dense point store. Single-threaded: the pixels a point consumed are
// claimed at once, so no later seed in any view uses them again.
#pragma once

#include <cstdint>

#include "dense/depthmap/depth_workspace.h"
#include "dense/fusion/view_fusion.h"
#include "dense/scene/scene.h"
#include "vexa/densestore.h"

namespace varelto::mvs {

struct FusionOptions {
    int min_support = 2;             // fewest distinct views of a point (floor 1)
    int max_support = 32;            // most neighbour views of a reference view
    int cache_capacity = 34;         // resident views of the view cache (floor 1)
    int max_depth_cache = 256;       // upper bound of the resident views (floor 1)
    int max_ref_seeds_per_view = 0;  // <= 0: every pixel is a seed candidate
    double depth_tol = 0.01;         // relative depth tolerance of a sample
    float max_cost = 0.9f;           // pixels above are unusable
    float max_normal_angle_deg = 25;
    float reproj_err_px = 1.2f;      // in depth-map pixels
    int min_samples = 5;             // floor 1
    int max_points_fuse = 1000;      // samples of one point, min(value, 1000), floor 1
    int max_fuse_depth = 100;        // deepest recursion across views, floor 1
    bool color_cache = true;         // colour from the cache at map resolution
    bool detailed_timing = false;    // the timed worker and its timing line
    int retained_budget_mib = -1;    // < 0 automatic, 0 no retention
    int max_views = 0;               // > 0: stop after that many views, print digests
};

// The number of dense points exported (0 on every failure). With `progress`
// it polls cancellation before each reference view and steps the caller's
// progress once per processed view.
int fuse_depth_workspace_to_vexa(vexa_t *ctx, const Scene &scene, const DepthWorkspace &workspace,
                                 const FusionOptions &options, int progress);

// The dense point of a candidate in tile `tile` with id `id`: colours
// clamped to [0, 255] and truncated, the Morton key of its cell in the tile.
dpoint_t make_dense_point(const vexa_t *ctx, const tile_t &tile, const FusedCandidate &c, int id);

// 64-bit FNV-1a over the pending candidates (tiles ascending; per tile its
// index, then per candidate position, normal and colour, the view count and
// each view's index and weight, all little-endian).
uint64_t pending_digest(const PendingMap &pending);

}  // namespace varelto::mvs
