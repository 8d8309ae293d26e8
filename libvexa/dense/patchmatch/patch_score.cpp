#include "dense/patchmatch/patch_score.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "dense/depthmap/map_pixels.h"

namespace varelto::mvs {
namespace {

constexpr float kColorWeightFactor = -52.02f;

struct SpatialWeights {
    float w[kPatchSamples];
    SpatialWeights()
    {
        int i = 0;
        for (int dy : kPatchOffsets)
            for (int dx : kPatchOffsets) w[i++] = float(std::exp(-(dx * dx + dy * dy) / (2.0 * 9.0)));
    }
};
const SpatialWeights kSpatial;

// sample_gray_bilinear, inlined into the patch loop.
inline float bilinear_gray(const ImageLevel &level, double x, double y)
{
    const int w = level.width, h = level.height;
    // x, y >= -0.5: the truncation of x + 1 is floor(x) + 1.
    int x0 = int(x + 1.0) - 1, y0 = int(y + 1.0) - 1;
    const float ax = float(x - x0), ay = float(y - y0);
    int x1 = x0 + 1, y1 = y0 + 1;
    x0 = std::clamp(x0, 0, w - 1), x1 = std::clamp(x1, 0, w - 1);
    y0 = std::clamp(y0, 0, h - 1), y1 = std::clamp(y1, 0, h - 1);
    const uint8_t *r0 = level.pixels.data() + size_t(y0) * size_t(w);
    const uint8_t *r1 = level.pixels.data() + size_t(y1) * size_t(w);
    const float top = r0[x0] + (float(r0[x1]) - float(r0[x0])) * ax;
    const float bottom = r1[x0] + (float(r1[x1]) - float(r1[x0])) * ax;
    return (top + (bottom - top) * ay) * (1.0f / 255.0f);
}

}  // namespace

float sample_gray(const ImageLevel &level, int x, int y)
{
    if (level.width <= 0 || level.height <= 0 || level.pixels.size() < size_t(level.width) * level.height)
        return 0;
    x = std::clamp(x, 0, level.width - 1);
    y = std::clamp(y, 0, level.height - 1);
    return level.pixels[size_t(y) * level.width + x] / 255.0f;
}

float sample_gray_bilinear(const ImageLevel &level, double x, double y) { return bilinear_gray(level, x, y); }

bool compute_reference_patch(const ImageLevel &level, int x, int y, ReferencePatch *patch)
{
    if (!patch || level.empty()) return false;
    patch->valid = false;
    if (x < 4 || y < 4 || x >= level.width - 4 || y >= level.height - 4) return false;
    const float c = sample_gray(level, x, y);
    float sw = 0, swe = 0, swe2 = 0;
    int i = 0;
    for (int dy : kPatchOffsets)
        for (int dx : kPatchOffsets) {
            const float e = sample_gray(level, x + dx, y + dy);
            const float w = std::exp((e - c) * (e - c) * kColorWeightFactor) * kSpatial.w[i];
            patch->weight[i] = w;
            patch->weighted_value[i] = w * e;
            sw += w;
            swe += w * e;
            swe2 += w * e * e;
            ++i;
        }
    patch->sum_weighted_value = swe;
    patch->sum_weight = sw;
    if (sw <= 1e-12f) return false;
    patch->variance = swe2 - swe * swe / sw;
    patch->valid = patch->variance >= 0.02f * 0.02f;
    return patch->valid;
}

float patch_ncc_cost(const ViewCamera &ref_camera, int ref_width, int ref_height, const ViewCamera &nb_camera,
                     int nb_width, int nb_height, const ImageLevel &ref_level, const ImageLevel &nb_level,
                     const ReferencePatch &patch, const double plane_point[3], const double plane_normal[3],
                     int column, int row)
{
    if (!patch.valid || ref_level.empty() || nb_level.empty()) return kNoScore;
    double xs[kPatchSamples], ys[kPatchSamples];
    for (int i = 0; i < kPatchSamples; ++i) {
        xs[i] = ys[i] = std::nan("");
        const int dx = kPatchOffsets[i % 5], dy = kPatchOffsets[i / 5];
        const double pixel[2] = {map_to_image(column + dx, ref_level.width, ref_width),
                                 map_to_image(row + dy, ref_level.height, ref_height)};
        double origin[3], direction[3], hit[3], uv[2], distance;
        if (!ref_camera.ray(pixel, origin, direction)) continue;
        if (!intersect_ray_plane(origin, direction, plane_point, plane_normal, hit)) continue;
        if (!nb_camera.project(hit, uv, &distance)) continue;
        // Where in the neighbour level the point lands.
        xs[i] = image_to_map(uv[0], nb_level.width, nb_width);
        ys[i] = image_to_map(uv[1], nb_level.height, nb_height);
    }
    return patch_ncc_from_samples(patch, nb_level, xs, ys);
}

namespace {

bool level_usable(const ImageLevel &level)
{
    return !level.empty() && level.pixels.size() >= size_t(level.width) * size_t(level.height);
}

// 1 - NCC from the weighted sums over the samples that landed.
float finish_ncc(const ReferencePatch &patch, int count, float s1, float s2, float s3)
{
    if (count < 12) return kNoScore;
    const float sw = patch.sum_weight;
    const float v = (s2 - s1 * s1 / sw) * patch.variance;
    if (v <= 1e-16f) return kNoScore;
    const float ncc = std::clamp((s3 - s1 * patch.sum_weighted_value / sw) / std::sqrt(v), -1.0f, 1.0f);
    return 1.0f - ncc;
}

}  // namespace

float patch_ncc_from_samples(const ReferencePatch &patch, const ImageLevel &nb_level, const double xs[kPatchSamples],
                             const double ys[kPatchSamples])
{
    if (!patch.valid || !level_usable(nb_level)) return kNoScore;
    int count = 0;
    float s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < kPatchSamples; ++i) {
        if (!sample_inside(nb_level, xs[i], ys[i])) continue;
        const float a = bilinear_gray(nb_level, xs[i], ys[i]);
        const float w = patch.weight[i];
        ++count;
        s1 += w * a;
        s2 += w * a * a;
        s3 += patch.weighted_value[i] * a;
    }
    return finish_ncc(patch, count, s1, s2, s3);
}

namespace {

// Where a patch's samples read the neighbour level: the pixels on either
// side in x (x0, x1) and y (y0, y1) with the blend weights, as
// bilinear_gray places them, and the samples that count.
struct SampleReads {
    alignas(32) int x0[kPatchSamples], x1[kPatchSamples], y0[kPatchSamples], y1[kPatchSamples];
    alignas(32) float ax[kPatchSamples], ay[kPatchSamples];
};

// The cost from the reads: the four pixels around every sample blended as
// bilinear_gray blends them (loops the compiler vectorises), then summed in
// sample order as patch_ncc_from_samples sums them: summed in another order
// the costs differ in their last bits, which is enough to send the random
// search elsewhere. A sample that does not count gets weight 0, which adds
// exactly 0 to the sums.
//
// With `adjacent` every sample reads pixels x0, x0 + 1 of rows y0, y0 + 1
// (x1, y1 unused): two loads of two bytes each.
template <bool adjacent>
[[gnu::always_inline]] inline float cost_from_reads(const ReferencePatch &patch, const ImageLevel &level,
                                                    const SampleReads &reads, const float weight[kPatchSamples],
                                                    const float weighted_value[kPatchSamples], int count)
{
    const size_t stride = size_t(level.width);
    const uint8_t *pixels = level.pixels.data();
    alignas(32) int p00[kPatchSamples], p01[kPatchSamples], p10[kPatchSamples], p11[kPatchSamples];
    alignas(32) float grey[kPatchSamples];
    if constexpr (adjacent && std::endian::native == std::endian::little) {
        alignas(32) uint16_t top[kPatchSamples], bottom[kPatchSamples];
        for (int i = 0; i < kPatchSamples; ++i) {
            const uint8_t *r0 = pixels + size_t(reads.y0[i]) * stride + size_t(reads.x0[i]);
            std::memcpy(&top[i], r0, 2);
            std::memcpy(&bottom[i], r0 + stride, 2);
        }
        for (int i = 0; i < kPatchSamples; ++i) {
            p00[i] = top[i] & 0xff, p01[i] = top[i] >> 8;
            p10[i] = bottom[i] & 0xff, p11[i] = bottom[i] >> 8;
        }
    } else {
        for (int i = 0; i < kPatchSamples; ++i) {
            const int x1 = adjacent ? reads.x0[i] + 1 : reads.x1[i], y1 = adjacent ? reads.y0[i] + 1 : reads.y1[i];
            const uint8_t *r0 = pixels + size_t(reads.y0[i]) * stride, *r1 = pixels + size_t(y1) * stride;
            p00[i] = r0[reads.x0[i]], p01[i] = r0[x1], p10[i] = r1[reads.x0[i]], p11[i] = r1[x1];
        }
    }
    for (int i = 0; i < kPatchSamples; ++i) {
        const float top = float(p00[i]) + (float(p01[i]) - float(p00[i])) * reads.ax[i];
        const float bottom = float(p10[i]) + (float(p11[i]) - float(p10[i])) * reads.ax[i];
        grey[i] = (top + (bottom - top) * reads.ay[i]) * (1.0f / 255.0f);
    }
    float s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < kPatchSamples; ++i) {
        const float a = grey[i], w = weight[i];
        s1 += w * a;
        s2 += w * a * a;
        s3 += weighted_value[i] * a;
    }
    return finish_ncc(patch, count, s1, s2, s3);
}

// The kernel's body, built for each instruction set below.
[[gnu::always_inline]] inline float ncc_homography(const ReferencePatch &patch, const ImageLevel &nb_level,
                                                   const PlaneHomography &H, int column, int row)
{
    if (!patch.valid || !level_usable(nb_level)) return kNoScore;
    // The samples' offsets from the patch centre.
    static constexpr double kDx[kPatchSamples] = {-4, -2, 0, 2, 4, -4, -2, 0, 2, 4, -4, -2, 0,
                                                  2,  4,  -4, -2, 0, 2, 4, -4, -2, 0, 2, 4};
    static constexpr double kDy[kPatchSamples] = {-4, -4, -4, -4, -4, -2, -2, -2, -2, -2, 0, 0, 0,
                                                  0,  0,  2,  2,  2,  2,  2,  4,  4,  4,  4, 4};
    const double h0 = H.h[0], h1 = H.h[1], h2 = H.h[2], h3 = H.h[3], h4 = H.h[4], h5 = H.h[5], h6 = H.h[6],
                 h7 = H.h[7], h8 = H.h[8];
    // Sample i of the patch in the neighbour level (x, y) and its w.
    const auto place = [&](int i, double &x, double &y, double &w) {
        const double c = column + kDx[i], r = row + kDy[i];
        w = h6 * c + h7 * r + h8;
        const double inv = 1.0 / w;
        x = (h0 * c + h1 * r + h2) * inv;
        y = (h3 * c + h4 * r + h5) * inv;
    };
    // The plane's g and the homography's w are affine in the pixel, so
    // positive at the four corner samples means positive over the whole
    // patch; there the homography takes the square of samples to a convex
    // quadrilateral spanned by the corners' images.
    const double g0 = H.g[0], g1 = H.g[1], g2 = H.g[2], side = H.side;
    const int width = nb_level.width, height = nb_level.height;
    static constexpr int kCorners[4] = {0, 4, 20, 24};
    double cx[4], cy[4], cw[4];
    bool ahead = true;
    for (int k = 0; k < 4; ++k) {
        const int i = kCorners[k];
        place(i, cx[k], cy[k], cw[k]);
        ahead = ahead && (g0 * (column + kDx[i]) + g1 * (row + kDy[i]) + g2) * side > 0 && cw[k] > 1e-12;
    }
    bool inside = false;
    if (ahead) {
        // All four corners a millionth of a pixel or more beyond one edge of
        // the level: no sample lands on it. Most patches that leave the
        // neighbour leave it whole, and go before the other samples are
        // placed.
        const double left = -0.5 - 1e-6, right = width - 0.5 + 1e-6;
        const double top = -0.5 - 1e-6, bottom = height - 0.5 + 1e-6;
        bool l = true, r = true, t = true, b = true;
        for (int k = 0; k < 4; ++k) {
            l = l && cx[k] < left, r = r && cx[k] >= right;
            t = t && cy[k] < top, b = b && cy[k] >= bottom;
        }
        if (l || r || t || b) return kNoScore;
        // The corners a millionth of a pixel or more inside [0, w - 1) x
        // [0, h - 1): so is every sample, and no pixel it reads is clamped.
        const double lo = 1e-6, hi_x = width - 1 - 1e-6, hi_y = height - 1 - 1e-6;
        inside = true;
        for (int k = 0; k < 4; ++k) inside = inside && cx[k] >= lo && cy[k] >= lo && cx[k] < hi_x && cy[k] < hi_y;
    }
    // Where the samples land (a loop the compiler vectorises; the corners
    // come out as above, the same operations on the same values).
    alignas(32) double xs[kPatchSamples], ys[kPatchSamples], ws[kPatchSamples];
    for (int i = 0; i < kPatchSamples; ++i) place(i, xs[i], ys[i], ws[i]);
    SampleReads reads;
    if (inside) {
        for (int i = 0; i < kPatchSamples; ++i) {
            reads.x0[i] = int(xs[i]), reads.y0[i] = int(ys[i]);
            reads.ax[i] = float(xs[i] - reads.x0[i]);
            reads.ay[i] = float(ys[i] - reads.y0[i]);
        }
        return cost_from_reads<true>(patch, nb_level, reads, patch.weight, patch.weighted_value, kPatchSamples);
    }
    // Near the border, or samples the plane loses: the samples that land
    // (as sample_inside has it) read as bilinear_gray reads, clamped into
    // the level; the others get weight 0.
    alignas(32) float weight[kPatchSamples], weighted_value[kPatchSamples];
    int count = 0;
    for (int i = 0; i < kPatchSamples; ++i) {
        const double c = column + kDx[i], r = row + kDy[i];
        const bool lands = ((g0 * c + g1 * r + g2) * side > 0) & (ws[i] > 1e-12) & (xs[i] >= -0.5) &
                           (ys[i] >= -0.5) & (xs[i] < width - 0.5) & (ys[i] < height - 0.5);
        const double x = lands ? xs[i] : 0.0, y = lands ? ys[i] : 0.0;
        // x, y >= -0.5: the truncation of x + 1 is floor(x) + 1.
        const int x0 = int(x + 1.0) - 1, y0 = int(y + 1.0) - 1;
        reads.ax[i] = float(x - x0);
        reads.ay[i] = float(y - y0);
        reads.x0[i] = std::clamp(x0, 0, width - 1), reads.x1[i] = std::clamp(x0 + 1, 0, width - 1);
        reads.y0[i] = std::clamp(y0, 0, height - 1), reads.y1[i] = std::clamp(y0 + 1, 0, height - 1);
        weight[i] = lands ? patch.weight[i] : 0.0f;
        weighted_value[i] = lands ? patch.weighted_value[i] : 0.0f;
        count += lands;
    }
    if (count < 12) return kNoScore;
    return cost_from_reads<false>(patch, nb_level, reads, weight, weighted_value, count);
}

}  // namespace

// Neither build contracts a product and a sum into one instruction (AVX2
// does not bring FMA), so both give the same costs to the bit.
float patch_ncc_homography_baseline(const ReferencePatch &patch, const ImageLevel &nb_level,
                                    const PlaneHomography &H, int column, int row)
{
    return ncc_homography(patch, nb_level, H, column, row);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] float patch_ncc_homography_avx2(const ReferencePatch &patch, const ImageLevel &nb_level,
                                                        const PlaneHomography &H, int column, int row)
{
    return ncc_homography(patch, nb_level, H, column, row);
}

bool patch_ncc_homography_has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#else
// Other processors: the one build.
float patch_ncc_homography_avx2(const ReferencePatch &patch, const ImageLevel &nb_level, const PlaneHomography &H,
                                int column, int row)
{
    return ncc_homography(patch, nb_level, H, column, row);
}

bool patch_ncc_homography_has_avx2() { return false; }
#endif

float patch_ncc_homography(const ReferencePatch &patch, const ImageLevel &nb_level, const PlaneHomography &H,
                           int column, int row)
{
    return patch_ncc_homography_has_avx2() ? patch_ncc_homography_avx2(patch, nb_level, H, column, row)
                                           : patch_ncc_homography_baseline(patch, nb_level, H, column, row);
}

float patch_ncc_cost(const SceneImage &ref_image, const SceneCamera &ref_camera, const SceneImage &nb_image,
                     const SceneCamera &nb_camera, const ImageLevel &ref_level, const ImageLevel &nb_level,
                     const ReferencePatch &patch, const double plane_point[3], const double plane_normal[3],
                     int column, int row)
{
    ViewCamera rc, nc;
    make_view_camera(rc, ref_camera, ref_image);
    make_view_camera(nc, nb_camera, nb_image);
    return patch_ncc_cost(rc, ref_image.width, ref_image.height, nc, nb_image.width, nb_image.height, ref_level,
                          nb_level, patch, plane_point, plane_normal, column, row);
}

float aggregate_best_costs(const std::vector<float> &costs, float limit)
{
    if (costs.empty()) return kNoScore;
    if (costs.size() <= 2) return *std::min_element(costs.begin(), costs.end());
    float best = costs[0], second = 1e30f;
    for (size_t k = 1; k < costs.size(); ++k) {
        if (costs[k] < best) {
            second = best;
            best = costs[k];
        } else if (costs[k] < second) {
            second = costs[k];
        }
    }
    return second < limit ? (best + second) / 2 : best;
}

float level_keep_threshold(float x, int level, int coarsest, bool geometric, int geometric_iterations)
{
    if (coarsest >= 1 && level >= 1) return level == coarsest ? 1.2f * x : 0.0f;
    return (geometric || geometric_iterations <= 0) ? x : 1.2f * x;
}

void remove_speckles(DepthMap *map, float tolerance, int min_region)
{
    if (!map || map->pixels.empty() || min_region <= 0) return;
    const int w = map->width, h = map->height;
    std::vector<uint8_t> visited(map->pixels.size(), 0);
    std::vector<int> queue;
    queue.reserve(map->pixels.size());
    for (int start = 0; start < int(map->pixels.size()); ++start) {
        if (visited[start]) continue;
        queue.clear();
        queue.push_back(start);
        visited[start] = 1;
        for (size_t head = 0; head < queue.size(); ++head) {
            const int p = queue[head];
            const DepthPixel &px = map->pixels[p];
            if (!px.valid || px.depth <= 0) continue;
            const float d = px.depth;
            const int x = p % w, y = p / w;
            const int nx[4] = {x - 1, x + 1, x, x};
            const int ny[4] = {y, y, y - 1, y + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
                const int q = ny[k] * w + nx[k];
                if (visited[q]) continue;
                const DepthPixel &n = map->pixels[q];
                if (!n.valid || n.depth <= 0) continue;
                if (std::fabs(d - n.depth) > 0.7f * tolerance * d) continue;
                visited[q] = 1;
                queue.push_back(q);
            }
        }
        if (int(queue.size()) < min_region)
            for (int p : queue) {
                DepthPixel &px = map->pixels[p];
                px.valid = false;
                px.depth = 0;
                px.cost = kNoScore;
            }
    }
}

}  // namespace varelto::mvs
