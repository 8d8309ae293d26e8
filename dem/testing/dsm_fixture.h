// Product records for the tests of the products library.
#pragma once

#include <cfloat>
#include <cstdint>

#include "dem.h"
#include "truth/truth.h"

namespace varelto::dem {

// A DSM record of nx x ny tiles of tw x th cells with its corner at (x0, y0),
// heights from `height` (tile, column, row); the tiles' data from safe_malloc.
template <class Height>
dsm_t make_dsm(int nx, int ny, int tw, int th, double cell, Height height, double x0 = 1000.25, double y0 = -500.5)
{
    dsm_t rec{};
    rec.type = 9;
    rec.x0 = x0;
    rec.y0 = y0;
    rec.cell = cell;
    rec.proj3 = 1;
    rec.proj5 = 1;
    rec.proj7 = 12.5;
    rec.proj8 = -3.25;
    rec.proj9 = 7;
    rec.nx = nx;
    rec.ny = ny;
    rec.minh = FLT_MAX;
    rec.maxh = -FLT_MAX;
    rec.tiles = static_cast<dsm_tile_t *>(safe_calloc(static_cast<uint64_t>(nx * ny), sizeof(dsm_tile_t)));
    for (int t = 0; t < nx * ny; ++t) {
        dsm_tile_t &tile = rec.tiles[t];
        tile.x0 = rec.x0 + (t % nx) * 4096.0 * cell;
        tile.y0 = rec.y0 + (t / nx) * 4096.0 * cell;
        tile.cell = cell;
        tile.nx = tw;
        tile.ny = th;
        tile.data = static_cast<float *>(safe_malloc(sizeof(float) * tw * th));
        for (int j = 0; j < th; ++j)
            for (int i = 0; i < tw; ++i) tile.data[i + j * tw] = height(t, i, j);
    }
    return rec;
}

// A raster (first row the northern one, as GeoTIFFs have it) as one tile of
// 4096 cells of the raster's size: row 0 is the raster's last row; cells
// beyond the raster or at its no-data value have no data.
inline dsm_t dsm_from_raster(const truth::Raster &raster, double x0 = 1000.25, double y0 = -500.5)
{
    return make_dsm(
        1, 1, 4096, 4096, raster.geotransform[1],
        [&](int, int i, int j) {
            if (i >= raster.width || j >= raster.height) return -32768.0f;
            const float v = raster.values[size_t(raster.height - 1 - j) * raster.width + i];
            return raster.has_nodata && v == float(raster.nodata) ? -32768.0f : v;
        },
        x0, y0);
}

}  // namespace varelto::dem
