// DSM and DEM tiles: the tile's heights coloured by a nine-stop ramp on a
// flat quad, thinned by the level of detail.

#include <osg/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "builders.h"
#include "frame/flat_quad.h"
#include "frame/tile_frame.h"
#include "scene/elevation_ramp.h"
#include "scene/tile_names.h"

namespace qvb {
namespace {

// Draws one elevation tile as a coloured picture on a flat quad. The DSM and DEM entry points
// differ in the layer they name and share one path: decode the stored heights into a full grid,
// settle the height range, colour every 2^level-th cell, and hand the picture to the quad. The
// file version decides both how the heights are unpacked and where the range comes from. Cells
// without a height stay black.
constexpr int kSide = DEM_TILE_SIZE;
constexpr size_t kCells = static_cast<size_t>(kSide) * kSide;
constexpr int kLastRawVersion = 49;
constexpr int kFirstLz4Version = 54;
constexpr int kFirstProductRangeVersion = 52;

void decode_heights(const TileConnection &c, int tile, float *grid)
{
    Statement q(c.db(), "select data from dsm_tile where id=?;");
    // Rows are numbered from 1, so tile 0 is id 1. On a missing row or empty blob the grid keeps
    // what the caller filled in.
    if (!q.bind(1, tile + 1) || !q.step()) return;
    const void *blob = q.blob_at(0);
    const int bytes = q.bytes_at(0);
    if (blob == nullptr || bytes <= 0) return;
    constexpr int kGridBytes = static_cast<int>(kCells * sizeof(float));
    // Versions up to 49 hold plain floats, 50 to 53 LZW and 54 onwards LZ4. The plain copy is
    // capped at the grid size, and a shorter blob leaves the remaining cells untouched.
    if (c.version() <= kLastRawVersion)
        std::memcpy(grid, blob, static_cast<size_t>(std::min(bytes, kGridBytes)));
    else if (c.version() < kFirstLz4Version)
        vexa_lzw_decompress(blob, bytes, grid, kGridBytes);
    else
        vexa_lz4_decompress(blob, bytes, grid, kGridBytes);
}

osg::ref_ptr<osg::Geode> read_elevation_tile(vexa_t *ctx, dsm_t *dsm, int kind, int tile, int level)
{
    if (ctx == nullptr || dsm == nullptr || dsm->tiles == nullptr || tile < 0 || tile >= dsm->nx * dsm->ny)
        return nullptr;
    // Must come before the shift below, which is undefined for a negative level or one beyond the
    // width of int.
    if (!usable_level(level)) return nullptr;
    TileConnection c(ctx, kind, tile);
    if (c.db() == nullptr) return nullptr;

    std::unique_ptr<float[]> grid(new (std::nothrow) float[kCells]);
    if (!grid) return nullptr;
    // Filled before decoding, so cells the blob doesn't supply read as having no data.
    std::fill(grid.get(), grid.get() + kCells, DEM_NO_DATA);
    decode_heights(c, tile, grid.get());

    const dsm_tile_t &t = dsm->tiles[tile];
    const int d = 1 << level;
    const int s = kSide / d;
    // Once the step exceeds the tile's side, the division gives 0 and there is no picture to draw.
    if (s < 1) return nullptr;
    const int nx = std::max(0, t.nx), ny = std::max(0, t.ny);

    double highest = 0, lowest = 0;
    qvb_scene::ramp_range(*dsm, &lowest, &highest);
    // Before version 52 the range is taken from this tile's own heights. It starts inverted at the
    // float limits, so the first valid height sets both ends.
    if (c.version() < kFirstProductRangeVersion) {
        highest = -3.4028234663852886e38;
        lowest = 3.4028234663852886e38;
        const size_t n = std::min(kCells, static_cast<size_t>(nx) * static_cast<size_t>(ny));
        for (size_t i = 0; i < n; ++i) {
            if (grid[i] <= DEM_NO_DATA) continue;
            highest = std::max(highest, static_cast<double>(grid[i]));
            lowest = std::min(lowest, static_cast<double>(grid[i]));
        }
    }
    // A flat (or empty) range has no scale: every height draws the lowest stop.
    auto *rgb = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(s) * s, 3));
    // The zeroed buffer provides the black of the skipped cells. It isn't freed here but passed on
    // to the quad.
    if (rgb == nullptr) return nullptr;
    for (int r = 0; r < s; ++r) {
        // Picture rows run opposite to grid rows: with d = 2 and s = 4, r = 0 reads row 6 and r =
        // 3 reads row 0.
        const long long row = static_cast<long long>(d) * (s - 1 - r);
        for (int col = 0; col < s; ++col) {
            const long long column = static_cast<long long>(d) * col;
            if (column >= nx || row >= ny) continue;
            // Rows are packed by the tile's own nx, not by the full side, so with nx = 100 the
            // cell at row 2, column 5 is index 205.
            const long long index = row * nx + column;
            if (index >= static_cast<long long>(kCells)) continue;
            const float h = grid[static_cast<size_t>(index)];
            // Written as a negated comparison so that a NaN height is skipped too.
            if (!(h > DEM_NO_DATA)) continue;
            qvb_scene::ramp_colour(h, lowest, highest, rgb + (static_cast<size_t>(r) * s + col) * 3);
        }
    }
    grid.reset();
    // The quad spans the full tile side at any level; thinning lowers the picture's resolution,
    // not its extent.
    const double side = kSide * t.cell;
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    const osg::Vec3d origin = tile_origin(ctx, kind, dsm);
    geode->addDrawable(flat_textured_quad(t.x0 - origin.x(), t.y0 - origin.y(), side, side, s, s, rgb));
    return geode;
}

}  // namespace

osg::ref_ptr<osg::Geode> readDsmTile(vexa_t *ctx, dsm_t *dsm, int tile, int level)
{
    return read_elevation_tile(ctx, dsm, qvb_scene::kDsmLayer, tile, level);
}

osg::ref_ptr<osg::Geode> readDemTile(vexa_t *ctx, dsm_t *dem, int tile, int level)
{
    return read_elevation_tile(ctx, dem, qvb_scene::kDemLayer, tile, level);
}

}  // namespace qvb
