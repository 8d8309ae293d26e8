// The settings of depth estimation and their configuration from a project.
#pragma once

#include <string>

#include "vexa/records.h"

namespace varelto::mvs {

struct DepthOptions {
    int max_neighbors = 12;         // neighbour views matched per reference view
    int max_fusion_neighbors = 32;  // neighbour views kept for fusion
    int pyramid_levels = 3;
    int iterations = 3;             // propagation iterations per level
    int random_seed = 1337;
    int sample_step = 1;            // downsampling of the depth maps (a power of two once configured)
    int max_reference_views = 0;    // 0: no cap
    float min_depth_span = 0.001f;
    bool init_corner_seeds = false;
    bool init_splat_only = true;
    int init_min_seeds = 2;
    int geometric_iterations = 2;
    float geometric_weight = 0.1f;
    float geometric_depth_tolerance = 0.03f;
    float ncc_threshold_keep = 0.9f;
    float depth_diff_threshold = 0.01f;
    int speckle_min_region = 100;
    int max_gap_fill = 7;
    int random_iterations = 6;
    float random_depth_ratio = 0.003f;
    float normal_azimuth_step_deg = 16.0f;
    float normal_polar_step_deg = 10.0f;
    bool use_cuda = true;
    bool cuda_disabled = false;     // keeps the GPU off although use_cuda is set
    int image_cache_mb = 512;
    int geometric_cache_mb = 128;
    std::string cuda_devices;       // empty: automatic
};

// Derives the sample step from the project's dense level (clamped to 0 .. 5)
// and pins the other estimation settings; random_seed, min_depth_span,
// init_min_seeds, geometric_weight, cuda_disabled and geometric_cache_mb keep
// their values. Logs the result on the standard error stream. Nothing
// happens when either argument is null.
void configure_depth_options(const vexa_t *ctx, DepthOptions *options);

}  // namespace varelto::mvs
