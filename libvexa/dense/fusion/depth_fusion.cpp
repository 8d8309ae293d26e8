/*
 * Turns a workspace's final depth maps into coloured points and exports them tile by tile.
 * fuse_depth_workspace_to_vexa opens the depth import and the point export, then repeatedly picks
 * the view with the most neighbours already in the depth cache. fuse_reference_view fills a
 * pending map from tile index to candidates, which is flushed through each tile's point buffer
 * before the next view starts. The pixel claims, the cache and the per-tile id counters live
 * through the whole run, so the order of views matters. plan_retention sizes the cache beforehand
 * from the photos' formats and the free memory.
 */
#include "dense/fusion/depth_fusion.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "dense/depthmap/depth_store.h"
#include "vexa/cameras.h"
#include "vexa/util.h"
#include "vexamath.h"

namespace varelto::mvs {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut and not rounded: 1,999,999 ns gives 1.
long long ms_between(Clock::time_point a, Clock::time_point b)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1000000);
}

// Prints the text as it stands, so a percent sign needs no escaping here, unlike in sayf.
void say(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The arguments reach fprintf with their own types, so each must match its format specifier;
// callers cast 64-bit counters to size_t for %zu.
template <typename... Args>
void sayf(const char *format, Args... args)
{
    std::fprintf(stderr, format, args...);
    std::fflush(stderr);
}

constexpr uint64_t kMiB = 1048576;
// Start value and multiplier of 64-bit FNV-1a; changing either one changes all digests, so they no
// longer compare with earlier logs.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint8_t clamp_channel(double v)
{
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
}

// Cell number along one axis: offset 2.7 at scale 2 gives floor(5.4) = 5. The product is checked
// before the cast, since converting a double that int can't hold is undefined. NaN or a product
// outside int's range, on either side, keeps INT_MIN and ends in cell 0; a large value that int
// does hold ends in the last cell.
uint16_t morton_cell(double offset, double scale, int last)
{
    const double c = std::floor(offset * scale);
    int v = INT_MIN;
    if (c >= double(INT_MIN) && c <= double(INT_MAX)) v = static_cast<int>(c);
    return static_cast<uint16_t>(std::clamp(v, 0, last));
}

// Folds n bytes into h, so successive calls hash the same as one call over the joined bytes. It
// reads values as they lie in memory, which makes the result depend on the machine's byte order.
void fnv(uint64_t &h, const void *data, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
}

// Lower-case extension of a path from its last '.'.
std::string extension_of(const char *path)
{
    // A null path or one without a dot gives an empty string, which plan_retention counts as a
    // format it can't estimate.
    if (!path) return {};
    const char *dot = std::strrchr(path, '.');
    if (!dot) return {};
    std::string ext(dot);
    // The cast to unsigned char matters for non-ASCII paths: tolower is undefined for negative
    // values other than EOF.
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

}  // namespace

// Builds the stored form of a candidate. The Morton code is relative to the tile's minimum corner,
// so codes from different tiles can't be compared as positions; the coordinates themselves stay
// untouched.
dpoint_t make_dense_point(const vexa_t *ctx, const tile_t &tile, const FusedCandidate &c, int id)
{
    dpoint_t p{};
    p.id = id;
    p.x = c.x, p.y = c.y, p.z = c.z;
    p.nx = c.nx, p.ny = c.ny, p.nz = c.nz;
    p.red = clamp_channel(c.red);
    p.green = clamp_channel(c.green);
    p.blue = clamp_channel(c.blue);
    // Cells per unit of length: res 0.5 gives 2. A res of zero or less falls back to one cell per
    // unit, and a unit below 1 to the largest index 16 bits can hold.
    const double s = ctx->res > 0 ? 1.0 / ctx->res : 1.0;
    const int last = ctx->unit >= 1 ? ctx->unit - 1 : 65535;
    p.code = encode_morton3d(morton_cell(c.x - tile.minx, s, last), morton_cell(c.y - tile.miny, s, last),
                             morton_cell(c.z - tile.minz, s, last));
    p.level = 0;
    // Keeps the full view count, even above kMaxPointViews, where the view rows written during the
    // flush are cut off.
    p.support = c.view_count;
    return p;
}

// Digest of one view's result for comparing runs. It depends on the order of the candidates within
// a tile and on each bit of their values, so a tiny numeric difference or a reordering changes it.
uint64_t pending_digest(const PendingMap &pending)
{
    uint64_t h = kFnvBasis;
    for (const auto &[tile, list] : pending) {  // ascending tile index
        const int32_t index = tile;
        fnv(h, &index, 4);
        for (const FusedCandidate &c : list) {
            // Gathering the values into a plain array keeps padding and member order of
            // FusedCandidate out of the digest.
            const double nine[9] = {c.x, c.y, c.z, c.nx, c.ny, c.nz, c.red, c.green, c.blue};
            fnv(h, nine, sizeof nine);
            const int32_t count = c.view_count;
            fnv(h, &count, 4);
            for (int k = 0; k < std::min(c.view_count, kMaxPointViews); ++k) {
                const int32_t view = c.view[k];
                fnv(h, &view, 4);
                fnv(h, &c.weight[k], 4);
            }
        }
    }
    return h;
}

namespace {

// The retention budget and the colour reserve of a run.
struct RetentionPlan {
    uint64_t budget = 0;
    uint64_t color_reserve = 0;
};

// Decides how many bytes the cache may retain and how much to reserve for loading colours. A
// single ineligible photo, by format or because its mask file exists, sets the budget to 0 for the
// whole run; the loop still goes on, because the reserve is needed for the others.
RetentionPlan plan_retention(vexa_t *ctx, const Scene &scene, const FusionOptions &options, uint64_t largest_map)
{
    RetentionPlan plan;
    bool allowed = true;
    for (const SceneImage &image : scene.images) {
        const std::string ext = extension_of(image.path);
        const uint64_t m = ext == ".jpg" || ext == ".jpeg" ? 3 : ext == ".png" ? 8 : 0;
        bool eligible = m > 0;
        if (eligible) {
            char mask[1024] = {};
            vexa_get_mask_path(ctx, image.photo_id, mask);
            if (mask[0] && file_exists(mask)) eligible = false;
        }
        if (!eligible) {
            allowed = false;
            continue;
        }
        // Widened to 64 bits before multiplying, so large photos don't overflow int; negative
        // sizes count as 0.
        const uint64_t S = uint64_t(std::max(image.width, 0)) * uint64_t(std::max(image.height, 0));
        // The largest of four alternatives, not their sum, plus 64 MiB. A 4000 x 3000 .jpg has S =
        // 12,000,000 and m = 3; with a largest map of 750,000 pixels the terms are 72, 36, 72 and
        // 38.25 million, so the estimate is 72,000,000 bytes + 64 MiB.
        const uint64_t estimate =
            std::max({2 * S * m, S * m, S * (m + 3), 3 * S + 3 * largest_map}) + 64 * kMiB;
        // The maximum over the photos, so it covers loading one photo at a time.
        plan.color_reserve = std::max(plan.color_reserve, estimate);
    }
    if (options.color_cache && allowed) {
        const uint64_t A = available_memory();
        // -1 picks the budget automatically: a quarter of the free memory, levelling off at 4 GiB
        // from 16 GiB upwards, so 8 GiB free gives 2 GiB. A positive value is a limit in MiB,
        // still held to a quarter of free memory: 1000 with 2 GiB free gives 512 MiB. Zero, values
        // below -1 and an unknown amount of free memory give no budget.
        const int B = options.retained_budget_mib;
        if (A == 0 || B == 0 || B < -1)
            plan.budget = 0;
        else if (B < 0)
            plan.budget = A < 16 * 1024 * kMiB ? A / 4 : 4096 * kMiB;
        else
            plan.budget = std::min(A / 4, uint64_t(B) * kMiB);
    }
    return plan;
}

}  // namespace

// Returns the number of points handed to the export. Zero stands for a refused or failed start as
// well as for an empty result; only the log tells them apart.
int fuse_depth_workspace_to_vexa(vexa_t *ctx, const Scene &scene, const DepthWorkspace &workspace,
                                 const FusionOptions &options, int progress)
{
    if (!ctx || workspace.views.empty()) return 0;
    if (!ctx->tile || ctx->ntile < 1) {
        sayf("Tessio-like fusion: no tiles loaded (ntile=%d)\n", ctx->ntile);
        return 0;
    }
    if (ctx->ntile > 1000000) {
        sayf("Tessio-like fusion: refusing implausible tile count ntile=%d (tile_size=%d,%d,%d tile_res=%.9g "
             "tile_unit=%d); regenerate tiles before fusion\n",
             ctx->ntile, ctx->nx, ctx->ny, ctx->nz, ctx->res, ctx->unit);
        return 0;
    }
    const Clock::time_point start = Clock::now();
    sayf("Tessio-like fusion: starting with %zu depth view(s), %d tile(s), cache_capacity=%d (single-threaded, "
         "real-time pixel claiming)\n",
         workspace.views.size(), ctx->ntile, std::max(options.cache_capacity, 1));

    DepthStore store(ctx, &scene);
    if (!store.begin_import(kFinalDepth)) {
        say("Tessio-like fusion: failed to open fdepth import database\n");
        return 0;
    }
    say("Tessio-like fusion: opened final depth import database\n");
    // Ends the import on every way out from here, early returns and exceptions included. It is
    // declared after a successful begin_import and before the cache, so the cache, whose loader
    // reads from the store, is destroyed first.
    struct ImportEnd {
        DepthStore &store;
        ~ImportEnd() { store.end_import(kFinalDepth); }
    } import_end{store};

    // One claim map serves all views: whatever fuse_reference_view changes in it holds for the
    // views after it. It also decides which images are candidates and which depth id the loader
    // reads.
    ClaimMap claims = build_pixel_claims(workspace);
    if (claims.empty()) {
        say("Tessio-like fusion: no valid depth workspace entries\n");
        return 0;
    }
    // The stricter of the two options, each raised to at least 1.
    const int resident = std::min(std::max(options.max_depth_cache, 1), std::max(options.cache_capacity, 1));
    uint64_t largest = 0;
    for (const WorkspaceView &v : workspace.views)
        largest = std::max(largest, uint64_t(std::max(v.width, 0)) * uint64_t(std::max(v.height, 0)));
    const RetentionPlan plan = plan_retention(ctx, scene, options, largest);

    // The loaders capture by reference, so store, claims and scene must outlive the cache. Colours
    // are resampled to the depth map's size, so one pixel position addresses both.
    FusionViewCache cache(
        uint64_t(resident), plan.budget,
        [&](int image, DepthMap &out) {
            const auto it = claims.find(image);
            if (it == claims.end()) return false;
            return read_depth_map(store, it->second.depth_id, &out, kFinalDepth);
        },
        [&](int image, const DepthMap &map) {
            if (image < 0 || size_t(image) >= scene.images.size()) return FusionColorImage{};
            return resample_color(load_fusion_color(ctx, scene.images[image]), map.width, map.height);
        },
        [&](int image) { return claims.count(image) > 0; }, available_memory, 96 * largest, plan.color_reserve,
        256 * kMiB);

    // If an image has two reference views, emplace keeps the first.
    std::unordered_map<int, ReferenceView> references;
    for (const ReferenceView &r : scene.reference_views) references.emplace(r.image_index, r);

    FusionLimits limits;
    limits.min_support = std::max(options.min_support, 1);
    limits.max_support = options.max_support;
    limits.max_ref_seeds_per_view = options.max_ref_seeds_per_view;
    limits.depth_tol = options.depth_tol;
    limits.max_cost = options.max_cost;
    // Angle and pixel error are stored as cosine and square: 60 degrees becomes 0.5, so a wider
    // angle gives a smaller limit, and 2 pixels become 4.
    limits.cos_max_angle = std::cos(double(options.max_normal_angle_deg) * M_PI / 180.0);
    limits.reproj_err_sq = double(options.reproj_err_px) * double(options.reproj_err_px);
    limits.min_samples = std::max(options.min_samples, 1);
    limits.max_points_fuse = std::max(options.max_points_fuse, 1);
    limits.max_fuse_depth = std::max(options.max_fuse_depth, 1);
    limits.color_cache = options.color_cache;
    const TileLocator tiles(ctx);

    std::vector<int> candidates;
    for (const WorkspaceView &v : workspace.views)
        if (v.image_index >= 0 && claims.count(v.image_index)) candidates.push_back(v.image_index);

    sayf("Tessio-like fusion: fusion_candidates=%zu view(s), min_support=%d, max_support=%d, "
         "max_ref_seeds_per_view=%d, depth_tol=%.6f, max_cost=%.3f, reproj_err_px=%.3f, min_samples=%d, "
         "max_points_fuse=%d, max_fuse_depth=%d\n",
         candidates.size(), limits.min_support, options.max_support, options.max_ref_seeds_per_view,
         options.depth_tol, double(options.max_cost), double(options.reproj_err_px), limits.min_samples,
         limits.max_points_fuse, limits.max_fuse_depth);

    // Edition 2 has no shared export to open here, and the matching end call after the loop is
    // skipped on the same condition.
    const bool per_tile_files = ctx->edition == 2;
    if (!per_tile_files) {
        if (!vexa_begin_export_dpt(ctx)) {
            say("Tessio-like fusion: failed to open dense.qvb for export\n");
            return 0;
        }
    }
    say("Tessio-like fusion: dense point export is open\n");
    const Clock::time_point fusion_start = Clock::now();
    if (vexa_clear_export_dpt_all(ctx))
        say("Tessio-like fusion: cleared previous dense point tables by SQLite metadata\n");

    std::unordered_set<int> fused;
    // Ids and counts outlive a single view, because several views can add points to the same tile.
    std::unordered_map<int, int> next_id, exported_per_tile;
    std::unordered_set<int> touched;
    PendingMap pending;
    FusionViewStats stats;
    std::vector<vexa_dpoint_view_t> view_rows;
    long long export_ms = 0;
    int result = 0;
    size_t n = 0;
    for (;;) {
        if (fused.size() >= candidates.size()) break;
        // Cancelling is noticed only between views and only when progress is on; tiles already
        // flushed stay exported.
        if (progress && vexa_prog_cancelled(ctx)) break;
        if (options.max_views > 0 && n >= size_t(options.max_views)) break;

        // Asked again each round, since fusing a view changes what is cached. The binary search
        // below needs this list in ascending order.
        const std::vector<int> in_memory = cache.resident_images();
        int best = -1, best_cached = -1, best_total = 0;
        for (const int image : candidates) {
            if (fused.count(image)) continue;
            const auto ref = references.find(image);
            if (ref == references.end()) continue;
            int cached = 0;
            for (const NeighborView &nb : ref->second.neighbors)
                if (std::binary_search(in_memory.begin(), in_memory.end(), nb.image_index)) ++cached;
            const int total = static_cast<int>(ref->second.neighbors.size());
            // More cached neighbours win, then fewer neighbours in total: 2 cached of 3 beats 2 of
            // 5. On a full tie the earlier candidate stays. While nothing is cached, the view with
            // the fewest neighbours goes first.
            if (best < 0 || cached > best_cached || (cached == best_cached && total < best_total))
                best = image, best_cached = cached, best_total = total;
        }
        // Remaining candidates may have no reference view, or repeat an image already done;
        // without this exit the loop would never reach its count.
        if (best < 0) break;
        // Marked before the range test, so an image outside the scene is skipped once and not
        // picked again; it still counts towards max_views.
        fused.insert(best);
        ++n;
        if (size_t(best) >= scene.images.size()) continue;

        // Otherwise the previous view's points would be exported a second time.
        pending.clear();
        const Clock::time_point view_start = Clock::now();
        // A copy, so the subtraction after the flush gives this view's loads and hits alone.
        const FusionCacheCounters before = cache.counters();
        sayf("Tessio-like fusion: processing view %zu/%zu (image=%d, cached_neighbors=%d cached_images=%d, cache "
             "loads=%zu hits=%zu)\n",
             n, candidates.size(), best, std::max(best_cached, 0), resident, size_t(before.loads),
             size_t(before.hits));
        stats = FusionViewStats{};
        fuse_reference_view(scene, &cache, &claims, references.at(best), references, limits, ctx, tiles, &pending,
                            &stats, options.detailed_timing);
        if (options.max_views > 0)
            std::fprintf(stderr, "FUSION_BENCHMARK view=%zu image=%d digest=%llu\n", n, best,
                         static_cast<unsigned long long>(pending_digest(pending)));

        const Clock::time_point flush_start = Clock::now();
        int flushed = 0;
        size_t view_exported = 0;
        for (auto &[tile_index, list] : pending) {
            if (list.empty() || tile_index < 0 || tile_index >= ctx->ntile) continue;
            vexa_free_dpt(ctx, tile_index);
            // insert reports true only on the tile's first flush in this run. Clearing again later
            // would delete points exported from earlier views.
            if (touched.insert(tile_index).second) {
                vexa_clear_export_dpt(ctx, tile_index);
                vexa_clear_export_dpt_views(ctx, tile_index);
            }
            vexa_reserve_dpt(ctx, tile_index, static_cast<int32_t>(list.size()));
            tile_t &tile = ctx->tile[tile_index];
            // A reference into the map, so id++ carries over to later views: if the first view
            // adds ids 1 to 3 to a tile, the next one continues at 4. View rows refer to points by
            // these ids.
            int &id = next_id.try_emplace(tile_index, 1).first->second;
            view_rows.clear();
            for (const FusedCandidate &c : list) {
                // Stops at the capacity actually reserved, never writing past the tile's buffer.
                if (tile.ndpt >= tile.dpt_cap) break;
                const dpoint_t p = make_dense_point(ctx, tile, c, id++);
                tile.dpt[tile.ndpt++] = p;
                for (int k = 0; k < std::min(c.view_count, kMaxPointViews); ++k)
                    view_rows.push_back({p.id, c.view[k], c.weight[k]});
            }
            vexa_append_export_dpt(ctx, tile_index);
            if (!view_rows.empty())
                vexa_append_export_dpt_views(ctx, tile_index, view_rows.data(), static_cast<int32_t>(view_rows.size()));
            // Released straight after the export, so points of flushed tiles don't pile up in
            // memory.
            vexa_free_dpt(ctx, tile_index);
            exported_per_tile[tile_index] += static_cast<int>(list.size());
            view_exported += list.size();
            ++flushed;
        }
        const long long flush_ms = ms_between(flush_start, Clock::now());
        export_ms += flush_ms;
        result += static_cast<int>(view_exported);

        const FusionCacheCounters after = cache.counters();
        sayf("Tessio-like fusion: view %zu/%zu done image=%d neighbors=%d roi=%dx%d+%d+%d "
             "scan=%zu/%zu/%zu/%zu/%zu/%zu ref_seeds=%zu candidates=%zu committed=%zu rejected=(support=%zu "
             "export=%zu) projections=(validate=%zu expand=%zu) flushed_tiles=%d exported=%zu "
             "cache_delta=(loads=%zu hits=%zu) time=%lldms\n",
             n, candidates.size(), best, stats.neighbors, std::max(stats.right - stats.left, 0),
             std::max(stats.bottom - stats.top, 0), stats.left, stats.top, size_t(stats.scan[0]),
             size_t(stats.scan[1]), size_t(stats.scan[2]), size_t(stats.scan[3]), size_t(stats.scan[4]),
             size_t(stats.scan[5]), size_t(stats.ref_seeds), size_t(stats.candidates), size_t(stats.committed),
             size_t(stats.rejected_support), size_t(stats.rejected_export), size_t(stats.validate_projections),
             size_t(stats.expand_projections), flushed, view_exported, size_t(after.loads - before.loads),
             size_t(after.hits - before.hits), ms_between(view_start, Clock::now()));
        auto ms = [](uint64_t us) { return double(us) / 1000.0; };
        sayf("Tessio-like fusion stages image=%d detailed=%d counts=(visits=%zu accepted_samples=%zu) "
             "timing_ms=(prepare=%.3f seed_loop=%.3f export=%.3f)\n",
             best, options.detailed_timing ? 1 : 0, size_t(stats.visits), size_t(stats.accepted_samples),
             ms(stats.prepare_us), ms(stats.seed_loop_us), double(flush_ms));
        if (options.detailed_timing)
            sayf("Tessio-like fusion timing image=%d counts=(visits=%zu accepted_samples=%zu) "
                 "timing_ms=(seed_loop=%.3f seed_backproj=%.3f seed_tile=%.3f visit=%.3f validate_proj=%.3f "
                 "sample_backproj=%.3f sample_accum=%.3f sample_gray=%.3f sample_view=%.3f expand_proj=%.3f "
                 "expand_map=%.3f commit=%.3f export=%.3f)\n",
                 best, size_t(stats.visits), size_t(stats.accepted_samples), ms(stats.seed_loop_us),
                 ms(stats.seed_backproj_us), ms(stats.seed_tile_us), ms(stats.visit_us), ms(stats.validate_proj_us),
                 ms(stats.sample_backproj_us), ms(stats.sample_accum_us), ms(stats.sample_gray_us),
                 ms(stats.sample_view_us), ms(stats.expand_proj_us), ms(stats.expand_map_us), ms(stats.commit_us),
                 double(flush_ms));
        if (progress) vexa_step_prog(ctx, nullptr);
    }
    const long long fuse_ms = ms_between(fusion_start, Clock::now());

    // Each break in the loop leads here, so a cancelled run closes its export too.
    if (!per_tile_files) vexa_end_export_dpt(ctx);
    int tiles_with_points = 0;
    for (const auto &item : exported_per_tile)
        if (item.second > 0) ++tiles_with_points;
    const FusionCacheCounters &c = cache.counters();
    sayf("Tessio-like fusion: exported %d dense point(s) across %d/%d tile(s), fused_views=%d (depth_cache=%d "
         "loads=%zu hits=%zu fuse=%lldms export=%lldms total=%lldms)\n",
         result, tiles_with_points, ctx->ntile, static_cast<int>(fused.size()), resident, size_t(c.loads),
         size_t(c.hits), fuse_ms, export_ms, ms_between(start, Clock::now()));
    std::fprintf(stderr, "Tessio-like fusion color cache: enabled=%d loads=%zu hits=%zu\n",
                 options.color_cache ? 1 : 0, size_t(c.color_loads), size_t(c.color_hits));
    std::fprintf(stderr,
                 "Tessio-like fusion retained cache: budget=%.3fMiB peak=%.3fMiB resident=%.3fMiB entries=%zu "
                 "hits=%zu evictions=%zu active_misses=%zu allocation_fallbacks=%zu depth_load_ms=%.3f "
                 "color_load_ms=%.3f color_restores=%zu depth_discards=%zu\n",
                 double(cache.budget()) / kMiB, double(c.peak_retained_bytes) / kMiB,
                 double(c.retained_bytes) / kMiB, cache.retained_count(), size_t(c.retained_hits),
                 size_t(c.evictions), size_t(c.active_misses), size_t(c.allocation_fallbacks),
                 double(c.depth_load_us) / 1000.0, double(c.color_load_us) / 1000.0, size_t(c.color_restores),
                 size_t(c.depth_discards));
    return result;
}

}  // namespace varelto::mvs
