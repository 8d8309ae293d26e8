// The dense point LOD stage: after fusion every tile's points lose their
// isolated members, move onto a locally fitted surface with a fresh normal
// and get a level of detail; they are stored from the coarsest level down,
// renumbered, with their view records following the new numbers.

#include "densestore/lod/dense_lod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/util/mutex_lock.h"
#include "densestore/lod/cell_map.h"
#include "runtime/jobs/job_processors.h"
#include "vexamath.h"

namespace varelto {
namespace {

// A point has to find 9 of these 16 to be measured by the filter; cell_neighbors stops at 16, so
// the nearest shells are used first.
constexpr int kOutlierNeighbours = 16;
constexpr int kOutlierMinNeighbours = 9;
constexpr int kSmoothNeighbours = 100;
constexpr int kSmoothMinNeighbours = 20;
// cell_neighbors stops before this distance, so shells 1 to 15 are searched around a point's cell.
constexpr int kRadiusLimit = 16;
constexpr int32_t kMinTilePoints = 257;

// One neighbour buffer per thread of the job's processor count; the
// parallel loops never run more threads than there are buffers.
struct ThreadBuffers {
    explicit ThreadBuffers(int per_thread) : threads(jobs::stage_threads()), size(per_thread)
    {
        // A failed allocation leaves `data` null instead of throwing; both users test it before
        // their loop calls of().
        data.reset(new (std::nothrow) int32_t[static_cast<size_t>(threads) * per_thread]);
    }
    // Each thread owns a slice of `size` entries: with size 100, thread 2 writes entries 200 to
    // 299, so no locking is needed.
    int32_t *of(int thread) const { return data.get() + static_cast<size_t>(thread) * size; }
    int threads;
    int size;
    std::unique_ptr<int32_t[]> data;
};

// Keeps, in order, the points for which keep(i) holds.
template <class Keep>
void compact(tile_t &tile, Keep keep)
{
    // `kept` never passes i, so entry i is still unmodified when keep(i) reads it and when it is
    // copied down.
    int32_t kept = 0;
    for (int32_t i = 0; i < tile.ndpt; ++i)
        if (keep(i)) tile.dpt[kept++] = tile.dpt[i];
    tile.ndpt = kept;
}

void release_tile(vexa_t *ctx, int32_t tile, vexa_dpoint_view_t *views)
{
    safe_free(views);
    vexa_free_dpt(ctx, tile);
}

// Empties the tile: no points, no view records.
void write_empty(vexa_t *ctx, int32_t tile)
{
    // The count goes to zero before the export, which therefore stores an empty tile; the loaded
    // points stay allocated until release_tile.
    ctx->tile[tile].ndpt = 0;
    if (vexa_export_dpt(ctx, tile)) vexa_clear_export_dpt_views(ctx, tile);
}

// The records whose point survived, carrying the point's new id.
std::vector<vexa_dpoint_view_t> remap_views(const vexa_dpoint_view_t *views, int32_t nviews,
                                            const std::vector<int32_t> &old_ids, const std::vector<int32_t> &new_ids)
{
    std::vector<vexa_dpoint_view_t> kept;
    int32_t m = 0;
    for (int32_t id : old_ids) m = std::max(m, id);
    if (!views || nviews < 1 || old_ids.empty() || m < 1) return kept;
    // Indexed by old id, with 0 meaning that the point is gone. Old ids {5, 2, 9} with new ids {1,
    // 2, 3} give table[5] = 1, table[2] = 2 and table[9] = 3; a record of point 7 finds 0 and is
    // dropped.
    std::vector<int32_t> table(static_cast<size_t>(m) + 1, 0);
    for (size_t i = 0; i < old_ids.size(); ++i)
        if (old_ids[i] > 0) table[static_cast<size_t>(old_ids[i])] = new_ids[i];
    for (int32_t i = 0; i < nviews; ++i) {
        const int32_t id = views[i].point_id;
        if (id < 1 || id > m || table[static_cast<size_t>(id)] <= 0) continue;
        kept.push_back(views[i]);
        kept.back().point_id = table[static_cast<size_t>(id)];
    }
    return kept;
}

}  // namespace

void tile_remove_outliers(tile_t &tile)
{
    const int32_t n = tile.ndpt;
    if (n < 1 || !tile.dpt) return;
    ThreadBuffers buffers(kOutlierNeighbours);
    std::unique_ptr<float[]> value(new (std::nothrow) float[static_cast<size_t>(n)]);
    // Without memory the filter is skipped and the tile keeps all its points.
    if (!buffers.data || !value) return;
    {
        const CellMap map(tile.dpt, n);
        const dpoint_t *pts = tile.dpt;
#pragma omp parallel for schedule(dynamic, 1) num_threads(buffers.threads)
        for (int32_t i = 0; i < n; ++i) {
            int32_t *nb = buffers.of(omp_get_thread_num());
            const int found = cell_neighbors(map, pts[i].code, kOutlierNeighbours, kRadiusLimit, nb);
            if (found < kOutlierMinNeighbours) {
                // A negative value marks a point with too few neighbours: it stays out of the mean
                // and fails the final test.
                value[i] = -1;
                continue;
            }
            double sum = 0;
            for (int k = 0; k < found; ++k) {
                const dpoint_t &q = pts[nb[k]];
                const double dx = q.x - pts[i].x, dy = q.y - pts[i].y, dz = q.z - pts[i].z;
                sum += dx * dx + dy * dy + dz * dz;
            }
            value[i] = static_cast<float>(std::sqrt(sum / found));
        }
    }
    // Summed serially in index order, so the mean does not depend on how the threads shared the
    // points.
    double total = 0;
    int64_t measured = 0;
    for (int32_t i = 0; i < n; ++i)
        if (value[i] > 0) {
            total += value[i];
            ++measured;
        }
    if (measured == 0) return;
    // Nine coincident points and one at distance 3 give nine values of 1 and one of 3: the mean is
    // 1.2, the limit 3.6, and all ten stay.
    const double limit = 3 * (total / static_cast<double>(measured));
    compact(tile, [&](int32_t i) { return value[i] > 0 && value[i] < limit; });
}

}  // namespace varelto

using namespace varelto;

extern "C" {

void tile_smooth(vexa_t *ctx, tile_t *tile)
{
    if (!ctx || !tile || !tile->dpt || tile->ndpt < 1) return;
    const int32_t n = tile->ndpt;
    // The width follows the cell size: a resolution of 0.2 gives 3.2, just beyond the 15 cells the
    // search reaches along an axis.
    const double h = 16 * ctx->res;  // Gaussian weight parameter
    ThreadBuffers buffers(kSmoothNeighbours);
    // The loop moves points while other threads still fit theirs. Fits read this copy, so the
    // result depends neither on thread timing nor on the order of the points.
    std::unique_ptr<double[]> snapshot(new (std::nothrow) double[3 * static_cast<size_t>(n)]);
    if (!buffers.data || !snapshot) return;
    dpoint_t *pts = tile->dpt;
    for (int32_t i = 0; i < n; ++i) {
        snapshot[3 * i] = pts[i].x;
        snapshot[3 * i + 1] = pts[i].y;
        snapshot[3 * i + 2] = pts[i].z;
    }
    {
        // The map relies on codes and indices, which the loop leaves alone; compact would shift
        // the indices, so it runs only after the map is gone.
        const CellMap map(pts, n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(buffers.threads)
        for (int32_t i = 0; i < n; ++i) {
            int32_t *nb = buffers.of(omp_get_thread_num());
            const int found = cell_neighbors(map, pts[i].code, kSmoothNeighbours, kRadiusLimit, nb);
            if (found < kSmoothMinNeighbours) {
                // Removal is only marked here, through the id, because compacting inside the loop
                // would move points under other threads.
                pts[i].id = -1;
                continue;
            }
            mls_result_t fit{};
            computeMLSSurface(&fit, snapshot.get(), i, found, nb, h, 2);
            mls_projection_t proj{};
            if (projectQueryPoint(&fit, MLS_PROJECT_SIMPLE, kSmoothMinNeighbours, &proj)) {
                dpoint_t &p = pts[i];
                const double before[3] = {p.nx, p.ny, p.nz};
                // A fitted normal may point to either side of the surface. The old normal, read
                // before it is overwritten, picks the side: a negative dot product flips the new
                // one.
                const double sign = vector_dot(proj.normal, before) < 0 ? -1.0 : 1.0;
                p.x = proj.point[0];
                p.y = proj.point[1];
                p.z = proj.point[2];
                p.nx = sign * proj.normal[0];
                p.ny = sign * proj.normal[1];
                p.nz = sign * proj.normal[2];
            } else {
                pts[i].id = -1;
            }
            // Runs whether or not the projection succeeded; `fit` starts zeroed, so a coefficient
            // pointer that was never set is freed as null.
            std::free(fit.coef);
        }
    }
    compact(*tile, [&](int32_t i) { return pts[i].id >= 0; });
}

void vexa_gen_dense_lod_tile(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return;
    if (!vexa_import_dpt(ctx, tile)) {
        std::fprintf(stderr, "LOD tile %d: failed to import dense points (skipping export)\n", tile);
        std::fflush(stderr);
        // Nothing is exported on this path, so the failed import does not replace the stored tile.
        vexa_free_dpt(ctx, tile);
        return;
    }
    vexa_dpoint_view_t *views = nullptr;
    int32_t nviews = 0;
    if (!vexa_import_dpt_views(ctx, tile, &views, &nviews)) {
        release_tile(ctx, tile, views);
        return;
    }
    tile_t &t = ctx->tile[tile];
    // Tested on the imported count, before any filtering: a tile of 257 points that shrinks later
    // is still stored with what remains.
    if (t.ndpt < kMinTilePoints) {
        write_empty(ctx, tile);
        release_tile(ctx, tile, views);
        return;
    }

    tile_remove_outliers(t);
    tile_smooth(ctx, &t);
    std::vector<int32_t> old_ids, new_ids;
    try {
        // The filter and the smoothing keep the ids of surviving points, so the old ids collected
        // here still match those in the view records.
        tile_assign_lod(ctx, t, &old_ids, &new_ids);
    } catch (const std::bad_alloc &) {
        // Without the octree the points keep their levels; no record can be
        // translated.
        old_ids.clear();
        new_ids.clear();
    }
    std::vector<vexa_dpoint_view_t> kept;
    try {
        kept = remap_views(views, nviews, old_ids, new_ids);
    } catch (const std::bad_alloc &) {
        kept.clear();
    }

    // The order matters: old records are cleared only once the renumbered points are stored, and
    // cleared even when none are kept, since their ids would refer to other points.
    if (vexa_export_dpt(ctx, tile) && vexa_clear_export_dpt_views(ctx, tile) && !kept.empty())
        vexa_append_export_dpt_views(ctx, tile, kept.data(), static_cast<int32_t>(kept.size()));
    release_tile(ctx, tile, views);
}

void vexa_gen_dense_lod(vexa_t *ctx)
{
    if (!ctx || ctx->ntile < 1 || !ctx->tile) {
        std::fprintf(stderr, "LOD skipped: no tiles loaded (ntile=%d)\n", ctx ? ctx->ntile : 0);
        std::fflush(stderr);
        return;
    }
    vexa_begin_prog(ctx, ctx->ntile, "Generating dense point LOD...");
    // Edition 2 keeps each tile in its own file, so the shared file is opened and closed around
    // the loop only for the others.
    const bool one_file = ctx->edition != 2;
    if (one_file && !vexa_begin_export_dpt(ctx)) {
        std::fprintf(stderr, "LOD failed: could not open dense.qvb for read/write\n");
        std::fflush(stderr);
        {
            // The inner block releases the lock before vexa_end_prog is called.
            MutexLock lock(ctx->prog.lock);
            ctx->prog.cancel = 1;
        }
        vexa_end_prog(ctx);
        return;
    }
    for (int32_t i = 0; i < ctx->ntile; ++i) {
        // Tiles run one after another, with the threads working inside each. A tile that fails
        // returns early and the loop goes on, so progress still advances once per tile.
        vexa_gen_dense_lod_tile(ctx, i);
        vexa_step_prog(ctx, nullptr);
    }
    if (one_file) vexa_end_export_dpt(ctx);
    vexa_end_prog(ctx);
    std::fprintf(stderr, "LOD finished for %d tile(s)\n", ctx->ntile);
    std::fflush(stderr);
}

}  // extern "C"
