// The patch match of one reference view: coarse to fine over its pyramid,
// every pixel one plane hypothesis improved by propagation from its
// neighbouring pixels and by random refinement; and the gap filling of a
// finished map. The sweep of a view is sequential and in place; views run
// in parallel.
#pragma once

#include <cstdint>
#include <random>

#include "dense/depthmap/depth_map.h"
#include "dense/images/image_pyramid.h"
#include "dense/options/depth_options.h"
#include "dense/patchmatch/hypothesis_cost.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

enum class RandomizeVariant { kInitial, kGeometric };

// Uniform in [0, 1) from the top 24 bits of the next draw.
inline float uniform24(std::mt19937 &rng) { return float(rng() >> 8) * (1.0f / 16777216.0f); }
// Uniform in sqrt(depth) between lo and hi (single precision).
float random_depth(float lo, float hi, std::mt19937 &rng);
// A random unit normal facing against the viewing direction d.
void random_normal(const double d[3], std::mt19937 &rng, double out[3]);
void normal_from_angles(double phi, double theta, double out[3]);
double perturb_uniform(double v, double r, std::mt19937 &rng);
// Unit viewing direction of map pixel (x, y); (0, 0, 1) when unavailable.
void pixel_view_direction(const Scene &scene, const ReferenceView &view, const DepthMap &map, int x, int y,
                          double out[3]);

// Replaces the map with the view's estimate (the caller sizes it; in a
// geometric pass it holds the previous map and `context` the neighbours').
// The random seed of one level's patch match of the view with map id `view`
// (the processor's generator and the GPU's parameters share it).
inline uint32_t patch_match_seed(int32_t view, int random_seed, int level)
{
    return (uint32_t(view + 1) * 0x9e3779b1u) ^ uint32_t(random_seed) ^ uint32_t(level + 1) ^ 0x9e3779b9u;
}

void estimate_view_depth(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                         DepthMap *map, const DepthOptions &options, const GeometricContext *context);
// Propagation and refinement sweeps over one level map.
void patch_match_level(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids, DepthMap *map,
                       const DepthOptions &options, int level, int coarsest, const GeometricContext *context,
                       const DepthMap *prior);
// Every pixel valid with a hypothesis inside the depth interval facing the camera.
void randomize_invalid_pixels(const Scene &scene, const ReferenceView &view, DepthMap *map,
                              const DepthOptions &options, RandomizeVariant variant);
bool refine_pixel_random(const Scene &scene, const ReferenceView &view, DepthMap *map, int x, int y,
                         const DepthOptions &options, HypothesisScorer &scorer, std::mt19937 &rng);
void propagate_from_neighbor(const Scene &scene, const ReferenceView &view, DepthMap *map, int x, int y, int nx,
                             int ny, float threshold, HypothesisScorer &scorer);
// Bridges runs of up to max_gap invalid pixels between two good pixels of
// similar depth, rows first, then columns.
void fill_depth_gaps(DepthMap *map, float tolerance, int max_gap);

}  // namespace varelto::mvs
