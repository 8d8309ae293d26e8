// The stored contour lines as exchange files: a DXF drawing with one layer
// per height ("%.2fm") and one 3D polyline per line, or a CSV list of
// numbered points. The tiles are read from the contour data file one at a
// time into the caller's record and emptied again. A level product plane
// puts the lines in project coordinates (its centre added to x, y and the
// heights), as the raster exports place the DSM. Every file is written under
// a temporary name and moved into place when complete: a failed or
// cancelled export leaves an existing file alone.
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dem.h"
#include "export/dxf/dxf_drawing.h"
#include "export/export_progress.h"
#include "export/raster/raster_export.h"
#include "staged_file.h"

namespace varelto::dem {
namespace {

std::string layer_name(double height)
{
    char name[64];
    std::snprintf(name, sizeof name, "%.2fm", height);
    return name;
}

// The frame of the product the lines were traced on: the DSM's plane (the
// DEM shares it); none when the project has no DSM.
RasterFrame contour_frame(vexa_t *ctx)
{
    dsm_t dsm{};
    RasterFrame frame;
    if (vexa_import_dsm(ctx, &dsm) > 0) frame = raster_frame(&dsm.proj1);
    vexa_free_dsm(&dsm);
    return frame;
}

// Each tile of the block in turn, loaded from the open contour data file
// into its slot (emptied first, so that lines the caller held are not
// written twice) and emptied after use. `use(tile)` returns false to stop;
// false when stopped.
template <class Use>
bool each_tile(vexa_t *ctx, contour_block_t *block, Use use)
{
    const int n = block->nx * block->ny;
    for (int t = 0; t < n; ++t) {
        contour_tile_t &tile = block->tiles[t];
        vexa_free_contour_tile(&tile);
        const bool loaded = vexa_import_contour_tile(ctx, &tile) == 1;
        const bool go = loaded && use(tile);
        vexa_free_contour_tile(&tile);
        if (!go) return false;
    }
    return true;
}

bool usable(const vexa_t *ctx, const contour_block_t *block, const char *path)
{
    return ctx && block && path && *path && block->nx >= 0 && block->ny >= 0 &&
           (block->tiles || int64_t{block->nx} * block->ny == 0);
}

// The contour data file open for the duration of one export.
struct ContourReading {
    explicit ContourReading(vexa_t *c) : ctx(c), open(vexa_begin_import_contour(c) == 1) {}
    ~ContourReading() { vexa_end_import_contour(ctx); }
    vexa_t *ctx;
    bool open;
};

}  // namespace
}  // namespace varelto::dem

using namespace varelto;
using namespace varelto::dem;

extern "C" {

int vexa_export_contour(vexa_t *ctx, contour_block_t *block, const char *path)
{
    if (!usable(ctx, block, path)) return 0;
    const RasterFrame frame = contour_frame(ctx);
    ContourReading reading(ctx);
    if (!reading.open) return 0;
    // A first pass declares every height that a line is written on.
    std::set<double> heights;
    if (!each_tile(ctx, block, [&](const contour_tile_t &tile) {
            for (int l = 0; l < tile.nlevel; ++l)
                if (tile.levels[l].nitem > 0) heights.insert(tile.levels[l].height + frame.dz);
            return true;
        }))
        return 0;
    std::vector<DxfLayer> layers;
    for (double h : heights) layers.push_back({layer_name(h), 250});
    DxfDrawing drawing(path, layers);
    if (!drawing.ok()) return 0;
    ExportProgress progress(ctx, int64_t{block->nx} * block->ny, "Exporting contour...");
    std::vector<double> xyz;
    const bool done = each_tile(ctx, block, [&](const contour_tile_t &tile) {
        for (int l = 0; l < tile.nlevel; ++l) {
            const contour_level_t &level = tile.levels[l];
            const double z = level.height + frame.dz;
            const std::string layer = layer_name(z);
            for (int i = 0; i < level.nitem; ++i) {
                const contour_item_t &item = level.items[i];
                if (item.npoint < 1) continue;
                xyz.clear();
                for (int k = 0; k < item.npoint; ++k) xyz.insert(xyz.end(), {item.x[k] + frame.dx, item.y[k] + frame.dy, z});
                drawing.polyline(layer, xyz.data(), item.npoint, false);
            }
        }
        return progress.step();
    });
    return done && drawing.finish() ? 1 : 0;
}

int vexa_export_contour_csv(vexa_t *ctx, contour_block_t *block, const char *path)
{
    if (!usable(ctx, block, path)) return 0;
    StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    const RasterFrame frame = contour_frame(ctx);
    ContourReading reading(ctx);
    if (!reading.open) return 0;
    ExportProgress progress(ctx, int64_t{block->nx} * block->ny, "Exporting contour...");
    long long number = 1;
    const bool done = each_tile(ctx, block, [&](const contour_tile_t &tile) {
        for (int l = 0; l < tile.nlevel; ++l) {
            const contour_level_t &level = tile.levels[l];
            const double z = level.height + frame.dz;
            for (int i = 0; i < level.nitem; ++i) {
                const contour_item_t &item = level.items[i];
                for (int k = 0; k < item.npoint; ++k)
                    std::fprintf(f, "%lld,%.3f,%.3f,%.3f\n", number++, item.x[k] + frame.dx, item.y[k] + frame.dy, z);
            }
            if (std::fflush(f) != 0 || std::ferror(f)) return false;
        }
        return progress.step();
    });
    return done && out.commit() ? 1 : 0;
}

}  // extern "C"
