// A stored DSM or DEM as one grid for the benchmarks that hand it to other
// tools: every tile read into one raster cropped to the cells with a
// height, and that raster written as a north-up GeoTIFF.
#pragma once

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

// A raster on the product plane: row 0 at the south, as the tiles store it.
struct DsmGrid {
    double x0 = 0, y0 = 0, cell = 0;
    int nx = 0, ny = 0;
    std::vector<float> h;
    float at(double E, double N) const
    {
        const double fx = (E - x0) / cell, fy = (N - y0) / cell;
        if (!(fx >= 0 && fy >= 0 && fx < nx && fy < ny)) return DEM_NO_DATA;
        return h[static_cast<size_t>(fx) + static_cast<size_t>(fy) * static_cast<size_t>(nx)];
    }
};

// Every stored tile of the DSM in one grid, cropped to the cells with a
// height; the cells of the tiles counted.
inline bool read_dsm_grid(vexa_t *ctx, DsmGrid &g, int64_t &cells)
{
    dsm_t back{};
    const int tiles = vexa_import_dsm(ctx, &back);
    if (tiles <= 0) return false;
    double x1 = -1e300, y1 = -1e300;
    g.x0 = g.y0 = 1e300;
    g.cell = back.tiles[0].cell;
    cells = 0;
    for (int t = 0; t < tiles; ++t) {
        const dsm_tile_t &tile = back.tiles[t];
        g.x0 = std::min(g.x0, tile.x0);
        g.y0 = std::min(g.y0, tile.y0);
        x1 = std::max(x1, tile.x0 + tile.nx * tile.cell);
        y1 = std::max(y1, tile.y0 + tile.ny * tile.cell);
        cells += int64_t{tile.nx} * tile.ny;
    }
    g.nx = static_cast<int>(std::lround((x1 - g.x0) / g.cell));
    g.ny = static_cast<int>(std::lround((y1 - g.y0) / g.cell));
    g.h.assign(static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny), DEM_NO_DATA);
    bool ok = vexa_begin_import_dsm(ctx) == 1;
    for (int t = 0; ok && t < tiles; ++t) {
        ok = dsm_import_index(ctx, &back, t) == 1;
        const dsm_tile_t &tile = back.tiles[t];
        const int ox = static_cast<int>(std::lround((tile.x0 - g.x0) / g.cell));
        const int oy = static_cast<int>(std::lround((tile.y0 - g.y0) / g.cell));
        for (int j = 0; ok && j < tile.ny; ++j)
            for (int i = 0; i < tile.nx; ++i)
                g.h[static_cast<size_t>(ox + i) + static_cast<size_t>(oy + j) * static_cast<size_t>(g.nx)] =
                    tile.data[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(tile.nx)];
    }
    vexa_end_import_dsm(ctx);
    vexa_free_dsm(&back);
    if (!ok) return false;
    // Cropped to the cells that hold a height (the tiles reach far past the
    // block).
    int i0 = g.nx, i1 = -1, j0 = g.ny, j1 = -1;
    for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i)
            if (g.h[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(g.nx)] > DEM_NO_DATA) {
                i0 = std::min(i0, i), i1 = std::max(i1, i);
                j0 = std::min(j0, j), j1 = std::max(j1, j);
            }
    if (i1 < 0) return false;
    DsmGrid crop;
    crop.cell = g.cell;
    crop.x0 = g.x0 + i0 * g.cell;
    crop.y0 = g.y0 + j0 * g.cell;
    crop.nx = i1 - i0 + 1;
    crop.ny = j1 - j0 + 1;
    crop.h.resize(static_cast<size_t>(crop.nx) * static_cast<size_t>(crop.ny));
    for (int j = 0; j < crop.ny; ++j)
        std::copy_n(&g.h[static_cast<size_t>(i0) + static_cast<size_t>(j0 + j) * static_cast<size_t>(g.nx)], crop.nx,
                    &crop.h[static_cast<size_t>(j) * static_cast<size_t>(crop.nx)]);
    g = std::move(crop);
    return true;
}

// Writes a grid as a north-up GeoTIFF (no data -32768), with the SRS `wkt`
// when one is given.
inline bool write_dsm_grid(const std::filesystem::path &file, const DsmGrid &g, const std::string &wkt = {})
{
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = drv ? GDALCreate(drv, file.c_str(), g.nx, g.ny, 1, GDT_Float32, nullptr) : nullptr;
    if (!ds) return false;
    double gt[6] = {g.x0, g.cell, 0, g.y0 + g.ny * g.cell, 0, -g.cell};
    GDALSetGeoTransform(ds, gt);
    if (!wkt.empty()) GDALSetProjection(ds, wkt.c_str());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, DEM_NO_DATA);
    bool ok = true;
    for (int r = 0; r < g.ny && ok; ++r)
        ok = GDALRasterIO(band, GF_Write, 0, r, g.nx, 1,
                          const_cast<float *>(&g.h[static_cast<size_t>(g.ny - 1 - r) * static_cast<size_t>(g.nx)]),
                          g.nx, 1, GDT_Float32, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

}  // namespace varelto::dem::test
