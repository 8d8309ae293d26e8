// The DEM as the DSM filtered: a coarse grid of median heights, a progressive
// morphological filter that flags object cells, quadratic surfaces fitted to
// the ground around every object region, and every DSM cell kept or replaced
// by that surface.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "dem.h"
#include "elevation/dem_filter/filter_schedule.h"
#include "elevation/product_file/product_file.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

// The filter parameters of the process (one set, as the product dialogs
// keep them between jobs).
struct FilterParams {
    double cell = 1.0;
    double slope = 0.7;
    int max_distance = 2;
    int max_window = 65;
};
FilterParams g_params;

constexpr double kFirstThreshold = 0.15;
constexpr float kNoData = DEM_NO_DATA;

bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

// Number of openings, the base 2 logarithm of the window's half width rounded down: 65 gives half
// = 32 and 5 levels, whose own half widths are 1, 2, 4, 8 and 16. The smallest window with a level
// is 5, and vexa_set_filter_param refuses anything below.
int level_count(int max_window)
{
    const int half = (max_window - 1) / 2;
    if (half < 1) return 0;
    return static_cast<int>(std::floor(std::log(static_cast<double>(half)) / std::log(2.0)));
}

// One pass of a sliding minimum (or maximum) of half width h along rows
// (stride 1) or columns, ignoring no-data; no-data where the window holds
// no value.
void slide(const float *in, float *out, int rows, int cols, int h, bool rows_pass, bool take_max)
{
    const int lines = rows_pass ? rows : cols, len = rows_pass ? cols : rows;
    // Indices of the window's candidates in rising order, the best value in front. A new value
    // drops those behind that it equals or beats, since they leave the window sooner and can no
    // longer win. Minimum with h = 1 over 5, 3, 4: the 3 pushes out the 5 and stays in front for
    // all three outputs.
    std::deque<int> q;
    for (int l = 0; l < lines; ++l) {
        const auto at = [&](int k) {
            return rows_pass ? static_cast<size_t>(l) * cols + k : static_cast<size_t>(k) * cols + l;
        };
        const auto better = [&](float a, float b) { return take_max ? a >= b : a <= b; };
        q.clear();
        int added = 0;
        for (int k = 0; k < len; ++k) {
            while (added < len && added <= k + h) {
                const float v = in[at(added)];
                if (v > kNoData) {
                    while (!q.empty() && better(v, in[at(q.back())])) q.pop_back();
                    q.push_back(added);
                }
                ++added;
            }
            while (!q.empty() && q.front() < k - h) q.pop_front();
            out[at(k)] = q.empty() ? kNoData : in[at(q.front())];
        }
    }
}

// Replaces the tile's heights where the filter found objects.
void filter_tile(const dem_filter_t *f, const dsm_tile_t &tile, float *heights)
{
    const dsm_t *dsm = f->dsm;
    const double cs = g_params.cell;
    const double last = f->levels > 0 ? f->thresholds[f->levels - 1] : 0.0;
    for (int j = 0; j < tile.ny; ++j) {
        const double fr = std::floor((j * tile.cell + tile.y0 - dsm->y0) / cs);
        // Checked while still a double: a negative value must not reach the cast to size_t.
        if (fr < 0 || fr >= f->rows) continue;
        const size_t row = static_cast<size_t>(fr) * f->cols;
        for (int i = 0; i < tile.nx; ++i) {
            const double fc = std::floor((i * tile.cell + tile.x0 - dsm->x0) / cs);
            if (fc < 0 || fc >= f->cols) continue;
            const size_t p = row + static_cast<size_t>(fc);
            float &h = heights[static_cast<size_t>(i) + static_cast<size_t>(j) * tile.nx];
            // Cells of an object region take the surface whatever their height, even where the DSM
            // has no data. Elsewhere only a spike goes: with the opening at 100 and a last
            // threshold of 2, a height of 102.5 becomes 100, as the surface outside the regions is
            // the opening itself.
            if (f->flags[p] == 2 || (f->opened[p] > kNoData && h > f->opened[p] + last)) h = f->surface[p];
        }
    }
}

}  // namespace

// Square erosion (take_max false) or dilation of half size h; cells whose
// square holds no value keep what `result` held.
void morph_square(const std::vector<float> &in, std::vector<float> &result, std::vector<float> &tmp,
           std::vector<float> &tmp2, int rows, int cols, int h, bool take_max)
{
    // The extreme of a square is the extreme of its row extremes, so a row pass and a column pass
    // are enough. `tmp` and `tmp2` must be separate buffers of grid size, because slide still
    // reads input cells behind the one it writes.
    slide(in.data(), tmp.data(), rows, cols, h, true, take_max);
    slide(tmp.data(), tmp2.data(), rows, cols, h, false, take_max);
    for (size_t i = 0; i < result.size(); ++i)
        if (tmp2[i] > kNoData) result[i] = tmp2[i];
}

// Half widths and thresholds of the levels, from the parameters as they stand now. A threshold is
// the rise that the slope allows over the growth of the window, plus the first threshold, capped
// at max_distance. With cell 1, slope 0.7 and a cap of 2, windows of 3, 5 and 9 cells give 0.15, 2
// * 0.7 + 0.15 = 1.55, and 2.95 cut to 2.
FilterSchedule filter_schedule()
{
    FilterSchedule s;
    s.cell = g_params.cell;
    const int levels = level_count(g_params.max_window);
    int prev_w = 0;
    for (int k = 0; k < levels; ++k) {
        const int w = 2 * (1 << k) + 1;
        const double t = k == 0 ? kFirstThreshold : (w - prev_w) * g_params.slope * s.cell + kFirstThreshold;
        s.half.push_back(1 << k);
        s.thresholds.push_back(std::min(static_cast<double>(g_params.max_distance), t));
        prev_w = w;
    }
    return s;
}

}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_get_filter_param(double *cell, double *slope, double *max_distance, int *max_window)
{
    if (cell) *cell = g_params.cell;
    if (slope) *slope = g_params.slope;
    if (max_distance) *max_distance = g_params.max_distance;
    if (max_window) *max_window = g_params.max_window;
    return g_params.max_window;
}

int vexa_set_filter_param(double cell, double slope, double max_distance, int max_window)
{
    // All or nothing: a refused set leaves the old one in force. The negated comparisons make NaN
    // fail too, and the bound on max_distance keeps its cast to int in range; the cast drops the
    // fraction, so 2.9 is kept as 2.
    if (!(cell > 0) || !(slope > 0) || !(max_distance > 0) || max_window < 5 || !std::isfinite(cell) ||
        !std::isfinite(slope) || !(max_distance < 1e9))
        return 0;
    g_params = FilterParams{cell, slope, static_cast<int>(max_distance), max_window};
    return 1;
}

// Least squares fit of a quadratic in dx and dy, the offsets from (x_mean, y_mean); whoever
// evaluates the result must subtract the same means. `coef` holds the factors of 1, dx, dy, dx *
// dy, dx * dx and dy * dy. The normal equations are built with the right side as a seventh column
// and solved in place. Returns 0, with `coef` untouched, when the points do not determine all six
// terms.
int CurveFitting(const double *x, const double *y, const double *z, int n, double x_mean, double y_mean,
                 double coef[6])
{
    if (!x || !y || !z || !coef || n <= 0) return 0;
    double a[6][7] = {};
    for (int k = 0; k < n; ++k) {
        const double dx = x[k] - x_mean, dy = y[k] - y_mean;
        const double row[6] = {1, dx, dy, dx * dy, dx * dx, dy * dy};
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) a[r][c] += row[r] * row[c];
            a[r][6] += row[r] * z[k];
        }
    }
    // Gaussian elimination with complete pivoting.
    int order[6] = {0, 1, 2, 3, 4, 5};
    for (int k = 0; k < 6; ++k) {
        int pr = k, pc = k;
        double best = 0;
        for (int r = k; r < 6; ++r)
            for (int c = k; c < 6; ++c)
                if (std::fabs(a[r][c]) > best) {
                    best = std::fabs(a[r][c]);
                    pr = r;
                    pc = c;
                }
        // No usable pivot left: the remaining equations depend on those already used, as when
        // every point has the same y.
        if (best < 2.220446049250313e-16) return 0;
        if (pr != k)
            for (int c = 0; c < 7; ++c) std::swap(a[k][c], a[pr][c]);
        // Swapping columns swaps unknowns; `order` records which coefficient each column now
        // stands for, and the last loop puts them back in place.
        if (pc != k) {
            for (int r = 0; r < 6; ++r) std::swap(a[r][k], a[r][pc]);
            std::swap(order[k], order[pc]);
        }
        for (int r = k + 1; r < 6; ++r) {
            const double m = a[r][k] / a[k][k];
            for (int c = k; c < 7; ++c) a[r][c] -= m * a[k][c];
        }
    }
    double sol[6];
    for (int k = 5; k >= 0; --k) {
        double s = a[k][6];
        for (int c = k + 1; c < 6; ++c) s -= a[k][c] * sol[c];
        sol[k] = s / a[k][k];
    }
    for (int k = 0; k < 6; ++k) coef[order[k]] = sol[k];
    return 1;
}

// Prepares what gdal_filter_step needs: rebuilds the DEM record on the DSM's tile layout, then
// computes the median grid, the openings and the fitted surfaces. `f` keeps pointers to the job's
// context and records, which must outlive it, and is overwritten without freeing, so buffers from
// an earlier run have to be released first. A cancel cuts the loops short but still returns 1; the
// caller has to check for it.
int gdal_filter_init(dem_filter_t *f, prd_job_t *job)
{
    if (!f || !job || !job->ctx || !job->dsm || !job->dem) return 0;
    vexa_t *ctx = job->ctx;
    dsm_t *dsm = job->dsm, *dem = job->dem;
    const int ntiles = dsm->nx * dsm->ny;
    if (ntiles <= 0 || !dsm->tiles || !(dsm->cell > 0)) return 0;
    *f = dem_filter_t{};
    f->ctx = ctx;
    f->dsm = dsm;
    f->dem = dem;

    vexa_free_dsm(dem);
    dem->type = 10;
    dem->nx = dsm->nx;
    dem->ny = dsm->ny;
    dem->cell = dsm->cell;
    dem->x0 = dsm->x0;
    dem->y0 = dsm->y0;
    dem->minh = dsm->minh;
    dem->maxh = dsm->maxh;
    dem->proj1 = dsm->proj1;
    dem->proj2 = dsm->proj2;
    dem->proj3 = dsm->proj3;
    dem->proj4 = dsm->proj4;
    dem->proj5 = dsm->proj5;
    dem->proj6 = dsm->proj6;
    dem->proj7 = dsm->proj7;
    dem->proj8 = dsm->proj8;
    dem->proj9 = dsm->proj9;
    dem->tiles = static_cast<dsm_tile_t *>(safe_calloc(static_cast<uint64_t>(ntiles), sizeof(dsm_tile_t)));
    if (!dem->tiles) return 0;
    for (int r = 0; r < dsm->ny; ++r)
        for (int c = 0; c < dsm->nx; ++c) {
            const int t = c + r * dsm->nx;
            dsm_tile_t &d = dem->tiles[t];
            const dsm_tile_t &s = dsm->tiles[t];
            d.nx = s.nx;
            d.ny = s.ny;
            d.minh = s.minh;
            d.maxh = s.maxh;
            d.cell = dsm->cell;
            d.x0 = dsm->x0 + c * double{DEM_TILE_SIZE} * dsm->cell;
            d.y0 = dsm->y0 + r * double{DEM_TILE_SIZE} * dsm->cell;
        }
    if (!vexa_export_dem_info(ctx, dem)) return 0;

    const double cs = g_params.cell;
    f->levels = level_count(g_params.max_window);
    // One more row and column than whole cells fit, so that a remainder at the far edge still
    // falls inside the grid: an extent of 100.5 at cell 1 gives 101.
    const double rows = std::floor(dsm->ny * double{DEM_TILE_SIZE} * dsm->cell / cs) + 1;
    const double cols = std::floor(dsm->nx * double{DEM_TILE_SIZE} * dsm->cell / cs) + 1;
    // The region lists below store cell indices as int, so the count must fit one.
    if (!(rows * cols < double{INT32_MAX})) return 0;
    f->rows = static_cast<int>(rows);
    f->cols = static_cast<int>(cols);
    const size_t cells = static_cast<size_t>(f->rows) * f->cols;
    f->thresholds = static_cast<double *>(std::calloc(static_cast<size_t>(f->levels) + 1, sizeof(double)));
    f->opened = static_cast<float *>(std::malloc(cells * sizeof(float)));
    f->surface = static_cast<float *>(std::malloc(cells * sizeof(float)));
    f->flags = static_cast<uint8_t *>(std::malloc(cells));
    f->tile_heights = static_cast<float *>(std::malloc(sizeof(float) * DEM_TILE_SIZE * DEM_TILE_SIZE));
    if (!f->thresholds || !f->opened || !f->surface || !f->flags || !f->tile_heights) {
        gdal_filter_free(f);
        return 0;
    }
    const FilterSchedule schedule = filter_schedule();
    for (int k = 0; k < f->levels; ++k) f->thresholds[k] = schedule.thresholds[static_cast<size_t>(k)];
    std::vector<float> z0(cells, kNoData);
    vexa_begin_prog(ctx, ntiles + f->levels, "Filtering DEM...");

    // Median grid: for each filter cell, the upper median of the B x B DSM
    // cells from its corner on, the cells that the filter cell later
    // governs (a block centred on the corner would shift the object flags
    // by half a filter cell against the DSM cells they decide).
    const int B = static_cast<int>(std::ceil(cs / dsm->cell));
    std::vector<float> block;
    vexa_begin_import_dsm(ctx);
    for (int t = 0; t < ntiles && !cancelled(ctx); ++t) {
        const dsm_tile_t &tile = dsm->tiles[t];
        if (tile.nx <= 0 || tile.ny <= 0 || tile.nx > DEM_TILE_SIZE || tile.ny > DEM_TILE_SIZE) {
            vexa_step_prog(ctx, nullptr);
            continue;
        }
        // The buffer is reused: a cell that the import leaves unwritten must not show the previous
        // tile's height.
        std::fill(f->tile_heights, f->tile_heights + size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE, kNoData);
        dsm_import_index_data(ctx, dsm, t, f->tile_heights);
        const int r0 = std::max(0, static_cast<int>(std::floor((tile.y0 - dsm->y0) / cs)));
        const int r1 = std::min(f->rows - 1, static_cast<int>(std::ceil((tile.ny * dsm->cell + tile.y0 - dsm->y0) / cs)));
        const int c0 = std::max(0, static_cast<int>(std::floor((tile.x0 - dsm->x0) / cs)));
        const int c1 = std::min(f->cols - 1, static_cast<int>(std::ceil((tile.nx * dsm->cell + tile.x0 - dsm->x0) / cs)));
        for (int r = r0; r < r1; ++r) {
            // The DSM row of the filter cell's corner, in this tile.
            const int jc = static_cast<int>(std::floor((r * cs + dsm->y0 - tile.y0) / dsm->cell + 1e-9));
            for (int c = c0; c < c1; ++c) {
                // The small addend rescues quotients that fall just under a whole number: 0.3 /
                // 0.1 computes to 2.9999999999999996 and would round down to 2.
                const int ic = static_cast<int>(std::floor((c * cs + dsm->x0 - tile.x0) / dsm->cell + 1e-9));
                block.clear();
                for (int j = std::max(0, jc); j < std::min(tile.ny, jc + B); ++j)
                    for (int i = std::max(0, ic); i < std::min(tile.nx, ic + B); ++i) {
                        const float v = f->tile_heights[static_cast<size_t>(i) + static_cast<size_t>(j) * tile.nx];
                        if (v > kNoData) block.push_back(v);
                    }
                if (block.empty()) continue;
                // A partial sort is enough for one rank. A filter cell of 1 over DSM cells of 0.25
                // has up to 4 x 4 = 16 values and takes index 8, the ninth smallest.
                std::nth_element(block.begin(), block.begin() + static_cast<long>(block.size() / 2), block.end());
                z0[static_cast<size_t>(r) * f->cols + c] = block[block.size() / 2];
            }
        }
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_import_dsm(ctx);

    // Flag values: 255 no median, 0 ground, 1 object not yet collected, 2 object in a region. A
    // cell flagged 255 stays so to the end: it neither joins a region nor serves as ground for a
    // fit.
    for (size_t i = 0; i < cells; ++i) f->flags[i] = z0[i] > kNoData ? 1 : 255;

    // Progressive openings.
    std::vector<float> z = z0, eroded(cells, kNoData), dilated(cells, kNoData), tmp(cells), tmp2(cells);
    // Each level opens the previous level's surface with twice the half width, while the drop is
    // measured from the original medians. The flags are set anew every time, so those that remain
    // come from the last level run: with the default parameters, cells 2 or more above the final
    // opening are objects.
    for (int k = 0; k < f->levels && !cancelled(ctx); ++k) {
        const int h = 1 << k;
        morph_square(z, eroded, tmp, tmp2, f->rows, f->cols, h, false);
        morph_square(eroded, dilated, tmp, tmp2, f->rows, f->cols, h, true);
        for (size_t i = 0; i < cells; ++i)
            if (z0[i] > kNoData) f->flags[i] = z0[i] - dilated[i] >= f->thresholds[k] ? 1 : 0;
        z = dilated;
        vexa_step_prog(ctx, nullptr);
    }
    std::copy(z.begin(), z.end(), f->opened);
    // The surface starts as the opening, which stays in place wherever no fit replaces it.
    std::copy(z.begin(), z.end(), f->surface);

    // Object regions replaced by the quadratic surface of the ground around,
    // fitted to the ground cells' own heights (the median grid). The opened
    // surface is no height of the ground there: wherever the larger windows
    // cut into a crest it lies up to the last threshold below it, and a fit
    // to it would sink every region on a hill by as much.
    std::vector<int> region;
    std::vector<double> bx, by, bz;
    for (size_t start = 0; start < cells; ++start) {
        if (f->flags[start] != 1) continue;
        region.clear();
        bx.clear();
        by.clear();
        bz.clear();
        region.push_back(static_cast<int>(start));
        // Marked when queued, not when visited, so that a cell reached from two neighbours is
        // listed once.
        f->flags[start] = 2;
        for (size_t q = 0; q < region.size(); ++q) {
            const int cell = region[q];
            const int r = cell / f->cols, c = cell % f->cols;
            const int nr[4] = {r - 1, r, r, r + 1}, nc[4] = {c, c - 1, c + 1, c};
            for (int k = 0; k < 4; ++k) {
                if (nr[k] < 0 || nc[k] < 0 || nr[k] >= f->rows || nc[k] >= f->cols) continue;
                const int n = nr[k] * f->cols + nc[k];
                if (f->flags[n] == 1) {
                    f->flags[n] = 2;
                    region.push_back(n);
                } else if (f->flags[n] == 0) {
                    // A ground cell is entered once for each region cell it touches, so one in a
                    // notch weighs more in the fit. A 2 x 2 region inside open ground gathers 8
                    // entries, a 4 x 4 region 16.
                    bx.push_back(nc[k]);
                    by.push_back(nr[k]);
                    bz.push_back(z0[static_cast<size_t>(n)]);
                }
            }
        }
        std::printf("nb=%d\n", static_cast<int>(region.size()));
        std::printf("ne=%d\n", static_cast<int>(bx.size()));
        // With fewer entries the region keeps flag 2, and filter_tile gives it the opened heights.
        // A failed fit ends the same way, for example when all the ground found lies along one
        // row.
        if (bx.size() < 16) continue;
        double mx = 0, my = 0;
        for (size_t i = 0; i < bx.size(); ++i) {
            mx += bx[i];
            my += by[i];
        }
        mx /= static_cast<double>(bx.size());
        my /= static_cast<double>(by.size());
        double coef[6];
        if (!CurveFitting(bx.data(), by.data(), bz.data(), static_cast<int>(bx.size()), mx, my, coef)) continue;
        for (int cell : region) {
            const double dx = cell % f->cols - mx, dy = cell / f->cols - my;
            f->surface[cell] = static_cast<float>(coef[0] + coef[1] * dx + coef[2] * dy + coef[3] * dx * dy +
                                                  coef[4] * dx * dx + coef[5] * dy * dy);
        }
    }
    std::fflush(stdout);
    vexa_end_prog(ctx);
    if (ctx->edition == 2) vexa_export_dem_filter(ctx, f);
    return 1;
}

// Filters one tile and stores it, returning the export's result. `f` must come from a successful
// gdal_filter_init, and since all tiles share its one height buffer, steps on the same `f` cannot
// run side by side.
int gdal_filter_step(dem_filter_t *f, int tile)
{
    if (!f || !f->dsm || !f->dem || !f->tile_heights || tile < 0 || tile >= f->dsm->nx * f->dsm->ny) return 0;
    const dsm_tile_t &src = f->dsm->tiles[tile];
    if (src.nx <= 0 || src.ny <= 0 || src.nx > DEM_TILE_SIZE || src.ny > DEM_TILE_SIZE) return 0;
    std::fill(f->tile_heights, f->tile_heights + static_cast<size_t>(src.nx) * src.ny, kNoData);
    dsm_import_index_data(f->ctx, f->dsm, tile, f->tile_heights);
    filter_tile(f, src, f->tile_heights);
    dsm_tile_t &dst = f->dem->tiles[tile];
    dst.data = f->tile_heights;
    const int stored = vexa_export_dem(f->ctx, f->dem, tile);
    // The tile record only borrows the buffer, which belongs to `f`; left set, it would point to
    // freed memory after gdal_filter_free.
    dst.data = nullptr;
    return stored;
}

// Clears the pointers as well, because it can run twice on one state: gdal_filter_init calls it
// when an allocation fails, and vexa_filter_dem calls it again on getting 0 back. The DSM and DEM
// records belong to the job and are left alone.
void gdal_filter_free(dem_filter_t *f)
{
    if (!f) return;
    std::free(f->opened);
    std::free(f->surface);
    std::free(f->thresholds);
    std::free(f->tile_heights);
    std::free(f->flags);
    f->opened = f->surface = f->tile_heights = nullptr;
    f->thresholds = nullptr;
    f->flags = nullptr;
}

// Runs the whole stage: clears the old DEM data, prepares the state, then filters and stores tile
// after tile until done or cancelled. A tile that fails does not end the loop by itself; failures
// are counted and reported together afterwards. If the job has no context it is given this one and
// keeps it.
int vexa_filter_dem(vexa_t *ctx, prd_job_t *job)
{
    if (!ctx || !job || !job->dsm || !job->dem || job->dsm->nx * job->dsm->ny <= 0 || !job->dsm->tiles) return 0;
    vexa_clear_data(ctx, 10);
    job->dem->type = 10;
    if (!job->ctx) job->ctx = ctx;
    dem_filter_t f{};
    if (!gdal_filter_init(&f, job)) {
        gdal_filter_free(&f);
        return 0;
    }
    const int tiles = job->dem->nx * job->dem->ny;
    vexa_begin_prog(ctx, tiles, "Updating dem...");
    if (ctx->edition != 2) vexa_begin_export_dem(ctx);
    vexa_begin_import_dsm(ctx);
    int failed = 0, first = -1;
    for (int t = 0; t < tiles && !cancelled(ctx); ++t) {
        // The count rises with each failure, but only the first, met while it is still 0, sets the
        // index to report.
        if (!gdal_filter_step(&f, t) && failed++ == 0) first = t;
        vexa_step_prog(ctx, nullptr);
    }
    const bool unstored = report_unstored_tiles(ctx, failed, first, tiles);
    vexa_end_import_dsm(ctx);
    vexa_end_export_dem(ctx);
    vexa_end_prog(ctx);
    gdal_filter_free(&f);
    return unstored ? 0 : 1;
}

// Stores the level count, grid size, thresholds (8 bytes each) and opening (4 bytes a cell) as the
// one row of dsm_filter. The surface and flags are not stored, so an imported state alone is not
// enough for gdal_filter_step.
int vexa_export_dem_filter(vexa_t *ctx, const dem_filter_t *f)
{
    if (!ctx || !f) return 0;
    ProductConnection c;
    if (!open_item(ctx, VEXA_DAT_DEM, 0, true, c)) return 0;
    if (!upgrade_version(c.db)) return 0;
    // Dropping the table first keeps a repeated export from leaving two rows, of which the import
    // would read just one.
    sql_exec(c.db, "drop table if exists dsm_filter;");
    if (!sql_exec(c.db, "create table if not exists dsm_filter(iter,row,col,threshold,data);")) return 0;
    SqliteTransaction tx(c.db);
    SqliteStmt q(c.db, "insert into dsm_filter(iter,row,col,threshold,data) values(?,?,?,?,?);");
    const int64_t cells = int64_t{f->rows} * f->cols;
    const bool ok = tx.ok() && q.bind_int(1, f->levels) && q.bind_int(2, f->rows) && q.bind_int(3, f->cols) &&
                    q.bind_blob(4, f->thresholds, int64_t{f->levels} * 8) &&
                    q.bind_blob(5, f->opened, cells * 4) && q.run();
    return ok && tx.commit() ? 1 : 0;
}

// Returns 0 only for null arguments or a database that does not open. A missing row or one with
// blobs of the wrong size returns 1 with `f` unchanged, so callers must look at `f` to know
// whether a state was read. Its two buffer pointers must be null or from malloc on entry, since
// they are freed when replaced.
int vexa_import_dem_filter(vexa_t *ctx, dem_filter_t *f)
{
    if (!ctx || !f) return 0;
    ProductConnection c;
    if (!open_item(ctx, VEXA_DAT_DEM, 0, false, c)) return 0;
    SqliteStmt q(c.db, "select iter,row,col,threshold,data from dsm_filter;");
    if (!q.ok() || !q.next()) return 1;
    const int levels = q.column_int(0), rows = q.column_int(1), cols = q.column_int(2);
    const auto th = q.column_blob(3);
    const auto data = q.column_blob(4);
    if (levels < 0 || rows <= 0 || cols <= 0 || th.size() != static_cast<size_t>(levels) * 8 ||
        data.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols) * 4)
        return 1;
    auto *t = static_cast<double *>(std::malloc(th.size() + 8));
    auto *o = static_cast<float *>(std::malloc(data.size()));
    if (!t || !o) {
        std::free(t);
        std::free(o);
        return 1;
    }
    std::memcpy(t, th.data(), th.size());
    std::memcpy(o, data.data(), data.size());
    // The old buffers go only once both new ones are filled, so a failed allocation leaves `f`
    // whole.
    std::free(f->thresholds);
    std::free(f->opened);
    f->levels = levels;
    f->rows = rows;
    f->cols = cols;
    f->thresholds = t;
    f->opened = o;
    return 1;
}

}  // extern "C"
