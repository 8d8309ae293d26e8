// Product records for the tests of the products library.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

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

// A cone falling by `slope` per cell from `top` at (cc, rc) (cells from the
// DSM's south-west corner), sampled at cell centres over nx x ny tiles of the
// store's 4096 cells, the eastern column of tiles `east_w` and the northern
// row `north_h` cells wide; minh and maxh as sampled.
inline dsm_t cone_dsm(int nx, int ny, int east_w, int north_h, double cell, double top, double slope, double cc,
                      double rc)
{
    const auto height = [&](int t, int i, int j) {
        const double c = (t % nx) * 4096.0 + i + 0.5, r = (t / nx) * 4096.0 + j + 0.5;
        return float(top - slope * std::hypot(c - cc, r - rc));
    };
    // Every tile gets the full width first; the short ones are then filled
    // again as their own width has it.
    dsm_t d = make_dsm(nx, ny, 4096, ny == 1 ? north_h : 4096, cell, [](int, int, int) { return 0.0f; });
    for (int t = 0; t < nx * ny; ++t) {
        dsm_tile_t &tile = d.tiles[t];
        tile.nx = t % nx == nx - 1 ? east_w : 4096;
        tile.ny = t / nx == ny - 1 ? north_h : 4096;
        for (int j = 0; j < tile.ny; ++j)
            for (int i = 0; i < tile.nx; ++i) {
                const float v = height(t, i, j);
                tile.data[i + j * tile.nx] = v;
                d.minh = std::fmin(d.minh, v);
                d.maxh = std::fmax(d.maxh, v);
            }
    }
    return d;
}

// All tiles of a DSM held in memory as one grid, south row first; its width
// and height in `nx`, `ny`.
inline std::vector<float> whole_grid(const dsm_t &d, int &nx, int &ny)
{
    nx = ny = 0;
    for (int c = 0; c < d.nx; ++c) nx += d.tiles[c].nx;
    for (int r = 0; r < d.ny; ++r) ny += d.tiles[r * d.nx].ny;
    std::vector<float> h(size_t(nx) * size_t(ny));
    for (int t = 0, r0 = 0; t < d.nx * d.ny; ++t) {
        const dsm_tile_t &tile = d.tiles[t];
        const int c0 = (t % d.nx) * 4096;
        if (t % d.nx == 0 && t > 0) r0 += d.tiles[t - d.nx].ny;
        for (int j = 0; j < tile.ny; ++j)
            for (int i = 0; i < tile.nx; ++i) h[size_t(r0 + j) * size_t(nx) + size_t(c0 + i)] = tile.data[i + j * tile.nx];
    }
    return h;
}

}  // namespace varelto::dem
