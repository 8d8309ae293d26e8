// DSM generation: the layout over the projected tie points, then every tile
// gridded from the dense points or interpolated over the tie-point TIN, cut
// to the ground that the oriented photos show.

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>


#include "dem.h"
#include "elevation/coverage/photo_coverage.h"
#include "elevation/gridding/gridding.h"
#include "elevation/plane/ground_resolution.h"
#include "elevation/product_file/product_file.h"
#include "large_buffer.h"
#include "physical_memory.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

void job_projection(const prd_job_t *job, double out[12])
{
    const double proj[9] = {job->proj1, job->proj2, job->proj3, job->proj4, job->proj5,
                            job->proj6, job->proj7, job->proj8, job->proj9};
    proj_param_to_matrix(proj, out);
}

bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

// Cell and search radius defaults; false for a grid method outside 1..4.
bool job_defaults(vexa_t *ctx, prd_job_t *job)
{
    if (job->dsm_cell <= 0) {
        job->dsm_cell = std::ldexp(vexa_get_ground_resolution(ctx), ctx->featcfg.level);
        job->search_radius = 256 * job->dsm_cell;
    }
    if (job->search_radius <= 0) job->search_radius = 256 * job->dsm_cell;
    return job->dsm_source == 0 || (job->grid_method >= 1 && job->grid_method <= 4);
}

// Work of the dense-point road started ahead of it, on a thread of its
// own, while the old product is cleared and the new layout is written
// (keyed files opened and written, mostly key derivation): the dense-point
// store opened, another keyed file, and the points of the first product
// tile read from it into the product plane, as its gridding would read
// them. The run (gdal_grid_init on the laid-out product) is set up here,
// before the thread starts. The gridding takes it over with the store; a
// run that ends before is freed (with the points read) and the store closed
// again.
class DenseRoadAhead {
public:
    DenseRoadAhead(vexa_t *ctx, prd_job_t *job, bool wanted) : ctx_(ctx)
    {
        if (!wanted || !gdal_grid_init(&grid_, job, 9)) return;
        ready_ = true;
        // An open store is the run's as it stands (its end closes it).
        opening_ = !ctx->dat_db[VEXA_DAT_DENSE];
        reader_ = std::thread([this] {
            if (opening_) vexa_begin_import_dpt(ctx_);
            load_tile_points(&grid_, 0);
        });
    }
    DenseRoadAhead(const DenseRoadAhead &) = delete;
    DenseRoadAhead &operator=(const DenseRoadAhead &) = delete;
    ~DenseRoadAhead()
    {
        if (reader_.joinable()) reader_.join();
        if (ready_) gdal_grid_free(&grid_);
        if (opening_) vexa_end_import_dpt(ctx_);
    }
    // The run set up ahead, with the store open and the first tile's points
    // read, for the gridding to take over (it frees the run and closes the
    // store); null when none was set up.
    grid_state_t *take_run()
    {
        if (reader_.joinable()) reader_.join();
        if (!ready_) return nullptr;
        ready_ = opening_ = false;
        return &grid_;
    }

private:
    vexa_t *ctx_;
    grid_state_t grid_{};
    bool ready_ = false, opening_ = false;
    std::thread reader_;
};

// Most product tiles held in memory at once (64 MiB each), and most of the
// machine's memory they may take.
constexpr int kMaxHeldTiles = 16;
constexpr int kHeldMemoryShare = 4;

// True when every tile of the product can be held in memory through the
// gridding and the hole filling: tiles of the full size, few enough.
bool product_fits_in_memory(const dsm_t *rec)
{
    const int tiles = rec->nx * rec->ny;
    if (tiles <= 0 || tiles > kMaxHeldTiles) return false;
    for (int t = 0; t < tiles; ++t)
        if (rec->tiles[t].nx != DEM_TILE_SIZE || rec->tiles[t].ny != DEM_TILE_SIZE) return false;
    const double memory = double(physical_memory_bytes());
    const double tile_bytes = double{DEM_TILE_SIZE} * DEM_TILE_SIZE * sizeof(float);
    return memory > 0 && tiles * tile_bytes <= memory / kHeldMemoryShare;
}

// Stores tile t of the run from `cells`, counting the failures as
// gdal_grid_generate does (a tile whose points found no memory is one).
void store_tile(vexa_t *ctx, grid_state_t &grid, int t, float *cells, TileGrid made)
{
    if (made == TileGrid::Cancelled) return;
    dsm_tile_t &tile = grid.rec->tiles[t];
    tile.data = cells;
    const int stored = made == TileGrid::Gridded && vexa_export_dsm(ctx, grid.rec, t, &grid.pack_size, &grid.pack);
    tile.data = nullptr;
    if (!stored && grid.failed_tiles++ == 0) grid.first_failed = t;
}

// The dense-point road with the whole product in memory: every tile gridded
// into its own buffer, the holes filled from those buffers, and each tile
// stored once, as it ends after the filling. The stored tiles are those the
// road through the store gives (each gridded and stored, read back, filled
// and stored again); a cancel leaves the tiles gridded before it stored
// unfilled, as there. False when a tile's buffer could not be had: the
// tiles before `next` are then stored as gridded, and the rest is for the
// road through the store.
bool grid_dense_in_memory(vexa_t *ctx, grid_state_t &grid, int &next)
{
    dsm_t *rec = grid.rec;
    const int tiles = rec->nx * rec->ny;
    const size_t cells = size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE;
    using Cells = std::unique_ptr<float[], varelto::LargeBufferFree>;
    std::vector<Cells> own(static_cast<size_t>(tiles));
    std::vector<float *> held(static_cast<size_t>(tiles), nullptr);
    std::vector<TileGrid> made(static_cast<size_t>(tiles), TileGrid::Cancelled);
    const auto store_gridded = [&] {
        for (int t = 0; t < next; ++t)
            store_tile(ctx, grid, t, held[static_cast<size_t>(t)], made[static_cast<size_t>(t)]);
    };
    // The first tile in the run's own tile buffer.
    held[0] = grid.heights;
    for (next = 0; next < tiles && !cancelled(ctx); ++next) {
        const size_t t = static_cast<size_t>(next);
        if (t > 0) {
            own[t].reset(varelto::large_buffer<float>(cells));
            held[t] = own[t].get();
        }
        if (!held[t]) {
            store_gridded();
            return false;
        }
        made[t] = grid_tile(&grid, next, held[t]);
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_import_dpt(ctx);
    HeldFill fill = HeldFill::Cancelled;
    long long total = 0;
    if (!cancelled(ctx)) fill = fill_held_tiles(&grid, held.data(), total);
    store_gridded();
    if (fill == HeldFill::Filled && !cancelled(ctx)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "Filled %lld DSM/DEM cells", total);
        vexa_update_prog(ctx, tiles, msg);
    } else if (fill == HeldFill::Failed && !cancelled(ctx)) {
        vexa_update_prog(ctx, tiles, "Hole filling incomplete: memory or storage error");
    }
    vexa_step_prog(ctx, nullptr);
    return true;
}

// The dense-point road shared by the DSM and the DEM made from points;
// `ahead`, when given, may hold the run set up ahead of it.
void grid_dense(vexa_t *ctx, prd_job_t *job, int kind, int &failed, int &first, DenseRoadAhead *ahead = nullptr)
{
    grid_state_t own{};
    grid_state_t *const taken = ahead ? ahead->take_run() : nullptr;
    grid_state_t &grid = taken ? *taken : own;
    dsm_t *rec = kind == 9 ? job->dsm : job->dem;
    const int tiles = rec->nx * rec->ny;
    if (!taken && !gdal_grid_init(&grid, job, kind)) {
        failed = tiles > 0 ? tiles : 1;
        first = 0;
        gdal_grid_free(&grid);
        return;
    }
    vexa_begin_import_dpt(ctx);
    int next = 0;
    if (!product_fits_in_memory(grid.rec) || !grid_dense_in_memory(ctx, grid, next)) {
        for (int t = next; t < tiles && !cancelled(ctx); ++t) {
            gdal_grid_generate(&grid, t);
            vexa_step_prog(ctx, nullptr);
        }
        vexa_end_import_dpt(ctx);
        if (!cancelled(ctx)) gdal_grid_fill_hole(&grid);
        vexa_step_prog(ctx, nullptr);
    }
    failed = grid.failed_tiles;
    first = grid.first_failed;
    gdal_grid_free(&grid);
}

// The layout of vexa_gen_dsm_info in `rec`, without writing it; false when
// there is none.
bool lay_out_product(vexa_t *ctx, dsm_t *rec, prd_job_t *job)
{
    if (!ctx || !rec || !job) return false;
    double m[12];
    job_projection(job, m);
    if (!ctx->wpt || ctx->nwpt <= 0) return false;
    double sum = 0;
    int64_t counted = 0;
    sum_ground_distances(ctx, false, sum, counted);
    double xmin = DBL_MAX, xmax = -DBL_MAX, ymin = DBL_MAX, ymax = -DBL_MAX;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!w.coord) continue;
        const double d[3] = {w.x - m[9], w.y - m[10], w.z - m[11]};
        const double px = m[0] * d[0] + m[1] * d[1] + m[2] * d[2];
        const double py = m[3] * d[0] + m[4] * d[1] + m[5] * d[2];
        xmin = std::fmin(xmin, px);
        xmax = std::fmax(xmax, px);
        ymin = std::fmin(ymin, py);
        ymax = std::fmax(ymax, py);
    }
    if (counted == 0) return false;
    // The grid is laid out at the header values the store keeps.
    const double cell =
        stored_header_value(job->dsm_cell > 0 ? job->dsm_cell : sum / static_cast<double>(counted));
    const double span = cell * DEM_TILE_SIZE;
    const double fx = std::ceil((xmax - xmin) / span), fy = std::ceil((ymax - ymin) / span);
    if (!(fx >= 0 && fy >= 0 && fx * fy <= double{1 << 28})) return false;

    const int type = rec->type == 10 ? 10 : 9;
    vexa_free_dsm(rec);
    rec->type = type;
    rec->cell = cell;
    rec->nx = static_cast<int>(fx);
    rec->ny = static_cast<int>(fy);
    rec->x0 = stored_header_value(xmin - (rec->nx * span - (xmax - xmin)) / 2);
    rec->y0 = stored_header_value(ymin - (rec->ny * span - (ymax - ymin)) / 2);
    rec->minh = FLT_MAX;
    rec->maxh = -FLT_MAX;
    rec->proj1 = job->proj1;
    rec->proj2 = job->proj2;
    rec->proj3 = job->proj3;
    rec->proj4 = job->proj4;
    rec->proj5 = job->proj5;
    rec->proj6 = job->proj6;
    rec->proj7 = job->proj7;
    rec->proj8 = job->proj8;
    rec->proj9 = job->proj9;
    const int n = rec->nx * rec->ny;
    if (n > 0) {
        rec->tiles = static_cast<dsm_tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(dsm_tile_t)));
        if (!rec->tiles) return false;
    }
    for (int l = 0; l < rec->ny; ++l)
        for (int c = 0; c < rec->nx; ++c) {
            dsm_tile_t &t = rec->tiles[c + l * rec->nx];
            t.x0 = rec->x0 + c * span;
            t.y0 = rec->y0 + l * span;
            t.cell = cell;
            t.nx = t.ny = DEM_TILE_SIZE;
            t.maxh = -FLT_MAX;
            t.minh = FLT_MAX;
            t.data = nullptr;
        }
    return true;
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

int vexa_gen_dsm_info(vexa_t *ctx, dsm_t *rec, prd_job_t *job)
{
    if (!lay_out_product(ctx, rec, job)) return 0;
    return rec->type == 9 ? vexa_export_dsm_info(ctx, rec) : vexa_export_dem_info(ctx, rec);
}

int vexa_gen_dsm(vexa_t *ctx, prd_job_t *job)
{
    if (!ctx || !job || !job->dsm) return 0;
    if (!job_defaults(ctx, job)) return 0;
    dsm_t *dsm = job->dsm;
    dsm->type = 9;
    // The layout reads the tie points and the job alone: it comes before the
    // old product is cleared, so that the dense road can start meanwhile.
    const bool laid_out = lay_out_product(ctx, dsm, job);
    DenseRoadAhead ahead(ctx, job, laid_out && job->dsm_source != 0);
    vexa_clear_data(ctx, 9);
    if (!laid_out) return 0;
    // The layout record goes through the export slot that the tiles take
    // when this run opens it: one keyed open of the product for both.
    const bool slot_held = ctx->edition == 2 || ctx->dat_db[VEXA_DAT_DSM];
    sqlite3 *slot = !slot_held && vexa_begin_export_dsm(ctx) ? ctx->dat_db[VEXA_DAT_DSM] : nullptr;
    if (!export_dsm_info_through(ctx, dsm, slot)) {
        if (slot) end_slot(ctx, VEXA_DAT_DSM);
        return 0;
    }
    const int tiles = dsm->nx * dsm->ny;
    if (ctx->edition != 2) vexa_begin_export_dsm(ctx);
    vexa_begin_prog(ctx, tiles + 1, "Generating DSM...");
    int failed = 0, first = -1;
    if (job->dsm_source) {
        grid_dense(ctx, job, 9, failed, first, &ahead);
    } else {
        double m[12];
        const double proj[9] = {dsm->proj1, dsm->proj2, dsm->proj3, dsm->proj4, dsm->proj5,
                                dsm->proj6, dsm->proj7, dsm->proj8, dsm->proj9};
        proj_param_to_matrix(proj, m);
        tin2d_t tin{};
        vexa_gen_tin2d(ctx, m, &tin, job->search_radius);
        const PhotoCoverage coverage(ctx, m);
        vexa_step_prog(ctx, nullptr);
        int pack_size = 0;
        void *pack = nullptr;
        const size_t cells = size_t{DEM_TILE_SIZE} * DEM_TILE_SIZE;
        std::vector<float> heights;
        for (int t = 0; t < tiles && !cancelled(ctx); ++t) {
            dsm_tile_t &tile = dsm->tiles[t];
            heights.assign(cells, DEM_NO_DATA);
            tile.data = heights.data();
            tin2dsm(&tin, &tile);
            coverage.cut(tile, heights.data(), DEM_NO_DATA);
            const int stored = vexa_export_dsm(ctx, dsm, t, &pack_size, &pack);
            tile.data = nullptr;
            if (!stored && failed++ == 0) first = t;
            vexa_update_prog(ctx, t + 1, nullptr);
        }
        tin2d_destroy(&tin);
        safe_free(pack);
    }
    // The stage's result: the tile count, or 0 after failed tile writes.
    const bool unstored = report_unstored_tiles(ctx, failed, first, tiles + 1);
    vexa_end_prog(ctx);
    vexa_end_import_dsm(ctx);
    return unstored ? 0 : tiles;
}

int vexa_gen_dem(vexa_t *ctx, prd_job_t *job)
{
    if (!ctx || !job || !job->dem) return 0;
    vexa_clear_data(ctx, 10);
    job->dem->type = 10;
    job_defaults(ctx, job);
    if (job->grid_method < 1 || job->grid_method > 4) return 0;
    if (!vexa_gen_dsm_info(ctx, job->dem, job)) return 0;
    const int tiles = job->dem->nx * job->dem->ny;
    vexa_begin_export_dem(ctx);
    vexa_begin_prog(ctx, tiles + 1, "Generating DTM...");
    int failed = 0, first = -1;
    grid_dense(ctx, job, 10, failed, first);
    const bool unstored = report_unstored_tiles(ctx, failed, first, tiles + 1);
    vexa_end_prog(ctx);
    vexa_end_export_dem(ctx);
    return unstored ? 0 : tiles;
}

}  // extern "C"
