// Seed expansion and point fusion of one reference view: every usable depth
// pixel of the view is a seed; its 3D point is followed into the neighbour
// views and back out of them, the consistent depth pixels met on the way are
// the samples of one surface point, and they are fused into a candidate
// (median position, mean normal and colour, supporting views with weights).
// A pixel that a traversal accepts is claimed at once, so it never serves a
// second point nor becomes a seed later, in this view or any other. Also the
// claim bitmaps, the tile locator and the small helpers only fusion uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "dense/depthmap/depth_workspace.h"
#include "dense/fusion/fusion_view_cache.h"
#include "dense/images/image_pyramid.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

inline constexpr int kMaxPointViews = 64;
inline constexpr int kMaxFuseSamples = 1000;

// The claim bits of one workspace view (row-major, pixel = row * width + col).
struct PixelClaims {
    int depth_id = -1;  // the image index its final map is stored under
    int width = 0, height = 0;
    std::vector<uint64_t> words;

    PixelClaims() = default;
    PixelClaims(int depth_row, int w, int h);
    size_t count() const { return size_t(width) * size_t(height); }
    bool test(size_t i) const { return (words[i >> 6] >> (i & 63)) & 1u; }
    void set(size_t i) { words[i >> 6] |= uint64_t(1) << (i & 63); }
    void clear(size_t i) { words[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
};
using ClaimMap = std::unordered_map<int, PixelClaims>;

// One bitmap per workspace view with an image index and a positive size;
// the first entry of an image wins.
ClaimMap build_pixel_claims(const DepthWorkspace &workspace);

struct FusedCandidate {
    double x = 0, y = 0, z = 0;
    double nx = 0, ny = 0, nz = 0;
    double red = 0, green = 0, blue = 0;  // mean colour, not clamped
    int view_count = 0;
    int view[kMaxPointViews] = {};
    float weight[kMaxPointViews] = {};
};
// Tile index -> the candidates of one reference view, in commit order.
using PendingMap = std::map<int, std::vector<FusedCandidate>>;

struct FusionViewStats {
    int image = -1, neighbors = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    uint64_t scan[6] = {};  // visited, valid, within cost, unclaimed, back-projected, in a tile
    uint64_t ref_seeds = 0, candidates = 0, committed = 0, rejected_support = 0, rejected_export = 0;
    uint64_t validate_projections = 0, expand_projections = 0, visits = 0, accepted_samples = 0;
    uint64_t prepare_us = 0, seed_loop_us = 0;
    // The timed variant's stage totals (microseconds).
    uint64_t seed_backproj_us = 0, seed_tile_us = 0, visit_us = 0, validate_proj_us = 0, sample_backproj_us = 0,
             sample_accum_us = 0, sample_gray_us = 0, sample_view_us = 0, expand_proj_us = 0, expand_map_us = 0,
             commit_us = 0;
};

// The tile of a point: the grid cell's tile when its box holds the point
// (faces included), else the first tile whose box does; -1 for none.
class TileLocator {
public:
    explicit TileLocator(const vexa_t *ctx);
    int locate(const double p[3]) const;

    static uint64_t key(int ix, int iy, int iz)
    {
        return ((uint64_t(uint32_t(ix)) << 21 | uint64_t(uint32_t(iy))) << 21) | uint64_t(uint32_t(iz));
    }

private:
    const vexa_t *ctx_;
    double origin_[3] = {};
    double edge_ = 0;
    std::unordered_map<uint64_t, int> cells_;
};

// The working limits of the per-view worker (floors already applied).
struct FusionLimits {
    int min_support = 2;
    int max_support = 32;
    int max_ref_seeds_per_view = 0;
    double depth_tol = 0.01;
    float max_cost = 0.9f;
    double cos_max_angle = 0;
    double reproj_err_sq = 1.44;
    int min_samples = 5;
    int max_points_fuse = 1000;
    int max_fuse_depth = 100;
    bool color_cache = true;
};

// Fuses one reference view: candidates into `pending` by tile, pixels
// claimed in `claims`, counts into `stats`. `timed` adds the stage timers
// (same results).
void fuse_reference_view(const Scene &scene, FusionViewCache *cache, ClaimMap *claims, const ReferenceView &view,
                         const std::unordered_map<int, ReferenceView> &references, const FusionLimits &limits,
                         vexa_t *ctx, const TileLocator &tiles, PendingMap *pending, FusionViewStats *stats,
                         bool timed);

// Per axis the median (the mean of the two middle values for an even count);
// (0, 0, 0) without samples.
std::array<double, 3> median_position(const double *xyz, int count);
// 1 / (depth * max(cost, 0.03) * depth) in float; 1 for depth <= 0.
float sample_weight(float cost, float depth);
bool depth_consistent(double projected, double stored, double tol);
std::array<double, 3> unit_normal(const std::array<double, 3> &v);
// The colour image at w x h: nearest source pixel of each pixel centre;
// empty for an empty source or size.
FusionColorImage resample_color(const FusionColorImage &src, int w, int h);

}  // namespace varelto::mvs
