// Photo-consistency of a plane hypothesis: a sparse 5 x 5 patch of the
// reference level (every second pixel of a 9 x 9 window) compared with a
// neighbour level through the plane by a bilaterally weighted normalised
// cross-correlation; the aggregation of the neighbours' costs, the keep
// threshold of a level and the speckle filter of a finished map.
#pragma once

#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/images/image_pyramid.h"
#include "dense/patchmatch/plane_homography.h"
#include "dense/scene/projection.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

constexpr int kPatchSamples = 25;
// Sample offsets in level pixels, dy the outer loop.
constexpr int kPatchOffsets[5] = {-4, -2, 0, 2, 4};
constexpr float kNoScore = 2.0f;

// Weights and weighted grey values of one reference pixel's patch, made
// once and reused for every neighbour and hypothesis.
struct ReferencePatch {
    float weight[kPatchSamples] = {};
    float weighted_value[kPatchSamples] = {};
    float sum_weighted_value = 0, sum_weight = 0, variance = 0;
    bool valid = false;
};

// The grey level at (x, y) clamped into the level, 0..1; 0 for an empty level.
float sample_gray(const ImageLevel &level, int x, int y);

// The patch centred on level pixel (x, y); false (patch invalid) within 4
// pixels of the border, without weight or with a variance below 0.02^2.
bool compute_reference_patch(const ImageLevel &level, int x, int y, ReferencePatch *patch);

// 1 - NCC of the patch at level pixel (column, row) of the reference against
// the neighbour under the plane (point, normal); 2 when no score can be
// given (invalid patch, fewer than 12 samples inside the neighbour, no
// variance).
float patch_ncc_cost(const SceneImage &ref_image, const SceneCamera &ref_camera, const SceneImage &nb_image,
                     const SceneCamera &nb_camera, const ImageLevel &ref_level, const ImageLevel &nb_level,
                     const ReferencePatch &patch, const double plane_point[3], const double plane_normal[3],
                     int column, int row);
// The same with the cameras made once.
float patch_ncc_cost(const ViewCamera &ref_camera, int ref_width, int ref_height, const ViewCamera &nb_camera,
                     int nb_width, int nb_height, const ImageLevel &ref_level, const ImageLevel &nb_level,
                     const ReferencePatch &patch, const double plane_point[3], const double plane_normal[3],
                     int column, int row);

// The grey level (0..1) at a continuous level position, bilinear between
// the four pixels around it (clamped into the level). The position must lie
// in [-0.5, width - 0.5) x [-0.5, height - 0.5) (see sample_inside).
float sample_gray_bilinear(const ImageLevel &level, double x, double y);
// Whether a sample at level position (x, y) lies on the level: its nearest
// pixel exists.
inline bool sample_inside(const ImageLevel &level, double x, double y)
{
    return x >= -0.5 && y >= -0.5 && x < level.width - 0.5 && y < level.height - 0.5;
}

// The cost from where in the neighbour level the 25 samples landed (level
// positions, the centre of pixel (0, 0) at (0, 0)), read bilinearly; a
// sample outside the level (see sample_inside, NaN included) is skipped.
// Reading between pixels rather than at the nearest one keeps the cost
// smooth in depth: at the nearest pixel it is flat over a whole pixel of
// parallax, which leaves the depth anywhere within it.
float patch_ncc_from_samples(const ReferencePatch &patch, const ImageLevel &nb_level, const double xs[kPatchSamples],
                             const double ys[kPatchSamples]);

// The same cost with the samples placed by the plane's homography from
// reference level pixel (column, row): the loop of the sweeps.
float patch_ncc_homography(const ReferencePatch &patch, const ImageLevel &nb_level, const PlaneHomography &H,
                           int column, int row);
// The same kernel built for the baseline instruction set and for AVX2 (call
// the latter only where patch_ncc_homography_has_avx2()); the one above
// picks one when first called. Both give the same costs to the bit.
float patch_ncc_homography_baseline(const ReferencePatch &patch, const ImageLevel &nb_level,
                                    const PlaneHomography &H, int column, int row);
float patch_ncc_homography_avx2(const ReferencePatch &patch, const ImageLevel &nb_level, const PlaneHomography &H,
                                int column, int row);
bool patch_ncc_homography_has_avx2();

// Mean of the two best costs when the second best is below the limit (three
// or more costs), else the best; 2 for none.
float aggregate_best_costs(const std::vector<float> &costs, float limit);
inline float relaxed_threshold(float x) { return x * 4.0f / 3.0f; }
// The keep threshold in force at a level (0: no limit).
float level_keep_threshold(float x, int level, int coarsest, bool geometric, int geometric_iterations);

// Invalidates (depth 0, cost 2) every 4-connected region of similar depth
// (|d - f| <= 0.7 tolerance d) with fewer than min_region pixels.
void remove_speckles(DepthMap *map, float tolerance, int min_region);

}  // namespace varelto::mvs
