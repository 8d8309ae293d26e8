// Configuration of the depth-estimation settings.
#include "dense/options/depth_options.h"

#include <algorithm>
#include <cstdio>

namespace varelto::mvs {

// Fills the settings of a depth run from the project's feature level and a set of fixed values.
// Only the sample step depends on the project; the other assignments overwrite whatever the caller
// had set, so adjustments must come after this call. With a null context or null options it
// returns without changing or printing anything.
void configure_depth_options(const vexa_t *ctx, DepthOptions *options)
{
    if (!ctx || !options) return;
    DepthOptions &o = *options;
    // Clamping keeps the step between 1 and 32: level 2 gives 4, level 9 counts as 5, and a
    // negative level counts as 0.
    const int level = std::clamp(ctx->featcfg.level, 0, 5);
    o.sample_step = 1 << level;
    o.use_cuda = true;
    o.max_neighbors = 12;
    o.max_fusion_neighbors = 32;
    o.iterations = 3;
    o.pyramid_levels = 3;
    o.geometric_iterations = 2;
    o.ncc_threshold_keep = 0.9f;
    o.image_cache_mb = 512;
    o.geometric_depth_tolerance = 0.02f;
    o.depth_diff_threshold = 0.01f;
    o.speckle_min_region = 100;
    o.max_gap_fill = 7;
    o.init_corner_seeds = false;
    o.init_splat_only = true;
    o.random_iterations = 6;
    o.random_depth_ratio = 0.003f;
    o.normal_azimuth_step_deg = 16.0f;
    o.normal_polar_step_deg = 10.0f;
    o.max_reference_views = 0;
    o.cuda_devices.clear();
    std::fprintf(stderr,
                 "Tessio-like dense: pmvs_level=%d step=%d iter=%d pyramid=%d neighbors=%d fusion_neighbors=%d "
                 "geo=%d ncc=%.2f cuda=%d image_cache=%dMB\n",
                 level, o.sample_step, o.iterations, o.pyramid_levels, o.max_neighbors, o.max_fusion_neighbors,
                 o.geometric_iterations, double(o.ncc_threshold_keep), o.use_cuda ? 1 : 0, o.image_cache_mb);
}

}  // namespace varelto::mvs
