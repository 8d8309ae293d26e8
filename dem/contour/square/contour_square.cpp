// Contours of the DSM or DEM by marching squares: every tile goes through
// GDAL's contour generator on an in-memory raster of its heights (rows north
// first, cell (c, r) at (c + 0.5, r + 0.5)) into an in-memory line layer;
// the lines are then inserted level by level, moved into project
// coordinates, smoothed and written to the contour data file. GDAL's
// headers stay in this file.

#include "contour_square.h"

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "elevation/jobs/job_control.h"

namespace marching_squares {

void PolygonContourWriter::addPart(int n, const double *x, const double *y)
{
    contour_level_t *level = contour_insert_level(tile_, level_);
    contour_item_t *item = level ? contour_insert_item(level, n) : nullptr;
    if (!item) {
        failed_ = true;
        return;
    }
    for (int i = 0; i < n; ++i) contour_insert_point(item, x[i], y[i]);
    if (item->npoint != n) failed_ = true;
}

int OGRContourWriter(double level, int n, double *x, double *y, void *tile)
{
    contour_level_t *l = contour_insert_level(static_cast<contour_tile_t *>(tile), level);
    contour_item_t *item = l ? contour_insert_item(l, n) : nullptr;
    if (!item) return 1;
    for (int i = n - 1; i >= 0; --i) contour_insert_point(item, x[i], y[i]);
    return 1;
}

}  // namespace marching_squares

namespace varelto::dem::contour {
namespace {

void register_drivers()
{
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// A DSM tile's grid for the duration of a scope: loaded when it was not,
// and then released again.
class TileGrid {
public:
    TileGrid(vexa_t *ctx, dsm_t *dsm, int index) : tile_(&dsm->tiles[index])
    {
        if (!tile_->data) {
            dsm_import_index(ctx, dsm, index);
            owned_ = tile_->data != nullptr;
        }
    }
    ~TileGrid()
    {
        if (owned_) {
            safe_free(tile_->data);
            tile_->data = nullptr;
        }
    }
    TileGrid(const TileGrid &) = delete;
    TileGrid &operator=(const TileGrid &) = delete;
    const dsm_tile_t &tile() const { return *tile_; }
    bool loaded() const { return tile_->data != nullptr; }

private:
    dsm_tile_t *tile_;
    bool owned_ = false;
};

// True when tile b continues tile a's grid as its neighbour (dx, dy): -1
// west or south, 1 east or north, 0 the same column or row.
bool adjoins(const dsm_tile_t &a, const dsm_tile_t &b, int dx, int dy)
{
    const double tol = 1e-6 * a.cell;
    const auto along = [&](double a0, int an, double b0, int bn, int d) {
        const double want = d > 0 ? a0 + an * a.cell : d < 0 ? a0 - bn * a.cell : a0;
        return std::fabs(b0 - want) <= tol * std::max(an, bn);
    };
    return std::fabs(b.cell - a.cell) <= tol && along(a.x0, a.nx, b.x0, b.nx, dx) && along(a.y0, a.ny, b.y0, b.ny, dy);
}

struct Progress {
    vexa_t *ctx;
    int rows;
    void (*rows_done)(vexa_t *, int, void *);
    void *data;
    bool cancelled = false;
};

int CPL_STDCALL on_progress(double complete, const char *, void *arg)
{
    auto *p = static_cast<Progress *>(arg);
    if (p->rows_done) p->rows_done(p->ctx, std::min(p->rows, static_cast<int>(complete * p->rows)), p->data);
    if (jobs::cancelled(p->ctx)) {
        p->cancelled = true;
        return FALSE;
    }
    return TRUE;
}

struct Line {
    double level;
    std::vector<double> x, y;
};

// The window of a tile's lines in cell units. GDAL carries every line on
// from the outermost cell centres to the raster's edge; where a neighbour
// tile continues the raster, the lines are cut at the shared cell centres
// instead, so that the lines of both tiles meet there.
struct Window {
    double x0, x1, y0, y1;
};

// The pieces of a polyline inside the window (its boundary included), each
// with at least two points.
void clip(const Line &in, const Window &w, std::vector<Line> &out)
{
    Line piece{in.level, {}, {}};
    const auto flush = [&] {
        if (piece.x.size() >= 2) out.push_back(piece);
        piece.x.clear();
        piece.y.clear();
    };
    const size_t n = in.x.size();
    if (n == 1) {
        if (in.x[0] >= w.x0 && in.x[0] <= w.x1 && in.y[0] >= w.y0 && in.y[0] <= w.y1) out.push_back(in);
        return;
    }
    for (size_t k = 0; k + 1 < n; ++k) {
        const double ax = in.x[k], ay = in.y[k], dx = in.x[k + 1] - ax, dy = in.y[k + 1] - ay;
        double t0 = 0, t1 = 1;
        bool inside = true;
        const auto edge = [&](double p, double q) {  // p t <= q
            if (p == 0) {
                if (q < 0) inside = false;
            } else if (p < 0) {
                t0 = std::max(t0, q / p);
            } else {
                t1 = std::min(t1, q / p);
            }
        };
        edge(-dx, ax - w.x0);
        edge(dx, w.x1 - ax);
        edge(-dy, ay - w.y0);
        edge(dy, w.y1 - ay);
        if (!inside || t0 > t1) {
            flush();
            continue;
        }
        const auto at = [&](double t, double &x, double &y) {
            x = t == 0 ? ax : t == 1 ? in.x[k + 1] : ax + t * dx;
            y = t == 0 ? ay : t == 1 ? in.y[k + 1] : ay + t * dy;
            // On the window's edge exactly, whatever the rounding.
            if (t > 0 && t < 1) {
                if (std::fabs(x - w.x0) < 1e-9) x = w.x0;
                if (std::fabs(x - w.x1) < 1e-9) x = w.x1;
                if (std::fabs(y - w.y0) < 1e-9) y = w.y0;
                if (std::fabs(y - w.y1) < 1e-9) y = w.y1;
            }
        };
        double x, y;
        if (t0 > 0) flush();
        if (piece.x.empty()) {
            at(t0, x, y);
            piece.x.push_back(x);
            piece.y.push_back(y);
        }
        at(t1, x, y);
        piece.x.push_back(x);
        piece.y.push_back(y);
        if (t1 < 1) flush();
    }
    flush();
}

}  // namespace

TileOutcome contour_tile_square(vexa_t *ctx, dsm_t *dsm, int h, double base, double interval, contour_tile_t *out,
                                void (*rows_done)(vexa_t *, int, void *), void *data)
{
    const int col = h % dsm->nx, row = h / dsm->nx;
    std::vector<float> grid;
    int w = 0, ht = 0;
    Window window{};
    double x0 = 0, y0 = 0, cell = 1;
    {
        TileGrid self(ctx, dsm, h);
        if (!self.loaded()) return TileOutcome::no_grid;
        const dsm_tile_t &t = self.tile();
        x0 = t.x0, y0 = t.y0, cell = t.cell;
        const bool east = col + 1 < dsm->nx && adjoins(t, dsm->tiles[h + 1], 1, 0);
        const bool north = row + 1 < dsm->ny && adjoins(t, dsm->tiles[h + dsm->nx], 0, 1);
        w = t.nx + (east ? 1 : 0);
        ht = t.ny + (north ? 1 : 0);
        const bool west = col > 0 && adjoins(t, dsm->tiles[h - 1], -1, 0);
        const bool south = row > 0 && adjoins(t, dsm->tiles[h - dsm->nx], 0, -1);
        window = {west ? 0.5 : 0.0, east ? w - 0.5 : w, south ? 0.5 : 0.0, north ? ht - 0.5 : ht};
        grid.assign(static_cast<size_t>(w) * static_cast<size_t>(ht), DEM_NO_DATA);
        for (int j = 0; j < t.ny; ++j)
            std::copy_n(t.data + static_cast<size_t>(j) * t.nx, t.nx, grid.begin() + static_cast<ptrdiff_t>(j) * w);
        // The neighbours' first column and row, one neighbour held at a time.
        if (east) {
            TileGrid e(ctx, dsm, h + 1);
            if (e.loaded())
                for (int j = 0; j < std::min(t.ny, e.tile().ny); ++j)
                    grid[static_cast<size_t>(j) * w + t.nx] = e.tile().data[static_cast<size_t>(j) * e.tile().nx];
        }
        if (north) {
            TileGrid n(ctx, dsm, h + dsm->nx);
            if (n.loaded())
                std::copy_n(n.tile().data, std::min(t.nx, n.tile().nx),
                            grid.begin() + static_cast<ptrdiff_t>(t.ny) * w);
        }
        if (east && north && adjoins(t, dsm->tiles[h + dsm->nx + 1], 1, 1)) {
            TileGrid ne(ctx, dsm, h + dsm->nx + 1);
            if (ne.loaded()) grid[static_cast<size_t>(t.ny) * w + t.nx] = ne.tile().data[0];
        }
    }

    // Rows handed over north first, as a north-up GeoTIFF holds them: GDAL
    // assembles the lines in the order the rows come, and a line that meets
    // itself or another at a point is split as gdal_contour splits it on the
    // exported DSM. The geotransform keeps the cell units of the rows as
    // stored (cell (c, r) at (c + 0.5, r + 0.5)).
    for (int j = 0; j < ht / 2; ++j)
        std::swap_ranges(grid.begin() + static_cast<ptrdiff_t>(j) * w, grid.begin() + static_cast<ptrdiff_t>(j + 1) * w,
                         grid.begin() + static_cast<ptrdiff_t>(ht - 1 - j) * w);
    register_drivers();
    char open[256];
    std::snprintf(open, sizeof open, "MEM:::DATAPOINTER=%p,PIXELS=%d,LINES=%d,BANDS=1,DATATYPE=Float32",
                  static_cast<void *>(grid.data()), w, ht);
    GDALDatasetH raster = GDALOpen(open, GA_ReadOnly);
    GDALDriverH memory = GDALGetDriverByName("Memory");
    GDALDatasetH lines = memory ? GDALCreate(memory, "", 0, 0, 0, GDT_Unknown, nullptr) : nullptr;
    OGRLayerH layer = lines ? GDALDatasetCreateLayer(lines, "contour", nullptr, wkbLineString, nullptr) : nullptr;
    if (!raster || !layer) {
        if (raster) GDALClose(raster);
        if (lines) GDALClose(lines);
        std::fprintf(stderr, "contour: the in-memory raster or line layer of tile %d could not be made\n", h + 1);
        return TileOutcome::failed;
    }
    double transform[6] = {0, 1, 0, double(ht), 0, -1};
    GDALSetGeoTransform(raster, transform);
    GDALRasterBandH band = GDALGetRasterBand(raster, 1);
    GDALSetRasterNoDataValue(band, DEM_NO_DATA);
    OGRFieldDefnH id = OGR_Fld_Create("ID", OFTInteger);
    OGRFieldDefnH elev = OGR_Fld_Create("ELEV", OFTReal);
    OGR_L_CreateField(layer, id, FALSE);
    OGR_L_CreateField(layer, elev, FALSE);
    OGR_Fld_Destroy(id);
    OGR_Fld_Destroy(elev);

    char number[64];
    char **options = nullptr;
    std::snprintf(number, sizeof number, "%.17g", interval);
    options = CSLSetNameValue(options, "LEVEL_INTERVAL", number);
    std::snprintf(number, sizeof number, "%.17g", base);
    options = CSLSetNameValue(options, "LEVEL_BASE", number);
    options = CSLSetNameValue(options, "NODATA", "-32768");
    options = CSLSetNameValue(options, "ID_FIELD", "0");
    options = CSLSetNameValue(options, "ELEV_FIELD", "1");
    Progress progress{ctx, ht, rows_done, data};
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr err = GDALContourGenerateEx(band, layer, options, on_progress, &progress);
    CPLPopErrorHandler();
    CSLDestroy(options);

    // The lines by ascending level, in the order they came within a level.
    std::vector<Line> found;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        const int n = g ? OGR_G_GetPointCount(g) : 0;
        if (n > 0) {
            Line line{OGR_F_GetFieldAsDouble(f, 1), std::vector<double>(size_t(n)), std::vector<double>(size_t(n))};
            for (int i = 0; i < n; ++i) {
                line.x[size_t(i)] = OGR_G_GetX(g, i);
                line.y[size_t(i)] = OGR_G_GetY(g, i);
            }
            const size_t first = found.size();
            clip(line, window, found);
            for (size_t k = first; k < found.size(); ++k) {
                for (double &x : found[k].x) x = x0 + cell * x;
                for (double &y : found[k].y) y = y0 + cell * y;
            }
        }
        OGR_F_Destroy(f);
    }
    GDALClose(lines);
    GDALClose(raster);
    std::stable_sort(found.begin(), found.end(), [](const Line &a, const Line &b) { return a.level < b.level; });
    marching_squares::PolygonContourWriter writer(out, base);
    for (const Line &line : found) {
        writer.startPolygon(line.level);
        writer.addPart(static_cast<int>(line.x.size()), line.x.data(), line.y.data());
        writer.endPolygon();
    }
    if (progress.cancelled) return TileOutcome::cancelled;
    if (err != CE_None || writer.failed()) {
        std::fprintf(stderr, "contour: tile %d could not be contoured\n", h + 1);
        return TileOutcome::failed;
    }
    return TileOutcome::contoured;
}

}  // namespace varelto::dem::contour

namespace {

using varelto::dem::contour::TileOutcome;

struct RowProgress {
    int64_t first;  // progress value at the tile's first row
};

void rows_done(vexa_t *ctx, int rows, void *data)
{
    vexa_update_prog(ctx, static_cast<int32_t>(static_cast<RowProgress *>(data)->first + rows), nullptr);
}

void fail(vexa_t *ctx, const char *why)
{
    std::fprintf(stderr, "vexa_gen_contour_square: %s\n", why);
    varelto::dem::jobs::set_cancel(ctx);
}

}  // namespace

extern "C" int vexa_gen_contour_square(vexa_t *ctx, double interval, dsm_t *dsm, contour_block_t *block,
                                       double merge_threshold, double simp_threshold)
{
    if (!ctx) return 0;
    if (!dsm || !block || !dsm->tiles || dsm->nx <= 0 || dsm->ny <= 0) {
        fail(ctx, "no elevation model or contour set");
        return 0;
    }
    if (!(interval > 0) || !std::isfinite(interval)) {
        fail(ctx, "the contour interval must be a positive number");
        return 0;
    }
    const int ntile = dsm->nx * dsm->ny;
    vexa_free_contour(block);
    block->nx = dsm->nx;
    block->ny = dsm->ny;
    block->base = interval * std::ceil(static_cast<double>(dsm->minh) / interval);
    if (!std::isfinite(block->base) || dsm->minh >= FLT_MAX) block->base = 0;  // no height anywhere
    block->interval = interval;
    block->merge_threshold = merge_threshold;
    block->simp_threshold = simp_threshold;
    block->tiles = static_cast<contour_tile_t *>(safe_calloc(static_cast<uint64_t>(ntile), sizeof(contour_tile_t)));
    if (!block->tiles) {
        *block = contour_block_t{};
        fail(ctx, "out of memory");
        return 0;
    }
    for (int h = 0; h < ntile; ++h) {
        block->tiles[h].col = h % dsm->nx;
        block->tiles[h].row = h / dsm->nx;
    }

    const bool dsm_kind = dsm->type == VEXA_DAT_DSM;
    if (dsm_kind)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    bool stored = vexa_begin_export_contour(ctx) == 1 && vexa_export_contour_info(ctx, block) == 1;
    if (!stored) fail(ctx, "the contour data file cannot be written");

    const int R = dsm->tiles[0].ny;
    vexa_begin_prog(ctx, R * ntile, "Generating contour...");
    for (int h = 0; stored && h < ntile; ++h) {
        contour_tile_t *tile = &block->tiles[h];
        RowProgress rp{int64_t{R} * h};
        const TileOutcome outcome =
            varelto::dem::contour::contour_tile_square(ctx, dsm, h, block->base, interval, tile, rows_done, &rp);
        if (outcome == TileOutcome::no_grid) {
            vexa_update_prog(ctx, static_cast<int32_t>(int64_t{R} * (h + 1)), nullptr);
            continue;
        }
        contour_smooth(tile, 1.0);
        if (vexa_export_contour_tile(ctx, tile) != 1) {
            char why[96];
            std::snprintf(why, sizeof why, "contour tile %d could not be stored", h + 1);
            fail(ctx, why);
            stored = false;
        }
        vexa_free_contour_tile(tile);
        if (outcome == TileOutcome::failed) fail(ctx, "a tile could not be contoured");
        if (varelto::dem::jobs::cancelled(ctx)) break;
    }
    vexa_end_export_contour(ctx);
    if (dsm_kind)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
    vexa_end_prog(ctx);
    return 0;
}
