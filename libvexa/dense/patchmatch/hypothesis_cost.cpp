/*
 * Rates a depth and normal at one map pixel: the pixel's ray gives a world point, the reference
 * patch there is matched against the neighbour images, and the aggregated cost is adjusted by
 * adjacent map pixels and a prior map. The scorer's constructor prepares cameras, projections and
 * homography data once, and score() then runs per hypothesis. Backprojection has to come first,
 * since it fills the ray table and the map scale that the forward-backward error reads. Scene,
 * view, context, prior and pyramid levels are held by reference or pointer and must outlive the
 * scorer.
 */
#include "dense/patchmatch/hypothesis_cost.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dense/depthmap/map_pixels.h"

namespace varelto::mvs {
namespace {

// Indexes without checks, so callers test scene_image_usable first.
ViewCamera camera_of(const Scene &scene, int index)
{
    ViewCamera c;
    const SceneImage &im = scene.images[index];
    return make_view_camera(c, scene.cameras[im.camera_index], im);
}

// Full-image centre of map pixel (x, y).
void map_pixel_centre(const DepthMap &map, const SceneImage &image, int x, int y, double p[2])
{
    p[0] = map_to_image(x, map.width, image.width);
    p[1] = map_to_image(y, map.height, image.height);
}

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// out = m v + t for a 3 x 3 m.
void affine3(const double m[9], const double v[3], const double t[3], double out[3])
{
    for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2] + t[i];
}

// Equal to the cap of geometric_penalty, so a failed round trip costs as much as a large miss and
// no more.
constexpr float kGeometricFailed = 4.0f;

// An error of 1 pixel gives sqrt(3) = 1.73; the cap of 4 is reached at about 3.12 pixels.
float geometric_penalty(double e) { return float(std::min(std::sqrt(e * (e + 2)), 4.0)); }

}  // namespace

// The size comparison is what lets sample_depth_at index the planes without further checks. A
// reduced map takes precedence over a full one when both are set.
bool DepthMapView::is_valid() const
{
    if (width <= 0 || height <= 0) return false;
    const size_t n = size_t(width) * size_t(height);
    if (geometric) return geometric->depths.size() == n && geometric->valid.size() == geometric->depths.size();
    return map && map->pixels.size() == n;
}

bool DepthMapView::sample_depth(const SceneImage &image, const double q[2], float *depth) const
{
    return sample_depth_at(image_to_map(q[0], width, image.width), image_to_map(q[1], height, image.height), depth);
}

bool DepthMapView::sample_depth_at(double fx, double fy, float *depth) const
{
    if (!is_valid() || !depth) return false;
    const double x0f = std::floor(fx), y0f = std::floor(fy);
    // Tested as doubles, before the conversion to int could overflow. A floor of -1 is allowed:
    // positions less than one pixel before the first column or row still sample it through the
    // clamping below.
    if (x0f < -1 || y0f < -1 || x0f >= width || y0f >= height) return false;
    const int x0 = int(x0f), y0 = int(y0f);
    const double ax = fx - x0, ay = fy - y0;
    double sum = 0, wsum = 0;
    // Bit 0 of k picks the column and bit 1 the row. With ax = 0.25 and ay = 0 the weights are
    // 0.75, 0.25, 0 and 0.
    for (int k = 0; k < 4; ++k) {
        const int cx = std::clamp(x0 + (k & 1), 0, width - 1);
        const int cy = std::clamp(y0 + (k >> 1), 0, height - 1);
        const double w = ((k & 1) ? ax : 1 - ax) * ((k >> 1) ? ay : 1 - ay);
        const size_t i = size_t(cy) * width + cx;
        float d;
        bool ok;
        if (geometric) {
            d = geometric->depths[i];
            ok = geometric->valid[i] != 0;
        } else {
            d = map->pixels[i].depth;
            ok = map->pixels[i].valid;
        }
        // Skipped corners add no weight either, so the division by wsum renormalises: depth 10 at
        // weight 0.75 beside an invalid corner gives 10, not 7.5.
        if (!ok || !(d > 0)) continue;
        sum += w * d;
        wsum += w;
    }
    // Also reached when the valid corners all have weight zero.
    if (!(wsum > 0)) return false;
    const double r = sum / wsum;
    if (!(r > 0)) return false;
    *depth = float(r);
    return true;
}

// The view points into the context, which must stay alive and unchanged while it is used. A null
// reduced entry falls through to the full map, but a reduced map with mismatched planes is
// returned as it is and then fails is_valid(); the full map is not tried in its place.
DepthMapView find_neighbor_depth_map(const GeometricContext *context, int image_index)
{
    DepthMapView v;
    if (!context) return v;
    auto g = context->geometric_maps.find(image_index);
    if (g != context->geometric_maps.end() && g->second) {
        v.width = g->second->width;
        v.height = g->second->height;
        v.geometric = g->second.get();
        return v;
    }
    auto f = context->full_maps.find(image_index);
    if (f != context->full_maps.end()) {
        v.width = f->second.width;
        v.height = f->second.height;
        v.map = &f->second;
    }
    return v;
}

namespace {

// The general path, through the cameras' own ray and projection functions. The hypothesis goes to
// a world point and into the neighbour, takes the depth stored there, and returns to the
// reference; landing 2 pixels away costs sqrt(8) = 2.83.
float geometric_error(const ViewCamera &ref, const SceneImage &ref_image, const DepthMap &map, int x, int y,
                      float depth, const DepthMapView &neighbor, const ViewCamera &nb, const SceneImage &nb_image)
{
    constexpr float kFailed = kGeometricFailed;
    double p[2], X[3], q[2], dist, X2[3], p2[2];
    map_pixel_centre(map, ref_image, x, y, p);
    if (!ref.backproject(p, depth, X)) return kFailed;
    if (!nb.project(X, q, &dist)) return kFailed;
    float d2;
    if (!neighbor.sample_depth(nb_image, q, &d2) || !(d2 > 0)) return kFailed;
    if (!nb.backproject(q, d2, X2)) return kFailed;
    if (!ref.project(X2, p2, &dist)) return kFailed;
    return geometric_penalty(std::hypot(p2[0] - p[0], p2[1] - p[1]));
}

}  // namespace

float geometric_error(const Scene &scene, const ReferenceView &view, const DepthMap &map, int x, int y,
                      float depth, const DepthMapView &neighbor, int neighbor_image)
{
    if (!scene_image_usable(scene, view.image_index) || !scene_image_usable(scene, neighbor_image)) return 4.0f;
    return geometric_error(camera_of(scene, view.image_index), scene.images[view.image_index], map, x, y, depth,
                           neighbor, camera_of(scene, neighbor_image), scene.images[neighbor_image]);
}

HypothesisScorer::HypothesisScorer(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                                   int level, const GeometricContext *context, const DepthMap *prior, float keep)
    : scene_(scene), view_(view), context_(context), prior_(prior), keep_(keep)
{
    view_ok_ = scene_image_usable(scene, view.image_index);
    // The members keep their defaults, so score() answers kNoScore, pixel_ray() false and
    // forward_backward_error() 4.
    if (!view_ok_) return;
    camera_ = camera_of(scene, view.image_index);
    const SceneImage &im = scene.images[view.image_index];
    linear_ = linear_camera(camera_, im.width, im.height);
    if (linear_.linear) projection_ = linear_projection(camera_, linear_);
    if (pyramids.reference && !pyramids.reference->levels.empty()) ref_level_ = &pyramids.reference->level(level);
    for (const ImagePyramidPtr &nb : pyramids.neighbors) {
        // Skipped entries leave no gap: if the first pyramid is null, index 0 of neighbors_ is the
        // second one.
        if (!nb || nb->levels.empty() || !scene_image_usable(scene, nb->image_index)) continue;
        const SceneImage &nim = scene.images[nb->image_index];
        // Positional initialisation: the order must follow the declaration of Neighbor, with the
        // four empty braces standing for depths, linear, transfer and projection.
        Neighbor n{nb->image_index, camera_of(scene, nb->image_index), &nb->level(level), {}, {}, {}, {}, {1, 1}};
        n.linear = linear_camera(n.camera, nim.width, nim.height);
        if (n.linear.linear) n.projection = linear_projection(n.camera, n.linear);
        if (context) n.depths = find_neighbor_depth_map(context, nb->image_index);
        if (n.depths.is_valid()) {
            n.depth_scale[0] = map_scale(n.depths.width, nim.width);
            n.depth_scale[1] = map_scale(n.depths.height, nim.height);
        }
        neighbors_.push_back(n);
    }
    // Without neighbour pyramids nothing can be matched.
    if (std::none_of(pyramids.neighbors.begin(), pyramids.neighbors.end(), [](const ImagePyramidPtr &p) {
            return p != nullptr;
        }))
        ref_level_ = nullptr;
    if (ref_level_ && linear_.linear)
        for (Neighbor &n : neighbors_) {
            if (!n.linear.linear) continue;
            const SceneImage &nim = scene.images[n.image_index];
            n.transfer = plane_transfer(camera_, linear_, ref_level_->width, ref_level_->height, im.width, im.height,
                                        n.camera, n.linear, n.level->width, n.level->height, nim.width, nim.height);
            // These rays belong to the reference, so one copy serves all linear neighbours and
            // score() derives the plane terms once per hypothesis.
            std::copy(n.transfer.m, n.transfer.m + 9, level_rays_);
            homography_ = true;
        }
    // score() pushes one cost per neighbour, so the buffer does not grow later.
    costs_.reserve(neighbors_.size());
}

bool HypothesisScorer::pixel_ray(const DepthMap &map, int x, int y, double origin[3], double direction[3])
{
    if (!view_ok_ || x < 0 || y < 0 || x >= map.width || y >= map.height) return false;
    const SceneImage &image = scene_.images[view_.image_index];
    // The table is keyed by map size alone, as camera and image are fixed for a scorer.
    // Alternating between maps of different sizes recasts every ray on each switch.
    if (rays_width_ != map.width || rays_height_ != map.height) {
        rays_.assign(size_t(map.width) * map.height * 3, std::numeric_limits<double>::quiet_NaN());
        for (int j = 0; j < map.height; ++j)
            for (int i = 0; i < map.width; ++i) {
                double p[2], o[3], d[3];
                map_pixel_centre(map, image, i, j, p);
                // A ray that cannot be cast leaves its NaN in place, which the test of d[0] below
                // detects.
                if (camera_.ray(p, o, d)) std::copy(d, d + 3, &rays_[3 * (size_t(j) * map.width + i)]);
            }
        rays_width_ = map.width;
        rays_height_ = map.height;
        rays_scale_[0] = map_scale(map.width, image.width);
        rays_scale_[1] = map_scale(map.height, image.height);
    }
    const double *d = &rays_[3 * (size_t(y) * map.width + x)];
    if (std::isnan(d[0])) return false;
    origin[0] = camera_.xs, origin[1] = camera_.ys, origin[2] = camera_.zs;
    std::copy(d, d + 3, direction);
    return true;
}

bool HypothesisScorer::backproject(const DepthMap &map, int x, int y, float depth, double point[3])
{
    double o[3], d[3];
    // Written as a negation so that a NaN depth is refused too. An infinite depth passes here and
    // is caught by the finiteness test at the end.
    if (!(depth > 0) || !pixel_ray(map, x, y, o, d)) return false;
    for (int k = 0; k < 3; ++k) point[k] = o[k] + double(depth) * d[k];
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

float HypothesisScorer::patch_cost(const Neighbor &nb, const double P[3], const double n[3], int cx, int cy,
                                   const PlaneTerms *plane)
{
    const ImageLevel &R = *ref_level_, &N = *nb.level;
    // The homography needs both cameras linear; a non-null plane already implies that for the
    // reference. Otherwise the general routine works from the cameras. Either way patch_ must
    // already hold the reference patch at (cx, cy).
    if (!plane || !nb.linear.linear) {
        const SceneImage &image = scene_.images[view_.image_index];
        const SceneImage &nim = scene_.images[nb.image_index];
        return patch_ncc_cost(camera_, image.width, image.height, nb.camera, nim.width, nim.height, R, N, patch_, P,
                              n, cx, cy);
    }
    // Undistorted cameras: the same samples through the plane's homography.
    if (N.empty()) return kNoScore;
    return patch_ncc_homography(patch_, N, plane_homography(nb.transfer, *plane), cx, cy);
}

float HypothesisScorer::neighbor_error(const Neighbor &nb, const DepthMap &map, int x, int y, float depth,
                                       const double P[3]) const
{
    if (!linear_.linear || !nb.linear.linear)
        return geometric_error(camera_, scene_.images[view_.image_index], map, x, y, depth, nb.depths, nb.camera,
                               scene_.images[nb.image_index]);
    // Full-image centre of the pixel (as its ray was cast).
    const double p[2] = {(x + 0.5) * rays_scale_[0] - 0.5, (y + 0.5) * rays_scale_[1] - 0.5};
    return linear_geometric_error(nb, P, p);
}

float HypothesisScorer::forward_backward_error(const DepthMap &map, int x, int y, float depth, size_t k)
{
    double P[3];
    // The backprojection stands last because it is the costly test, and it must succeed before
    // neighbor_error() reads the map scale.
    if (k >= neighbors_.size() || !neighbors_[k].depths.is_valid() || !backproject(map, x, y, depth, P))
        return kGeometricFailed;
    return neighbor_error(neighbors_[k], map, x, y, depth, P);
}

float HypothesisScorer::linear_geometric_error(const Neighbor &nb, const double P[3], const double p[2]) const
{
    // Into the neighbour, its depth there, back out along its ray and into
    // the reference again.
    double qh[3];
    affine3(nb.projection.p, P, nb.projection.t, qh);
    // Refuses points behind the neighbour or on its camera plane, and NaN, before the division.
    if (!(qh[2] > 1e-12)) return kGeometricFailed;
    const double q[2] = {qh[0] / qh[2], qh[1] / qh[2]};
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return kGeometricFailed;
    float d2;
    // The inverse of the pixel-centre mapping: at scale 2, image position 20.5 is map position 10.
    if (!nb.depths.sample_depth_at((q[0] + 0.5) / nb.depth_scale[0] - 0.5, (q[1] + 0.5) / nb.depth_scale[1] - 0.5,
                                   &d2) ||
        !(d2 > 0))
        return kGeometricFailed;
    const double *ki = nb.linear.kinv, *r = nb.camera.r;
    // The camera looks along its negative z axis, hence the -1.
    const double c[3] = {ki[0] * q[0] + ki[1] * q[1] + ki[2], ki[3] * q[0] + ki[4] * q[1] + ki[5], -1.0};
    // Depth is a distance along the ray, not along z, so the ray's length is divided out: c =
    // (0.75, 0, -1) has length 1.25, and depth 10 gives t = 8.
    const double t = double(d2) / std::sqrt(dot3(c, c));
    const double X2[3] = {nb.camera.xs + t * (r[0] * c[0] + r[1] * c[1] + r[2] * c[2]),
                          nb.camera.ys + t * (r[3] * c[0] + r[4] * c[1] + r[5] * c[2]),
                          nb.camera.zs + t * (r[6] * c[0] + r[7] * c[1] + r[8] * c[2])};
    double ph[3];
    affine3(projection_.p, X2, projection_.t, ph);
    if (!(ph[2] > 1e-12)) return kGeometricFailed;
    const double p2[2] = {ph[0] / ph[2], ph[1] / ph[2]};
    if (!std::isfinite(p2[0]) || !std::isfinite(p2[1])) return kGeometricFailed;
    return geometric_penalty(std::hypot(p2[0] - p[0], p2[1] - p[1]));
}

// Three stages in a fixed order: patch matching sets the cost, agreeing map pixels scale it down,
// and the prior is blended in last. The map is only read, so writing an accepted hypothesis back
// is up to the caller.
float HypothesisScorer::score(const DepthMap &map, int x, int y, float depth, const double normal[3])
{
    if (x < 0 || y < 0 || x >= map.width || y >= map.height || !view_ok_) return kNoScore;
    double P[3];
    const bool have_point = backproject(map, x, y, depth, P);

    float cost = kNoScore;
    bool patch_used = false;
    if (ref_level_) {
        if (!have_point) return kNoScore;
        const ImageLevel &R = *ref_level_;
        // The centre of the map pixel on the level: with 64 level pixels over 32 map pixels, x =
        // 10 gives 21.
        const int cx = int(double(R.width) / std::max(map.width, 1) * (x + 0.5));
        const int cy = int(double(R.height) / std::max(map.height, 1) * (y + 0.5));
        // Further hypotheses at one pixel reuse the patch, and so do map pixels sharing a level
        // pixel: on a map twice as wide as the level, x = 10 and 11 both give 5. A failed patch is
        // remembered as well.
        if (cx != patch_x_ || cy != patch_y_) {
            patch_ok_ = compute_reference_patch(R, cx, cy, &patch_);
            patch_x_ = cx;
            patch_y_ = cy;
        }
        if (!patch_ok_) return kNoScore;
        patch_used = true;
        double n[3] = {normal[0], normal[1], normal[2]};
        const double len = std::sqrt(dot3(n, n));
        // A normal without usable length is replaced by world z, which avoids dividing by almost
        // zero.
        if (len <= 1e-8) {
            n[0] = n[1] = 0;
            n[2] = 1;
        } else {
            for (double &v : n) v /= len;
        }
        PlaneTerms plane;
        const double centre[3] = {camera_.xs, camera_.ys, camera_.zs};
        if (homography_) plane = plane_terms(level_rays_, centre, P, n);
        costs_.clear();
        for (const Neighbor &nb : neighbors_) {
            float c = patch_cost(nb, P, n, cx, cy, homography_ ? &plane : nullptr);
            // Added per neighbour before aggregation, so a view that matches well but disagrees in
            // depth loses rank. At weight 0.1 a failed round trip adds 0.4.
            if (context_ && nb.depths.is_valid())
                c += context_->geometric_weight * neighbor_error(nb, map, x, y, depth, P);
            costs_.push_back(c);
        }
        // With no usable neighbour the cost stays at kNoScore, and the steps below still apply.
        if (!costs_.empty()) cost = aggregate_best_costs(costs_, relaxed_threshold(keep_));
    }

    if (have_point) {
        const int nx[4] = {x - 1, x, x + 1, x};
        const int ny[4] = {y, y - 1, y, y + 1};
        constexpr float kTheta = float(3.14159265358979323846 * 13 / 180);
        const float kDepthReward = 1.0f - 0.93f;
        for (int k = 0; k < 4; ++k) {
            // Pixels at the border have fewer neighbours and so can earn less reward.
            if (nx[k] < 0 || ny[k] < 0 || nx[k] >= map.width || ny[k] >= map.height) continue;
            const DepthPixel &q = map.at(nx[k], ny[k]);
            if (!q.valid || !(q.depth > 0)) continue;
            double Q[3];
            if (!backproject(map, nx[k], ny[k], q.depth, Q)) continue;
            const double d[3] = {Q[0] - P[0], Q[1] - P[1], Q[2] - P[2]};
            // How far the neighbour's point lies off the hypothesis plane, relative to depth. At 2
            // % the factor below is 1 - 0.07 * 0.607 = 0.958; on the plane it is 0.93.
            const float s = float(dot3(normal, d) / std::max(double(depth), 1e-6));
            // The clamp keeps rounding just above 1 from turning acos into NaN.
            const float a = float(std::acos(std::clamp(dot3(normal, q.normal.data()), -1.0, 1.0)));
            // Both factors are at most 1, so a neighbour lowers the cost or leaves it nearly
            // unchanged but never raises it. They act separately: a matching normal is rewarded
            // even when the depth disagrees.
            cost *= (1.0f - kDepthReward * std::exp(-s * s / (2 * 0.02f * 0.02f))) *
                    (1.0f - 0.0672f * std::exp(-a * a / (2 * kTheta * kTheta)));
        }
    }

    // patch_used guards the variance, which describes this pixel only if the patch was matched in
    // this call. The prior is read at the same (x, y), so it has to share the map's grid.
    if (prior_ && patch_used && patch_.variance < 0.0025f && x < prior_->width && y < prior_->height) {
        const DepthPixel &pp = prior_->at(x, y);
        if (pp.valid && pp.depth > 0) {
            const float r = std::min(std::fabs(depth - pp.depth) / std::max(pp.depth, 1e-6f), 0.5f);
            // The flatter the patch, the more the prior counts: variance 0.0004 gives w = 0.98 and
            // the limit 0.0025 gives 0.88. With cost 1.0, prior depth 10 and depth 11, r is 0.1
            // and the first case yields 0.02 + 0.098 = 0.118.
            const float w = std::exp(-patch_.variance / 0.02f);
            cost = cost * (1 - w) + r * w;
        }
    }
    // The geometric term can lift a neighbour's cost above kNoScore, so the result is capped to
    // keep the range.
    return std::min(cost, kNoScore);
}

float score_hypothesis(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                       const DepthMap &map, int x, int y, float depth, const double normal[3], int level,
                       const GeometricContext *context, const DepthMap *prior, float keep)
{
    // Builds a whole scorer, and with it the ray table of the full map, for one value; loops over
    // pixels or hypotheses should keep a HypothesisScorer.
    HypothesisScorer scorer(scene, view, pyramids, level, context, prior, keep);
    return scorer.score(map, x, y, depth, normal);
}

float score_pixel(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids, const DepthMap &map,
                  int x, int y, int level, const GeometricContext *context, const DepthMap *prior, float keep)
{
    // Has to precede map.at(). The stored valid flag is not consulted: a pixel with depth 0 scores
    // kNoScore because it has no point.
    if (x < 0 || y < 0 || x >= map.width || y >= map.height) return kNoScore;
    const DepthPixel &p = map.at(x, y);
    return score_hypothesis(scene, view, pyramids, map, x, y, p.depth, p.normal.data(), level, context, prior,
                            keep);
}

}  // namespace varelto::mvs
