/*
 * Estimates one view's depth and normals level by level: estimate_view_depth fills a level map
 * from sparse seeds, the coarser result or the view's earlier map, gives random planes to pixels
 * without a usable depth, and hands the swept result to the next finer level. A sweep in
 * patch_match_level pulls planes from two neighbours and then refines the pixel, both through one
 * HypothesisScorer and both accepting strictly lower costs. The generators are seeded from the map
 * id and the options, so the id must be set before any drawing. Initial passes end with cost
 * filtering, speckle removal and gap filling.
 */
#include "dense/patchmatch/view_patch_match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dense/depthmap/map_pixels.h"
#include "dense/gpu/device_pool.h"
#include "dense/gpu/patch_match_host.h"
#include "dense/patchmatch/patch_score.h"
#include "dense/patchmatch/sparse_seeds.h"
#include "dense/scene/projection.h"

namespace varelto::mvs {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kDegToRad = 0.017453292f;

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Both ends are inclusive, and the limits are narrowed to float so that they compare in the
// precision of the stored depths. A NaN depth fails the comparisons and counts as outside.
bool in_interval(float depth, const DepthMap &map)
{
    return depth > 0 && depth >= float(map.min_depth) && depth <= float(map.max_depth);
}

// Nearest-neighbour resampling of a map to w x h (depth is a distance, so
// it is copied unchanged).
DepthMap resample_nearest(const DepthMap &src, int w, int h)
{
    DepthMap out;
    out.id = src.id;
    out.min_depth = src.min_depth;
    out.max_depth = src.max_depth;
    out.sparse_count = src.sparse_count;
    out.resize(w, h);
    if (src.width == w && src.height == h) {
        out.pixels = src.pixels;
        return out;
    }
    // With no source pixel to read, the output keeps the pixels that resize gave it.
    if (src.pixels.empty()) return out;
    for (int i = 0; i < h; ++i) {
        // The centre of the target row is scaled into the source, so blocks line up without a
        // half-pixel shift: from 49 to 98 rows, rows 0 and 1 map to 0.25 and 0.75 and read source
        // row 0, while row 2 maps to 1.25 and reads row 1. The clamp guards the last row against
        // rounding.
        const int sy = std::clamp(int(std::floor(double(src.height) / h * (i + 0.5))), 0, src.height - 1);
        for (int j = 0; j < w; ++j) {
            const int sx = std::clamp(int(std::floor(double(src.width) / w * (j + 0.5))), 0, src.width - 1);
            out.at(j, i) = src.at(sx, sy);
        }
    }
    return out;
}

// Plane, cost and flag are written together, so a stored cost belongs to the stored plane;
// kNoScore stands in when the plane has not been scored.
void take(DepthPixel &p, float depth, const double n[3], float cost)
{
    p.depth = depth;
    p.normal = {n[0], n[1], n[2]};
    p.cost = cost;
    p.valid = true;
}

}  // namespace

float random_depth(float lo, float hi, std::mt19937 &rng)
{
    // The lower limit is raised to a small positive value and the upper one is kept from falling
    // below it, so the roots exist and a reversed interval collapses to its lower end. Drawing the
    // root favours near depths: between 4 and 16 a draw of 0.5 gives a root of 3 and a depth of 9,
    // not 10.
    const float a = lo > 1e-6f ? lo : 1e-6f;
    const float b = hi > a + 1e-6f ? hi : a + 1e-6f;
    const float s = std::sqrt(a) + uniform24(rng) * (std::sqrt(b) - std::sqrt(a));
    return s * s;
}

// phi is the azimuth around z and theta the angle from +z, the same convention in which
// refine_pixel_random takes a normal apart with atan2 and acos.
void normal_from_angles(double phi, double theta, double out[3])
{
    double n[3] = {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
    const double len = std::sqrt(dot3(n, n));
    if (len <= 1e-12) {
        out[0] = out[1] = 0;
        out[2] = 1;
        return;
    }
    for (int k = 0; k < 3; ++k) out[k] = n[k] / len;
}

void random_normal(const double d[3], std::mt19937 &rng, double out[3])
{
    // Two draws in a fixed order; swapping them changes the results for a given seed. With both at
    // 0.5, phi is 90 and theta 135 degrees, giving (0, 0.71, -0.71); for d = (0, 0, -1) the dot
    // product is positive, so the normal is flipped to (0, -0.71, 0.71). An edge-on normal with
    // dot product 0 stays as it is.
    const double u1 = uniform24(rng), u2 = uniform24(rng);
    normal_from_angles(u2 * kPi, kPi / 2 + u1 * kPi / 2, out);
    if (dot3(out, d) > 0)
        for (int k = 0; k < 3; ++k) out[k] = -out[k];
}

double perturb_uniform(double v, double r, std::mt19937 &rng)
{
    // A zero radius returns v exactly and consumes no draw, so switching off one perturbation also
    // shifts the random sequence for what follows.
    if (r <= 0) return v;
    return v - r + 2 * r * uniform24(rng);
}

namespace {

// Unit viewing direction of map pixel (x, y) of the image's camera; (0, 0, 1)
// when unavailable.
void view_direction(const ViewCamera &camera, const SceneImage &im, const DepthMap &map, int x, int y,
                    double out[3])
{
    out[0] = out[1] = 0;
    out[2] = 1;
    // The map may be coarser than the image, so the pixel is first converted to image coordinates,
    // in which the camera casts its ray. The default set above survives both early returns.
    const double p[2] = {map_to_image(x, map.width, im.width), map_to_image(y, map.height, im.height)};
    double o[3], d[3];
    if (!camera.ray(p, o, d)) return;
    const double len = std::sqrt(dot3(d, d));
    if (len <= 1e-12) return;
    for (int k = 0; k < 3; ++k) out[k] = d[k] / len;
}

}  // namespace

void pixel_view_direction(const Scene &scene, const ReferenceView &view, const DepthMap &map, int x, int y,
                          double out[3])
{
    out[0] = out[1] = 0;
    out[2] = 1;
    // This test has to come before the indexing below. The camera is rebuilt on each call; loops
    // over a whole map build it once and use view_direction, as randomize_invalid_pixels does.
    if (!scene_image_usable(scene, view.image_index)) return;
    const SceneImage &im = scene.images[view.image_index];
    ViewCamera camera;
    view_direction(make_view_camera(camera, scene.cameras[im.camera_index], im), im, map, x, y, out);
}

void randomize_invalid_pixels(const Scene &scene, const ReferenceView &view, DepthMap *map,
                              const DepthOptions &options, RandomizeVariant variant)
{
    if (!map || map->pixels.empty()) return;
    // The variant's constant gives initial and geometric passes different random streams for the
    // same view and seed. The level is not part of this seed, unlike in patch_match_seed.
    const uint32_t k = variant == RandomizeVariant::kInitial ? 0x85ebca6bu : 0x9e3779b9u;
    std::mt19937 rng((uint32_t(map->id + 1) * 0x9e3779b1u) ^ uint32_t(options.random_seed) ^ k);
    const bool usable = scene_image_usable(scene, view.image_index);
    ViewCamera camera;
    if (usable) make_view_camera(camera, scene.cameras[scene.images[view.image_index].camera_index],
                                 scene.images[view.image_index]);
    for (int y = 0; y < map->height; ++y)
        for (int x = 0; x < map->width; ++x) {
            DepthPixel &p = map->at(x, y);
            double d[3] = {0, 0, 1}, n[3];
            if (usable) view_direction(camera, scene.images[view.image_index], *map, x, y, d);
            // The depth decides here, not the valid flag: a pixel whose depth lies in the interval
            // keeps its depth and cost even if it was marked invalid, and gets a new normal just
            // when the old one is edge-on or faces away. Draws are consumed for replaced pixels
            // alone, so the sequence depends on the map's content.
            if (!in_interval(p.depth, *map)) {
                const float depth = random_depth(float(map->min_depth), float(map->max_depth), rng);
                random_normal(d, rng, n);
                take(p, depth, n, kNoScore);
            } else if (dot3(p.normal.data(), d) >= 0) {
                random_normal(d, rng, n);
                p.normal = {n[0], n[1], n[2]};
            }
            p.valid = true;
        }
}

void propagate_from_neighbor(const Scene &scene, const ReferenceView &view, DepthMap *map, int x, int y, int nx,
                             int ny, float threshold, HypothesisScorer &scorer)
{
    // The sweep asks for neighbours beyond the border on its first row and column; these checks
    // turn such calls into no-ops.
    if (x < 0 || y < 0 || x >= map->width || y >= map->height) return;
    if (nx < 0 || ny < 0 || nx >= map->width || ny >= map->height) return;
    const DepthPixel src = map->at(nx, ny);
    // A threshold of zero or less switches the cost gate off. The negated comparison also turns
    // away a NaN cost.
    if (!src.valid || !(src.depth > 0) || (threshold > 0 && !(src.cost < threshold))) return;
    // The neighbour's plane is carried over, not its depth: Q is the neighbour's surface point,
    // and this pixel's ray is cut with the plane through Q. If a neighbour looks straight down at
    // flat ground from 10 above, a ray tilted so that its cosine is 0.8 gets depth 12.5 instead of
    // a copied 10.
    double Q[3], o[3], d[3], hit[3];
    if (!scorer.backproject(*map, nx, ny, src.depth, Q) || !scorer.pixel_ray(*map, x, y, o, d)) return;
    if (!intersect_ray_plane(o, d, Q, src.normal.data(), hit)) return;
    const float depth = float(std::sqrt((hit[0] - o[0]) * (hit[0] - o[0]) + (hit[1] - o[1]) * (hit[1] - o[1]) +
                                        (hit[2] - o[2]) * (hit[2] - o[2])));
    if (!in_interval(depth, *map)) return;
    const float cost = scorer.score(*map, x, y, depth, src.normal.data());
    DepthPixel &t = map->at(x, y);
    // Equal costs keep the present plane, so a pass over already equal planes changes nothing.
    if (cost < t.cost) take(t, depth, src.normal.data(), cost);
}

bool refine_pixel_random(const Scene &scene, const ReferenceView &view, DepthMap *map, int x, int y,
                         const DepthOptions &options, HypothesisScorer &scorer, std::mt19937 &rng)
{
    DepthPixel &p = map->at(x, y);
    const float K = options.ncc_threshold_keep;
    const float lo = float(map->min_depth), hi = float(map->max_depth);
    double o[3], d[3], n[3];
    // Without a ray the z axis stands in for the viewing direction, so the facing tests below
    // still have a defined d.
    if (!scorer.pixel_ray(*map, x, y, o, d)) d[0] = d[1] = 0, d[2] = 1;
    if (!in_interval(p.depth, *map)) {
        const float depth = random_depth(lo, hi, rng);
        random_normal(d, rng, n);
        take(p, depth, n, kNoScore);
    }
    // While the cost is 1.1 K or worse, planes are drawn from the full interval, independent of
    // the present one; local refinement around a bad plane would gain little. The loop stops at
    // the first cost below that limit or when the iterations run out.
    for (int draws = 0; p.cost >= 1.1f * K && draws < options.random_iterations; ++draws) {
        const float depth = random_depth(lo, hi, rng);
        random_normal(d, rng, n);
        const float cost = scorer.score(*map, x, y, depth, n);
        if (cost < p.cost) take(p, depth, n, cost);
    }
    if (p.cost >= 1.1f * K) return false;

    // The better the starting cost, the narrower the first search range. With K = 0.5, a cost up
    // to 0.33 starts at tier 2 and scale 0.25, up to 0.45 at tier 1 and scale 0.5, and the rest
    // below 0.55 at full scale.
    int tier = p.cost <= 0.66f * K ? 2 : (p.cost <= 0.9f * K ? 1 : 0);
    float scale = std::ldexp(1.0f, -tier);
    // The depth radius stays tied to the starting depth while its centre follows the accepted one.
    // For a ratio of 0.01, A = 20 and scale 0.5 the draw lies within 0.1 of the present depth.
    const float A = p.depth;
    double phi = std::atan2(p.normal[1], p.normal[0]);
    // Rounding can push a unit normal's z slightly past 1, where acos would return NaN.
    double theta = std::acos(std::clamp(p.normal[2], -1.0, 1.0));
    for (int round = 0; round < options.random_iterations; ++round) {
        const float depth = float(perturb_uniform(p.depth, options.random_depth_ratio * A * scale, rng));
        // A depth outside the interval uses up the round and skips the angle draws.
        if (!in_interval(depth, *map)) continue;
        const double phi2 = perturb_uniform(phi, options.normal_azimuth_step_deg * kDegToRad * scale, rng);
        const double theta2 = perturb_uniform(theta, options.normal_polar_step_deg * kDegToRad * scale, rng);
        normal_from_angles(phi2, theta2, n);
        if (dot3(n, d) >= 0) continue;
        const float cost = scorer.score(*map, x, y, depth, n);
        if (cost < p.cost) {
            take(p, depth, n, cost);
            // The angles follow the accepted plane, so the next round is centred on it. Each
            // acceptance also halves the three ranges, down to 1/2048 at tier 11.
            phi = phi2;
            theta = theta2;
            if (tier < 11) {
                ++tier;
                scale *= 0.5f;
            }
        }
    }
    return true;
}

void patch_match_level(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids, DepthMap *map,
                       const DepthOptions &options, int level, int coarsest, const GeometricContext *context,
                       const DepthMap *prior)
{
    if (!map || map->pixels.empty()) return;
    std::mt19937 rng(patch_match_seed(map->id, options.random_seed, level));
    const bool geometric = context != nullptr;
    // A geometric pass starts from a finished map and gets a single forward sweep; otherwise at
    // least one sweep runs even if the option is zero.
    const int iterations = geometric ? 1 : std::max(options.iterations, 1);
    // This limit gates which neighbours may pass on their plane. The refinement uses
    // ncc_threshold_keep directly and does not vary with the level.
    const float t = level_keep_threshold(options.ncc_threshold_keep, level, coarsest, geometric,
                                         options.geometric_iterations);
    HypothesisScorer scorer(scene, view, pyramids, level, context, prior, options.ncc_threshold_keep);
    const int w = map->width, h = map->height;
    for (int k = 0; k < iterations; ++k) {
        // Even sweeps run from the top left and take planes from the left and upper pixels, odd
        // ones run backwards and take them from the right and lower ones. The source pixels were
        // therefore already updated in this sweep, which lets one good plane cross the map in a
        // single pass; a parallel loop here would break that.
        const bool even = k % 2 == 0;
        const int step = even ? 1 : -1;
        for (int i = 0; i < h; ++i) {
            const int y = even ? i : h - 1 - i;
            for (int j = 0; j < w; ++j) {
                const int x = even ? j : w - 1 - j;
                propagate_from_neighbor(scene, view, map, x, y, x - step, y, t, scorer);
                propagate_from_neighbor(scene, view, map, x, y, x, y - step, t, scorer);
                refine_pixel_random(scene, view, map, x, y, options, scorer, rng);
            }
        }
    }
}

void estimate_view_depth(const Scene &scene, const ReferenceView &view, const ViewPyramids &pyramids,
                         DepthMap *map, const DepthOptions &options, const GeometricContext *context)
{
    if (!map) return;
    const bool use_gpu = options.use_cuda && !options.cuda_disabled && cuda::cuda_depth_available();
    const char *label = context ? "geometric" : "initial";
    const int W = map->width, H = map->height;
    const DepthMap *own = nullptr;
    if (context) {
        // The geometric start comes from the context's copy of this view's map, not from the
        // pixels of *map. If the context holds none, the view is estimated like an initial pass,
        // with pass_context null and the sparse seeds as start.
        auto it = context->full_maps.find(map->id);
        if (it != context->full_maps.end()) own = &it->second;
    }
    const bool geometric = own != nullptr;
    // With pyramid_levels = 3 the levels run 2, 1, 0; a geometric pass, or fewer than two levels,
    // works on level 0 alone.
    const int L0 = geometric ? 0 : (options.pyramid_levels >= 2 ? options.pyramid_levels - 1 : 0);
    const GeometricContext *pass_context = geometric ? context : nullptr;

    DepthMap previous;
    for (int L = L0; L >= 0; --L) {
        // The size of the pyramid's level L, whose pixels the level's map
        // pixels are.
        const int w = level_extent(W, L), h = level_extent(H, L);
        DepthMap level_map;
        DepthMap prior;
        bool have_prior = false;
        if (L == L0) {
            level_map.id = map->id;
            level_map.min_depth = map->min_depth;
            level_map.max_depth = map->max_depth;
            level_map.sparse_count = map->sparse_count;
            level_map.resize(w, h);
            if (geometric) {
                DepthMap r = resample_nearest(*own, w, h);
                // Moving just the pixels keeps the depth limits taken from *map above, which the
                // following randomization tests against.
                level_map.pixels = std::move(r.pixels);
                randomize_invalid_pixels(scene, view, &level_map, options, RandomizeVariant::kGeometric);
            } else {
                // Seeding comes first, so that random planes go to the pixels the seeds left
                // without a depth in the interval.
                init_depth_from_sparse(scene, view, &level_map, options);
                randomize_invalid_pixels(scene, view, &level_map, options, RandomizeVariant::kInitial);
            }
        } else {
            if (previous.pixels.empty()) {
                level_map = DepthMap{};
                level_map.id = -1;
            } else {
                level_map = resample_nearest(previous, w, h);
                level_map.id = map->id;
                // The prior is copied before the randomization and the sweeps alter level_map, so
                // the scorer sees the coarser estimate unchanged.
                prior = level_map;
                have_prior = true;
                randomize_invalid_pixels(scene, view, &level_map, options, RandomizeVariant::kInitial);
            }
        }
        const DepthMap *prior_ptr = have_prior ? &prior : nullptr;
        bool done = false;
        if (use_gpu) {
            done = cuda::run_cuda_patch_match(scene, view, pyramids, &level_map, options, L, prior_ptr, pass_context);
            if (!done)
                std::fprintf(stderr,
                             "Tessio-like dense [%s] view=%d: CUDA patchmatch failed at pyramid level=%d, falling "
                             "back to CPU\n",
                             label, map->id, L);
        } else {
            // Seeds carry no score yet and upsampled pixels carry costs of the coarser level. They
            // are scored again at this level, because the sweeps accept a plane by comparing its
            // cost with the stored one.
            HypothesisScorer scorer(scene, view, pyramids, L, pass_context, L == L0 ? nullptr : prior_ptr,
                                    options.ncc_threshold_keep);
            for (int y = 0; y < level_map.height; ++y)
                for (int x = 0; x < level_map.width; ++x) {
                    DepthPixel &p = level_map.at(x, y);
                    if (!(p.depth > 0)) continue;
                    p.cost = scorer.score(level_map, x, y, p.depth, p.normal.data());
                    p.valid = true;
                }
        }
        if (!done) patch_match_level(scene, view, pyramids, &level_map, options, L, L0, pass_context, prior_ptr);
        previous = std::move(level_map);
    }
    // The loop's map replaces *map as a whole, including its header fields, so the caller's id,
    // limits and sparse count are saved first and put back afterwards.
    const int32_t id = map->id;
    const double lo = map->min_depth, hi = map->max_depth;
    const int32_t sparse = map->sparse_count;
    *map = std::move(previous);
    map->id = id;
    map->min_depth = lo;
    map->max_depth = hi;
    map->sparse_count = sparse;

    if (!geometric) {
        // When geometric passes are to follow, the filter is looser and leaves doubtful pixels for
        // them: K = 0.6 drops costs from about 0.8 instead of from 0.6.
        const float T = options.geometric_iterations < 1 ? options.ncc_threshold_keep
                                                         : options.ncc_threshold_keep * 1.333f;
        for (DepthPixel &p : map->pixels)
            if (p.valid && p.depth > 0 && p.cost >= T) {
                p.valid = false;
                p.depth = 0;
                p.cost = kNoScore;
            }
        if (!map->pixels.empty()) {
            if (options.speckle_min_region > 0)
                remove_speckles(map, options.depth_diff_threshold, options.speckle_min_region);
            // Gap filling takes its end points from the pixels still valid, so it has to run after
            // the cost filter and the speckle removal.
            fill_depth_gaps(map, options.depth_diff_threshold, options.max_gap_fill);
        }
    }
}

namespace {

// Bridges gaps along one line of n pixels reached through `at(i)`.
template <class At>
void fill_line(int n, float r, int max_gap, At at)
{
    int i = 0;
    auto good = [](const DepthPixel &p) { return p.valid && p.depth > 0; };
    while (i < n) {
        if (good(at(i))) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < n && !good(at(i))) ++i;
        const int j = i - start;
        // A gap needs a good pixel at both ends, so runs touching either end of the line stay
        // open, as do runs longer than max_gap.
        if (start == 0 || i >= n || j > max_gap) continue;
        const DepthPixel A = at(start - 1), B = at(i);
        // The allowed step is relative to the first end's depth: with r = 0.025 and A at 10, B may
        // differ by up to 0.25. A larger step is treated as a depth edge and left open.
        if (std::fabs(A.depth - B.depth) > r * std::max(A.depth, 1e-6f)) continue;
        for (int k = 1; k <= j; ++k) {
            // Dividing by j + 1 spaces the filled pixels evenly between the ends without repeating
            // them: a gap of 3 gets 1/4, 1/2 and 3/4.
            const float f = float(k) / float(j + 1);
            DepthPixel &p = at(start + k - 1);
            p.depth = A.depth + (B.depth - A.depth) * f;
            double n3[3];
            for (int c = 0; c < 3; ++c) n3[c] = (1 - f) * A.normal[c] + f * B.normal[c];
            const double len = std::sqrt(dot3(n3, n3));
            // Opposite normals cancel out in the blend and leave no direction to normalize.
            if (len <= 1e-8) p.normal = {0, 0, 1};
            else p.normal = {n3[0] / len, n3[1] / len, n3[2] / len};
            p.cost = std::min(A.cost, B.cost);
            p.valid = true;
        }
    }
}

}  // namespace

void fill_depth_gaps(DepthMap *map, float tolerance, int max_gap)
{
    if (!map || map->pixels.empty() || max_gap <= 0) return;
    const float r = 2.5f * tolerance;
    // The rows are written before the columns are read, so a pixel filled in a row can serve as an
    // end point in its column.
    for (int y = 0; y < map->height; ++y)
        fill_line(map->width, r, max_gap, [&](int i) -> DepthPixel & { return map->at(i, y); });
    for (int x = 0; x < map->width; ++x)
        fill_line(map->height, r, max_gap, [&](int i) -> DepthPixel & { return map->at(x, i); });
}

}  // namespace varelto::mvs
