// Gridding of dense points into DSM tiles: the points of the engine's spatial
// tiles around one product tile are gathered in the product plane,
// classified (voxel clustering for a DSM, the cloth filter for a DEM),
// gridded by inverse distance, lowest, highest or mean height, and cut to
// the ground that the oriented photos show.

#include "gridding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/util/mutex_lock.h"
#include "elevation/coverage/photo_coverage.h"
#include "large_buffer.h"
#include "vexa/densestore.h"

namespace varelto::dem {
namespace {

constexpr int kTileCells = DEM_TILE_SIZE * DEM_TILE_SIZE;

template <class T>
bool grow(T *&array, int count)
{
    void *p = std::realloc(array, static_cast<size_t>(count) * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    return true;
}

// Sets every cell of a grid of `rows` x `width` to `value`, row by row over
// the workers (which also first touch a fresh buffer there).
void fill_rows(float *cells, int rows, int width, float value)
{
#pragma omp parallel for schedule(static)
    for (int j = 0; j < rows; ++j) {
        float *row = cells + static_cast<size_t>(j) * static_cast<size_t>(width);
        std::fill(row, row + width, value);
    }
}

void project_point(const double m[12], double X, double Y, double Z, double out[3])
{
    const double dx = X - m[9], dy = Y - m[10], dz = Z - m[11];
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * dx + m[3 * r + 1] * dy + m[3 * r + 2] * dz;
}

}  // namespace

void grid_points(const double *x, const double *y, const double *z, const int *labels, int count, int method,
                 const GridParams &p, const dsm_tile_t &tile, float *heights)
{
    const int nx = tile.nx, ny = tile.ny;
    const float nodata = static_cast<float>(p.nodata);
    fill_rows(heights, ny, nx, nodata);
    if (count <= 0) return;
    if (method == 1) {
        IdwGrid grid;
        grid.build(x, y, z, labels, count, p.bucket);
        if (grid.empty()) return;
        double bx0, bx1, by0, by1;
        grid.bounds(bx0, bx1, by0, by1);
        // Rows over the workers; each cell is computed alone, so the heights
        // are the same for any number of threads. Rows are handed out in
        // order, the stop asked before each one as one step with taking it:
        // a stop leaves every row before it gridded and none after.
        int next_row = 0;
        bool stopped = false;
        std::mutex dispenser;
#pragma omp parallel
        for (;;) {
            int j;
            {
                std::lock_guard<std::mutex> lock(dispenser);
                if (stopped || next_row >= ny) break;
                if (p.stop && p.stop()) {
                    stopped = true;
                    break;
                }
                j = next_row++;
            }
            const double cy = tile.y0 + (j + 0.5) * tile.cell;
            if (cy < by0 - p.radius || cy > by1 + p.radius) continue;
            float *row = heights + static_cast<size_t>(j) * nx;
            for (int i = 0; i < nx; ++i) {
                const double cx = tile.x0 + (i + 0.5) * tile.cell;
                if (cx < bx0 - p.radius || cx > bx1 + p.radius) continue;
                row[i] = static_cast<float>(grid.value(cx, cy, p.radius, p.max_points, p.min_points, p.power, p.nodata));
            }
        }
        return;
    }
    std::vector<int> counts;
    if (method == 4) {
        std::fill(heights, heights + static_cast<size_t>(nx) * ny, 0.0f);
        counts.assign(static_cast<size_t>(nx) * ny, 0);
    }
    std::vector<double> sums(method == 4 ? static_cast<size_t>(nx) * ny : 0, 0.0);
    for (int k = 0; k < count; ++k) {
        if (labels && labels[k] <= 0) continue;
        const double fi = std::floor((x[k] - tile.x0) / tile.cell), fj = std::floor((y[k] - tile.y0) / tile.cell);
        if (!(fi >= 0 && fi < nx && fj >= 0 && fj < ny)) continue;
        const size_t c = static_cast<size_t>(fi) + static_cast<size_t>(fj) * nx;
        const auto v = static_cast<float>(z[k]);
        if (method == 4) {
            sums[c] += z[k];
            ++counts[c];
        } else if (heights[c] <= nodata) {
            heights[c] = v;
        } else if (method == 2 ? v < heights[c] : v > heights[c]) {
            heights[c] = v;
        }
    }
    if (method == 4)
        for (size_t c = 0; c < counts.size(); ++c)
            heights[c] = counts[c] ? static_cast<float>(sums[c] / counts[c]) : nodata;
}

namespace {

// The area product tile t takes points from: its cells widened by the
// search radius (at least a tenth of the tile).
struct Window {
    double x0, x1, y0, y1;
};

Window tile_window(const grid_state_t *g, int t)
{
    const dsm_tile_t &tile = g->rec->tiles[t];
    const double a = std::max(g->radius, 0.1 * tile.nx * tile.cell);
    return {tile.x0 - a, tile.x0 + tile.nx * tile.cell + a, tile.y0 - a, tile.y0 + tile.ny * tile.cell + a};
}

// True when the engine's spatial tile e may hold points of the window.
bool reaches(const grid_state_t *g, int e, const Window &w)
{
    const double *r = g->tile_rects + 4 * e;
    return !(r[1] < w.x0 || r[0] > w.x1 || r[3] < w.y0 || r[2] > w.y1);
}

// Reads the points of spatial tile e, unless held already, into the
// product plane (every point a run holds is transformed by it).
void load_points(grid_state_t *g, int e)
{
    tile_t &et = g->ctx->tile[e];
    if (et.dpt) return;
    vexa_import_dpt(g->ctx, e);
    dpoint_t *const points = et.dpt;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < et.ndpt; ++k) {
        dpoint_t &p = points[k];
        double q[3];
        project_point(g->projection, p.x, p.y, p.z, q);
        p.x = q[0];
        p.y = q[1];
        p.z = q[2];
    }
}

}  // namespace

void load_tile_points(grid_state_t *g, int t)
{
    const Window w = tile_window(g, t);
    for (int e = 0; e < g->ctx->ntile; ++e)
        if (reaches(g, e, w)) load_points(g, e);
}

TileGrid grid_tile(grid_state_t *g, int t, float *heights)
{
    vexa_t *ctx = g->ctx;
    const dsm_tile_t &tile = g->rec->tiles[t];
    const int nx = tile.nx, ny = tile.ny;

    const Window w = tile_window(g, t);
    const double wx0 = w.x0, wx1 = w.x1, wy0 = w.y0, wy1 = w.y1;

    int used = 0;
    for (int e = 0; e < ctx->ntile; ++e) {
        if (!reaches(g, e, w)) continue;
        g->used_tiles[used++] = e;
        ++g->tile_use[e];
        load_points(g, e);
    }
    for (int e = 0; e < ctx->ntile; ++e)
        if (g->tile_use[e] == 0 && ctx->tile[e].dpt) vexa_free_dpt(ctx, e);

    // The user's Cancel ends the tile early; a classifier that cannot run
    // raises the same flag to end the stage after this tile.
    bool classifierFailed = false;
    const std::function<bool()> cancelledByUser = [ctx, &classifierFailed] {
        return !classifierFailed && vexa_prog_cancelled(ctx) != 0;
    };
    int64_t count = 0;
    for (int u = 0; u < used; ++u) {
        const tile_t &et = ctx->tile[g->used_tiles[u]];
        for (int k = 0; k < et.ndpt; ++k) {
            const dpoint_t &p = et.dpt[k];
            count += p.x >= wx0 && p.x <= wx1 && p.y >= wy0 && p.y <= wy1;
        }
    }
    count = std::min<int64_t>(count, INT32_MAX);
    bool ok = true;
    bool gridded = false;  // every cell set by the gridding
    if (count > g->capacity) {
        ok = grow(g->x, static_cast<int>(count)) && grow(g->y, static_cast<int>(count)) &&
             grow(g->z, static_cast<int>(count)) && grow(g->labels, static_cast<int>(count));
        if (ok) g->capacity = static_cast<int>(count);
    }
    g->count = 0;
    if (ok) {
        for (int u = 0; u < used && g->count < count; ++u) {
            const tile_t &et = ctx->tile[g->used_tiles[u]];
            for (int k = 0; k < et.ndpt && g->count < count; ++k) {
                const dpoint_t &p = et.dpt[k];
                if (!(p.x >= wx0 && p.x <= wx1 && p.y >= wy0 && p.y <= wy1)) continue;
                g->x[g->count] = p.x;
                g->y[g->count] = p.y;
                g->z[g->count] = p.z;
                g->labels[g->count] = 1;
                ++g->count;
            }
        }
        if (g->count > 0) {
            if (g->use_ground_filter) {
                // A classifier that cannot run fails the stage.
                if (!csf_filter_dsm(g->count, g->x, g->y, g->z, g->labels, static_cast<float>(4 * g->base_cell),
                                    false)) {
                    varelto::MutexLock lock(ctx->prog.lock);
                    ctx->prog.cancel = 1;
                    classifierFailed = true;
                }
            } else
                voxel_cluster_point_cloud(g->count, g->x, g->y, g->z, g->labels, static_cast<float>(4 * g->base_cell),
                                          static_cast<float>(16 * g->base_cell));
            const GridParams params{g->bucket, g->radius, g->max_points, g->min_points, g->power, g->nodata,
                                    cancelledByUser};
            if (!cancelledByUser()) {
                grid_points(g->x, g->y, g->z, g->labels, g->count, g->method, params, tile, heights);
                gridded = true;
                // The search radius fills gaps between the points, and beyond the
                // photographed ground it would carry edge heights far out: the
                // product ends where the photos end.
                PhotoCoverage(ctx, g->projection).cut(tile, heights, static_cast<float>(g->nodata));
            }
        }
    }
    for (int u = 0; u < used; ++u) --g->tile_use[g->used_tiles[u]];
    // The gridding sets every cell itself; a tile it did not reach is
    // without data.
    if (!gridded) fill_rows(heights, ny, nx, static_cast<float>(g->nodata));
    if (cancelledByUser()) return TileGrid::Cancelled;
    return ok ? TileGrid::Gridded : TileGrid::Failed;
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

int gdal_grid_init(grid_state_t *g, prd_job_t *job, int kind)
{
    if (!g || !job || !job->ctx) return 0;
    vexa_t *ctx = job->ctx;
    g->ctx = ctx;
    g->rec = kind == 9 ? job->dsm : job->dem;
    if (!g->rec || job->grid_method < 1 || job->grid_method > 4) return 0;
    g->method = job->grid_method;
    g->use_ground_filter = kind != 9;
    g->power = 2.0;
    g->base_cell = std::ldexp(vexa_get_ground_resolution(ctx), ctx->featcfg.level);
    g->bucket = std::max(g->rec->cell, 16 * g->base_cell);
    g->radius = std::max(job->search_radius, 64 * g->base_cell);
    g->max_points = 16;
    g->min_points = 4;
    g->nodata = -32768.0;
    g->fill_radius = job->fill_radius > 0 ? job->fill_radius : 16 * g->rec->cell;
    g->first_failed = -1;
    const double proj[9] = {job->proj1, job->proj2, job->proj3, job->proj4, job->proj5,
                            job->proj6, job->proj7, job->proj8, job->proj9};
    proj_param_to_matrix(proj, g->projection);

    const int nt = std::max(0, ctx->ntile);
    // Every loaded point is transformed by this run: start from none loaded.
    for (int t = 0; t < nt; ++t)
        if (ctx->tile[t].dpt) vexa_free_dpt(ctx, t);
    g->tile_rects = static_cast<double *>(std::calloc(static_cast<size_t>(nt) * 4 + 4, sizeof(double)));
    g->used_tiles = static_cast<int *>(std::calloc(static_cast<size_t>(nt) + 1, sizeof(int)));
    g->tile_use = static_cast<int *>(std::calloc(static_cast<size_t>(nt) + 1, sizeof(int)));
    g->heights = varelto::large_buffer<float>(kTileCells);
    if (!g->tile_rects || !g->used_tiles || !g->tile_use || !g->heights) {
        gdal_grid_free(g);
        return 0;
    }
    for (int t = 0; t < nt; ++t) {
        const tile_t &e = ctx->tile[t];
        const double edge = e.maxx - e.minx;
        double *r = g->tile_rects + 4 * t;
        for (int c = 0; c < 8; ++c) {
            double p[3];
            project_point(g->projection, e.minx + (c & 1) * edge, e.miny + ((c >> 1) & 1) * edge,
                          e.minz + ((c >> 2) & 1) * edge, p);
            if (c == 0 || p[0] < r[0]) r[0] = p[0];
            if (c == 0 || p[0] > r[1]) r[1] = p[0];
            if (c == 0 || p[1] < r[2]) r[2] = p[1];
            if (c == 0 || p[1] > r[3]) r[3] = p[1];
        }
    }
    return 1;
}

int gdal_grid_generate(grid_state_t *g, int t)
{
    if (!g || !g->ctx || !g->rec || !g->heights || t < 0 || t >= g->rec->nx * g->rec->ny) return 0;
    const TileGrid made = grid_tile(g, t, g->heights);
    // A cancelled tile is not stored (its cells are only partly gridded), and
    // it is no failure either.
    if (made == TileGrid::Cancelled) return 0;
    dsm_tile_t &tile = g->rec->tiles[t];
    tile.data = g->heights;
    const int stored = made == TileGrid::Gridded && vexa_export_dsm(g->ctx, g->rec, t, &g->pack_size, &g->pack);
    tile.data = nullptr;
    if (!stored) {
        if (g->failed_tiles++ == 0) g->first_failed = t;
    }
    return stored;
}

void gdal_grid_free(grid_state_t *g)
{
    if (!g) return;
    if (g->ctx)
        for (int e = 0; e < g->ctx->ntile; ++e)
            if (g->ctx->tile[e].dpt) vexa_free_dpt(g->ctx, e);
    std::free(g->tile_rects);
    std::free(g->used_tiles);
    std::free(g->tile_use);
    std::free(g->heights);
    std::free(g->x);
    std::free(g->y);
    std::free(g->z);
    std::free(g->labels);
    safe_free(g->pack);
    g->tile_rects = nullptr;
    g->used_tiles = g->tile_use = nullptr;
    g->heights = nullptr;
    g->x = g->y = g->z = nullptr;
    g->labels = nullptr;
    g->pack = nullptr;
    g->pack_size = g->capacity = g->count = 0;
}

}  // extern "C"
