/*
 * Grows one surface point from each usable, unclaimed depth pixel of a reference view. The seed
 * loop in fuse_view scans the map row by row, visit recurses depth first through the neighbour
 * lists and gathers samples, and the loop then reduces them to a candidate filed under the tile
 * that holds it. The claim bitmaps outlive the call, so results depend on the order in which views
 * and pixels are processed. One Traversal object serves all seeds of a call and must be reset
 * before each. The bitmaps must have as many pixels as the depth maps, or the view is left out.
 */
#include "dense/fusion/view_fusion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "dense/depthmap/map_pixels.h"
#include "dense/scene/projection.h"

namespace varelto::mvs {

// One bit per pixel, rounded up to whole 64-bit words: 81 x 60 = 4860 pixels need 76 words. The
// factors are widened before the product so that it is not computed in int.
PixelClaims::PixelClaims(int depth_row, int w, int h)
    : depth_id(depth_row), width(w), height(h), words((size_t(w) * size_t(h) + 63) / 64, 0)
{
}

ClaimMap build_pixel_claims(const DepthWorkspace &workspace)
{
    ClaimMap claims;
    for (const WorkspaceView &view : workspace.views) {
        if (view.image_index < 0 || view.width <= 0 || view.height <= 0) continue;
        if (claims.count(view.image_index)) continue;
        // A negative depth_id means the map has no separate id, so the image index is used
        // instead.
        const int row = view.depth_id >= 0 ? view.depth_id : view.image_index;
        claims.emplace(view.image_index, PixelClaims(row, view.width, view.height));
    }
    return claims;
}

// Keeps the context pointer and indexes into its tile array, so the context must outlive the
// locator and its tiles must keep their order. Without tiles the index stays empty and locate
// returns -1.
TileLocator::TileLocator(const vexa_t *ctx) : ctx_(ctx)
{
    if (!ctx || !ctx->tile || ctx->ntile < 1) return;
    origin_[0] = ctx->minx, origin_[1] = ctx->miny, origin_[2] = ctx->minz;
    // An edge of 0 switches the grid lookup off, and locate then relies on the linear scan alone.
    edge_ = ctx->res > 0 && ctx->unit >= 1 ? ctx->res * ctx->unit : 0;
    cells_.reserve(2 * size_t(ctx->ntile) + 4);
    for (int i = 0; i < ctx->ntile; ++i) {
        const tile_t &t = ctx->tile[i];
        // emplace keeps the first tile of a repeated key. Negative indices fill all 32 bits and
        // overlap in the key, so a hit is a proposal that locate still checks against the box.
        cells_.emplace(key(t.ix, t.iy, t.iz), i);
    }
}

namespace {

bool box_holds(const tile_t &t, const double p[3])
{
    return t.minx <= p[0] && p[0] <= t.maxx && t.miny <= p[1] && p[1] <= t.maxy && t.minz <= p[2] &&
           p[2] <= t.maxz;
}

}  // namespace

// Neighbouring boxes share a face, so the order of the two lookups decides who gets a point on it.
// With origin 0 and edge 10, x = 10 floors to cell 1, the upper tile. On the outer face of a
// two-cell row, x = 20 floors to cell 2, which has no tile, and the scan then finds the last one.
int TileLocator::locate(const double p[3]) const
{
    if (!ctx_ || !ctx_->tile || ctx_->ntile < 1) return -1;
    if (edge_ > 0) {
        // floor, not plain truncation: -0.5 edges must give cell -1, while a cast alone would give
        // 0.
        const int cx = static_cast<int>(std::floor((p[0] - origin_[0]) / edge_));
        const int cy = static_cast<int>(std::floor((p[1] - origin_[1]) / edge_));
        const int cz = static_cast<int>(std::floor((p[2] - origin_[2]) / edge_));
        const auto it = cells_.find(key(cx, cy, cz));
        if (it != cells_.end() && box_holds(ctx_->tile[it->second], p)) return it->second;
    }
    for (int i = 0; i < ctx_->ntile; ++i)
        if (box_holds(ctx_->tile[i], p)) return i;
    return -1;
}

// Reads packed xyz triples and treats each axis alone, so the result need not be one of the
// samples. One outlier hardly moves it, unlike a mean.
std::array<double, 3> median_position(const double *xyz, int count)
{
    std::array<double, 3> out{0, 0, 0};
    if (count <= 0) return out;
    std::vector<double> values(static_cast<size_t>(count));
    for (int axis = 0; axis < 3; ++axis) {
        for (int i = 0; i < count; ++i) values[i] = xyz[3 * i + axis];
        const auto mid = values.begin() + count / 2;
        std::nth_element(values.begin(), mid, values.end());
        double m = *mid;
        // After nth_element everything before mid is no larger than *mid, so the lower middle
        // value is the maximum of that part. For 7, 1, 5, 3 mid holds 5, the maximum before it is
        // 3, and the median is 4.
        if (count % 2 == 0) m = 0.5 * (m + *std::max_element(values.begin(), mid));
        out[axis] = m;
    }
    return out;
}

float sample_weight(float cost, float depth)
{
    if (depth <= 0) return 1.0f;
    // The cost floor avoids a division by zero and keeps a near-perfect match from outweighing the
    // rest: at depth 2, cost 0 gives 1 / 0.12, about 8.3, and cost 0.5 gives 0.5.
    return 1.0f / (depth * std::max(cost, 0.03f) * depth);
}

bool depth_consistent(double projected, double stored, double tol)
{
    // The tolerance scales with the projected depth, not the stored one, and the limit itself
    // passes: 100 at 0.01 accepts 99 to 101. The 1e-6 floor leaves room for rounding at tiny
    // depths.
    return std::fabs(projected - stored) <= std::max(std::fabs(projected) * tol, 1e-6);
}

std::array<double, 3> unit_normal(const std::array<double, 3> &v)
{
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Opposed normals can cancel to nearly nothing in a sum; the fixed +z axis avoids dividing by
    // that length.
    if (n <= 1e-8) return {0, 0, 1};
    return {v[0] / n, v[1] / n, v[2] / n};
}

FusionColorImage resample_color(const FusionColorImage &src, int w, int h)
{
    FusionColorImage out;
    if (src.bytes.empty() || w <= 0 || h <= 0 || src.width <= 0 || src.height <= 0) return out;
    out.width = w, out.height = h;
    out.bytes.resize(size_t(w) * size_t(h) * 3);
    // Each map pixel's own block of image pixels (map_scale).
    const double scale_x = map_scale(w, src.width), scale_y = map_scale(h, src.height);
    for (int i = 0; i < h; ++i) {
        const int sy = std::clamp(static_cast<int>((i + 0.5) * scale_y), 0, src.height - 1);
        for (int j = 0; j < w; ++j) {
            // The 0.5 aims at the middle of the block. For 14 columns shown in 3 the scale is 4,
            // so j = 2 reads column 10. The clamp keeps the index inside the source at the border.
            const int sx = std::clamp(static_cast<int>((j + 0.5) * scale_x), 0, src.width - 1);
            const uint8_t *s = &src.bytes[(size_t(sy) * size_t(src.width) + size_t(sx)) * 3];
            uint8_t *d = &out.bytes[(size_t(i) * size_t(w) + size_t(j)) * 3];
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
        }
    }
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Needs b at or after a, which the steady clock gives. Fractions of a microsecond are dropped, so
// summed totals of very short stages come out low.
uint64_t micros(Clock::time_point a, Clock::time_point b)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

// Adds the time since construction to a stage total; nothing when off.
template <bool On>
struct StageTimer {
    Clock::time_point start;
    StageTimer()
    {
        if constexpr (On) start = Clock::now();
    }
    void add(uint64_t &total) const
    {
        if constexpr (On) total += micros(start, Clock::now());
    }
};

// What the traversal knows of one view.
struct ViewEntry {
    int image = -1;
    // The pointers in an entry own nothing; the maps, scene records and bitmaps must stay in place
    // until the call ends.
    const DepthMap *map = nullptr;
    const SceneImage *image_record = nullptr;
    const SceneCamera *camera = nullptr;
    ViewCamera view_camera;
    const FusionColorImage *color = nullptr;
    PixelClaims *claims = nullptr;
    // Null when the view has no neighbour list of its own: it can still give a sample, but the
    // traversal does not go on from it.
    const ReferenceView *reference = nullptr;
};

// The state of one seed's traversal and the worker's counters.
struct Traversal {
    const FusionLimits &limits;
    const ViewEntry *reference = nullptr;
    std::vector<const ViewEntry *> by_image;  // image index -> entry or null
    int sample_cap = 1000, depth_cap = 100;

    // Later samples are compared with the seed's point and normal, not with the sample before
    // them, so small errors cannot add up along a path.
    double seed_pos[3] = {};
    std::array<double, 3> seed_normal{0, 0, 1};
    double samples[3 * kMaxFuseSamples];
    int sample_count = 0;
    std::pair<const ViewEntry *, size_t> claimed[kMaxFuseSamples];
    int claimed_count = 0;
    int view_count = 0;
    // Distinct views in order of first arrival, so the seed's view comes first.
    int views[kMaxPointViews];
    float weights[kMaxPointViews];
    std::array<double, 3> normal_sum{0, 0, 0};
    double color_sum[3] = {};
    FusionViewStats &stats;

    Traversal(const FusionLimits &l, FusionViewStats &s) : limits(l), stats(s) {}

    const ViewEntry *entry(int image) const
    {
        if (image < 0 || size_t(image) >= by_image.size()) return nullptr;
        return by_image[size_t(image)];
    }

    // Zeroing the counts is enough, as the arrays are read only up to them. Claims are not
    // released here.
    void reset()
    {
        sample_count = claimed_count = view_count = 0;
        normal_sum = {0, 0, 0};
        color_sum[0] = color_sum[1] = color_sum[2] = 0;
    }

    template <bool Timed>
    void visit(int a, int col, int row, int depth);
};

// Tests one pixel, claims it, adds its sample and recurses into the neighbours. A pixel that fails
// stays unclaimed and open to another path or a later seed. The claim must come before the
// recursion: views can list each other, and the way back would otherwise take the same pixel
// again.
template <bool Timed>
void Traversal::visit(int a, int col, int row, int depth)
{
    ++stats.visits;
    if (sample_count >= sample_cap || depth >= depth_cap) return;
    const ViewEntry *e = entry(a);
    if (!e || !e->map || !e->image_record || !e->camera || !e->claims) return;
    const DepthMap &map = *e->map;
    if (col < 0 || row < 0 || col >= map.width || row >= map.height) return;
    const size_t pixel = map.index(col, row);
    // The bitmap also holds pixels taken by earlier seeds and earlier reference views.
    if (e->claims->test(pixel)) return;
    const DepthPixel &dp = map.pixels[pixel];
    // Written as !(depth > 0) so that a NaN depth is refused too. A cost equal to the limit
    // passes.
    if (!dp.valid || !(dp.depth > 0) || dp.cost > limits.max_cost) return;
    const std::array<double, 3> n = unit_normal({dp.normal[0], dp.normal[1], dp.normal[2]});
    const int W = e->image_record->width, H = e->image_record->height, w = map.width, h = map.height;

    // The seed at depth 0 has nothing to be compared with and skips the geometric tests.
    if (depth >= 1) {
        StageTimer<Timed> timer;
        ++stats.validate_projections;
        double uv[2], distance = 0;
        const bool projected = e->view_camera.project(seed_pos, uv, &distance);
        timer.add(stats.validate_proj_us);
        if (!projected || !depth_consistent(distance, dp.depth, limits.depth_tol)) return;
        const double ex = image_to_map(uv[0], w, W) - col;
        const double ey = image_to_map(uv[1], h, H) - row;
        // Squared distance in depth map pixels between the projected seed and this pixel. With the
        // default 1.44, a radius of 1.2, offsets of 0.9 and 0.8 give 1.45 and fail.
        if (ex * ex + ey * ey > limits.reproj_err_sq) return;
        // Both vectors have unit length, so the dot product is the cosine of their angle. A cosine
        // equal to the limit is refused.
        if (n[0] * seed_normal[0] + n[1] * seed_normal[1] + n[2] * seed_normal[2] <= limits.cos_max_angle) return;
    }
    if (claimed_count >= kMaxFuseSamples) return;
    e->claims->set(pixel);
    claimed[claimed_count++] = {e, pixel};

    double point[3];
    {
        StageTimer<Timed> timer;
        const double px[2] = {map_to_image(col, w, W), map_to_image(row, h, H)};
        const bool ok = e->view_camera.backproject(px, dp.depth, point);
        timer.add(stats.sample_backproj_us);
        if (!ok) {
            // Takes back the claim and its count, so a pixel that cannot be back-projected is left
            // as it was found.
            e->claims->clear(pixel);
            --claimed_count;
            return;
        }
    }
    {
        StageTimer<Timed> timer;
        // In range because sample_count was below sample_cap on entry, and fuse_view holds that
        // cap to the array's size.
        double *s = &samples[3 * sample_count];
        s[0] = point[0], s[1] = point[1], s[2] = point[2];
        ++sample_count;
        ++stats.accepted_samples;
        normal_sum[0] += n[0], normal_sum[1] += n[1], normal_sum[2] += n[2];
        timer.add(stats.sample_accum_us);
    }
    {
        StageTimer<Timed> timer;
        // A view without a colour image adds mid grey, because the mean divides by all samples.
        std::array<uint8_t, 3> c{128, 128, 128};
        if (e->color) c = sample_color(*e->color, w, h, col, row);
        color_sum[0] += c[0], color_sum[1] += c[1], color_sum[2] += c[2];
        timer.add(stats.sample_gray_us);
    }
    {
        StageTimer<Timed> timer;
        const float wgt = sample_weight(dp.cost, dp.depth);
        int k = 0;
        while (k < view_count && views[k] != a) ++k;
        // Several pixels of one view add up into one weight, so view_count counts views, not
        // samples. The list cannot overflow under fuse_view, which admits the reference and at
        // most 63 neighbours.
        if (k < view_count) {
            weights[k] += wgt;
        } else if (view_count < kMaxPointViews) {
            views[view_count] = a;
            weights[view_count] = wgt;
            ++view_count;
        }
        timer.add(stats.sample_view_us);
    }
    // Must be set before the recursion below, whose tests read it.
    if (depth == 0) {
        seed_pos[0] = point[0], seed_pos[1] = point[1], seed_pos[2] = point[2];
        seed_normal = n;
    }
    if (sample_count >= sample_cap || depth + 1 >= depth_cap || !e->reference) return;
    // The next pixel is looked up from this sample's own point, while its acceptance is judged
    // against the seed.
    for (const NeighborView &o : e->reference->neighbors) {
        if (o.image_index == a) continue;
        const ViewEntry *oe = entry(o.image_index);
        if (!oe || !oe->map || !oe->image_record || !oe->camera) continue;
        int c2 = 0, r2 = 0;
        {
            StageTimer<Timed> timer;
            ++stats.expand_projections;
            double uv[2], distance = 0;
            const bool ok = oe->view_camera.project(point, uv, &distance);
            timer.add(stats.expand_proj_us);
            if (!ok) continue;
            StageTimer<Timed> map_timer;
            const int wo = oe->map->width, ho = oe->map->height;
            if (wo <= 0 || ho <= 0) continue;
            const long cl = nearest_map_pixel(uv[0], wo, oe->image_record->width);
            const long rl = nearest_map_pixel(uv[1], ho, oe->image_record->height);
            map_timer.add(stats.expand_map_us);
            // The range is checked on the long values, before they are narrowed to int.
            if (cl < 0 || cl >= wo || rl < 0 || rl >= ho) continue;
            c2 = static_cast<int>(cl), r2 = static_cast<int>(rl);
        }
        visit<Timed>(o.image_index, c2, r2, depth + 1);
    }
}

// Prepares the reference and its neighbours, then runs the seed loop. Each early return leaves the
// pending map and the claims untouched.
template <bool Timed>
void fuse_view(const Scene &scene, FusionViewCache *cache, ClaimMap *claims, const ReferenceView &view,
               const std::unordered_map<int, ReferenceView> &references, const FusionLimits &limits, vexa_t *ctx,
               const TileLocator &tiles, PendingMap *pending, FusionViewStats *stats)
{
    const Clock::time_point call_start = Clock::now();
    *stats = FusionViewStats{};
    // Set before the checks, so a view turned away still reports its index along with zero counts.
    stats->image = view.image_index;
    if (!cache || !claims || !ctx || !pending) return;
    const int nimages = static_cast<int>(scene.images.size());
    const int ref = view.image_index;
    if (ref < 0 || ref >= nimages) return;
    const DepthMap *ref_map = cache->get_depth(ref, -1);
    if (!ref_map || ref_map->id < 0 || ref_map->id >= nimages || ref_map->pixels.empty() || ref_map->width <= 0 ||
        ref_map->height <= 0)
        return;
    const int width = ref_map->width, height = ref_map->height;
    stats->right = width, stats->bottom = height;

    // Colour images loaded here (without the cache) stay in place for the call.
    std::vector<std::unique_ptr<FusionColorImage>> loaded_colors;
    loaded_colors.reserve(64);
    // The returned image stays valid for the call: without the colour cache each one sits behind
    // its own unique_ptr, which growth of the vector does not move.
    auto color_of = [&](int image) -> const FusionColorImage * {
        if (limits.color_cache) return cache->get_color(image);
        loaded_colors.push_back(std::make_unique<FusionColorImage>(load_fusion_color(ctx, scene.images[image])));
        return loaded_colors.back().get();
    };

    ViewEntry reference;
    reference.image = ref;
    reference.map = ref_map;
    reference.color = color_of(ref);
    const auto claim_it = claims->find(ref);
    // Map pixel indices address the bitmap directly, so a smaller bitmap would be read past its
    // end.
    if (claim_it == claims->end() || claim_it->second.count() != size_t(width) * size_t(height)) return;
    reference.claims = &claim_it->second;
    reference.image_record = &scene.images[ref];
    const int cam_index = reference.image_record->camera_index;
    if (cam_index < 0 || size_t(cam_index) >= scene.cameras.size()) return;
    reference.camera = &scene.cameras[cam_index];
    reference.reference = &view;

    // Integer division makes the maximum approximate: 320 x 240 pixels with a maximum of 1000 give
    // stride 76 and 1011 seeds.
    const int seed_stride =
        limits.max_ref_seeds_per_view > 0 ? std::max(width * height / limits.max_ref_seeds_per_view, 1) : 1;

    // One cache slot is set aside for the reference: capacity 10 leaves 9 neighbours, and 64 or
    // more leaves 63. Capacity 0 gives -1, which the next line raises to 0.
    int capacity_left = static_cast<int>(std::min<uint64_t>(cache->capacity(), 64)) - 1;
    capacity_left = std::min(std::max(capacity_left, 0), 63);
    const int limit_k = limits.max_support > 0 ? std::min(limits.max_support, capacity_left) : capacity_left;
    std::vector<ViewEntry> neighbors;
    neighbors.reserve(size_t(std::max(limit_k, 0)));
    for (const NeighborView &nb : view.neighbors) {
        // Only accepted neighbours count towards the limit, so an unusable one makes room for the
        // next in the list.
        if (int(neighbors.size()) >= limit_k) break;
        const int a = nb.image_index;
        if (a < 0 || a >= nimages || a == ref) continue;
        const auto it = claims->find(a);
        if (it == claims->end()) continue;
        const DepthMap *map = cache->get_depth(a, ref);
        if (!map || map->pixels.size() != it->second.count()) continue;
        const int ci = scene.images[a].camera_index;
        if (ci < 0 || size_t(ci) >= scene.cameras.size()) continue;
        ViewEntry e;
        e.image = a;
        e.map = map;
        e.image_record = &scene.images[a];
        e.camera = &scene.cameras[ci];
        make_view_camera(e.view_camera, *e.camera, *e.image_record);
        e.color = color_of(a);
        e.claims = &it->second;
        const auto r = references.find(a);
        e.reference = r != references.end() ? &r->second : nullptr;
        neighbors.push_back(e);
    }
    stats->neighbors = static_cast<int>(neighbors.size());
    make_view_camera(reference.view_camera, *reference.camera, *reference.image_record);

    // On the heap because its fixed arrays take tens of kilobytes.
    auto t = std::make_unique<Traversal>(limits, *stats);
    t->by_image.assign(size_t(nimages), nullptr);
    t->by_image[size_t(ref)] = &reference;
    // Stores addresses of vector elements, so neighbors must be complete by now and must not grow
    // afterwards.
    for (const ViewEntry &e : neighbors) t->by_image[size_t(e.image)] = &e;
    // The upper bound protects the fixed arrays, and the floor of 1 lets at least the seed in.
    t->sample_cap = std::max(std::min(limits.max_points_fuse, kMaxFuseSamples), 1);
    t->depth_cap = std::max(limits.max_fuse_depth, 1);

    const Clock::time_point loop_start = Clock::now();
    stats->prepare_us = micros(call_start, loop_start);
    const int W = reference.image_record->width, H = reference.image_record->height;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            if (seed_stride >= 2 && (size_t(i) * size_t(width) + size_t(j)) % size_t(seed_stride) != 0) continue;
            ++stats->scan[0];
            const size_t pixel = ref_map->index(j, i);
            const DepthPixel &dp = ref_map->pixels[pixel];
            if (!dp.valid || !(dp.depth > 0)) continue;
            ++stats->scan[1];
            if (dp.cost > limits.max_cost) continue;
            ++stats->scan[2];
            if (reference.claims->test(pixel)) continue;
            ++stats->scan[3];
            double point[3];
            {
                StageTimer<Timed> timer;
                const double px[2] = {map_to_image(j, width, W), map_to_image(i, height, H)};
                const bool ok = reference.view_camera.backproject(px, dp.depth, point);
                timer.add(stats->seed_backproj_us);
                if (!ok) continue;
            }
            ++stats->scan[4];
            {
                StageTimer<Timed> timer;
                // Only counts. A seed outside the tiles is still followed, since the fused
                // position decides about export.
                if (tiles.locate(point) >= 0) ++stats->scan[5], ++stats->ref_seeds;
                timer.add(stats->seed_tile_us);
            }
            t->reset();
            t->seed_pos[0] = point[0], t->seed_pos[1] = point[1], t->seed_pos[2] = point[2];
            t->seed_normal = unit_normal({dp.normal[0], dp.normal[1], dp.normal[2]});
            {
                StageTimer<Timed> timer;
                t->visit<Timed>(ref, j, i, 0);
                timer.add(stats->visit_us);
            }
            // Rejected traversals keep their claims, so their pixels are not tried again. With
            // limits of 3 views and 5 samples, 3 views with 4 samples fail.
            if (t->view_count < limits.min_support || t->sample_count < limits.min_samples) {
                ++stats->rejected_support;
                continue;
            }
            StageTimer<Timed> commit_timer;
            ++stats->candidates;
            FusedCandidate c;
            const std::array<double, 3> pos = median_position(t->samples, t->sample_count);
            c.x = pos[0], c.y = pos[1], c.z = pos[2];
            const std::array<double, 3> nrm = unit_normal(t->normal_sum);
            c.nx = nrm[0], c.ny = nrm[1], c.nz = nrm[2];
            // sample_count is at least 1 here: the seed has just passed the tests that visit
            // repeats at depth 0.
            c.red = t->color_sum[0] / t->sample_count;
            c.green = t->color_sum[1] / t->sample_count;
            c.blue = t->color_sum[2] / t->sample_count;
            c.view_count = t->view_count;
            std::copy(t->views, t->views + t->view_count, c.view);
            std::copy(t->weights, t->weights + t->view_count, c.weight);
            const double where[3] = {c.x, c.y, c.z};
            // The median can lie in another tile than the seed, or in none; in that case the point
            // is dropped and its pixels stay claimed.
            const int tile = tiles.locate(where);
            if (tile < 0 || tile >= ctx->ntile) {
                ++stats->rejected_export;
            } else {
                (*pending)[tile].push_back(c);
                ++stats->committed;
            }
            commit_timer.add(stats->commit_us);
        }
    }
    stats->seed_loop_us = micros(loop_start, Clock::now());
}

}  // namespace

void fuse_reference_view(const Scene &scene, FusionViewCache *cache, ClaimMap *claims, const ReferenceView &view,
                         const std::unordered_map<int, ReferenceView> &references, const FusionLimits &limits,
                         vexa_t *ctx, const TileLocator &tiles, PendingMap *pending, FusionViewStats *stats,
                         bool timed)
{
    if (!stats) return;
    // Chosen once per call, so the untimed variant reads no clock inside the seed loop. The
    // preparation and loop totals are measured in both.
    if (timed)
        fuse_view<true>(scene, cache, claims, view, references, limits, ctx, tiles, pending, stats);
    else
        fuse_view<false>(scene, cache, claims, view, references, limits, ctx, tiles, pending, stats);
}

}  // namespace varelto::mvs
