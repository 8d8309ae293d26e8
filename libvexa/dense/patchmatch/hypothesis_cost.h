// The cost of one plane hypothesis (depth along the pixel's ray and normal)
// at a pixel of a reference view's level map: the aggregated patch costs
// against the neighbours (plus, in a geometric pass, the forward-backward
// error through each neighbour's map), lowered by agreeing neighbouring
// pixels and, in weakly textured places, pulled towards the coarser level.
// 0 best, 2 worst.
#pragma once

#include <vector>

#include "dense/depthmap/depth_map.h"
#include "dense/images/image_pyramid.h"
#include "dense/patchmatch/patch_score.h"
#include "dense/patchmatch/plane_homography.h"
#include "dense/scene/projection.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

// Whether image `index` exists with a camera of the scene.
inline bool scene_image_usable(const Scene &scene, int index)
{
    return index >= 0 && index < int(scene.images.size()) && scene.images[index].camera_index >= 0 &&
           scene.images[index].camera_index < int(scene.cameras.size());
}

// One neighbour's depths as a geometric pass reads them.
struct DepthMapView {
    int32_t width = 0, height = 0;
    const DepthMap *map = nullptr;
    const GeometricDepthMap *geometric = nullptr;

    bool is_valid() const;
    // Bilinear depth over the valid corners at full-image position q of the
    // neighbour image (W x H); false when nothing valid lies there.
    bool sample_depth(const SceneImage &image, const double q[2], float *depth) const;
    // The same at continuous map position (fx, fy).
    bool sample_depth_at(double fx, double fy, float *depth) const;
};

// The neighbour's reduced map, else its full map; an empty view when the
// context holds neither.
DepthMapView find_neighbor_depth_map(const GeometricContext *context, int image_index);

// Forward-backward reprojection error of the hypothesis through the
// neighbour's depths, sqrt(e (e + 2)) for e pixels, at most 4 (also on any
// failure).
float geometric_error(const Scene &scene, const ReferenceView &view, const DepthMap &map, int x, int y,
                      float depth, const DepthMapView &neighbor, int neighbor_image);

// Scores hypotheses of one view at one level with the cameras made once and
// the reference patch of the last pixel kept. One per thread.
class HypothesisScorer {
public:
    HypothesisScorer(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids, int level,
                     const GeometricContext *context, const DepthMap *prior, float keep);

    float score(const DepthMap &map, int x, int y, float depth, const double normal[3]);
    // The viewing ray of map pixel (x, y)'s centre (unit direction), cast
    // once per pixel for the map's size; false when it cannot be cast.
    bool pixel_ray(const DepthMap &map, int x, int y, double origin[3], double direction[3]);
    // The point at `depth` along that ray.
    bool backproject(const DepthMap &map, int x, int y, float depth, double point[3]);
    // The forward-backward error of the hypothesis through the k-th usable
    // neighbour as score() adds it (see geometric_error); 4 when that
    // neighbour has no depths or the point none.
    float forward_backward_error(const DepthMap &map, int x, int y, float depth, size_t k);

private:
    struct Neighbor {
        int image_index;
        ViewCamera camera;
        const ImageLevel *level;
        DepthMapView depths;
        LinearCamera linear;
        PlaneTransfer transfer;
        LinearProjection projection;
        double depth_scale[2] = {1, 1};  // image pixels per pixel of `depths`
    };
    float patch_cost(const Neighbor &nb, const double P[3], const double n[3], int cx, int cy,
                     const PlaneTerms *plane);
    float neighbor_error(const Neighbor &nb, const DepthMap &map, int x, int y, float depth, const double P[3]) const;
    float linear_geometric_error(const Neighbor &nb, const double P[3], const double p[2]) const;
    const Scene &scene_;
    const ReferenceView &view_;
    const GeometricContext *context_;
    const DepthMap *prior_;
    float keep_;
    bool view_ok_ = false;
    ViewCamera camera_;
    LinearCamera linear_;
    LinearProjection projection_;
    // Reference level pixel -> world ray direction of the homographies
    // (see PlaneTransfer); set when a neighbour uses them.
    bool homography_ = false;
    double level_rays_[9] = {};
    const ImageLevel *ref_level_ = nullptr;
    std::vector<Neighbor> neighbors_;
    std::vector<float> costs_;
    std::vector<double> rays_;  // 3 per pixel; NaN: no ray
    int rays_width_ = -1, rays_height_ = -1;
    double rays_scale_[2] = {1, 1};  // image pixels per map pixel
    ReferencePatch patch_;
    int patch_x_ = -1, patch_y_ = -1;
    bool patch_ok_ = false;
};

float score_hypothesis(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                       const DepthMap &map, int x, int y, float depth, const double normal[3], int level,
                       const GeometricContext *context, const DepthMap *prior, float keep);
float score_pixel(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids, const DepthMap &map,
                  int x, int y, int level, const GeometricContext *context, const DepthMap *prior, float keep);

}  // namespace varelto::mvs
