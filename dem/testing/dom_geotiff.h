// Writes a stored orthophoto as one north-up GeoTIFF through GDAL, for the
// tests and the benchmark: row 0 of the file is the DOM's northern row, the
// geotransform is (x0, cell, 0, y0 + rows x cell, 0, -cell) in the project's
// coordinates (the plane's centre added for a level plane; for a zero
// centre these are the dom_t's own values) and the SRS is the project's
// projection definition.
#pragma once

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cstring>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

inline bool write_dom_geotiff(vexa_t *ctx, dom_t *dom, const std::string &path, std::string &error)
{
    if (!ctx || !dom || dom->nx < 1 || dom->ny < 1 || !dom->tiles) {
        error = "no orthophoto tiles";
        return false;
    }
    GDALAllRegister();
    const int tile = DEM_TILE_SIZE;
    const int cols = dom->nx * tile, rows = dom->ny * tile;
    const GDALDataType type = dom->type == 2 ? GDT_UInt16 : GDT_Byte;
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    const char *options[] = {"COMPRESS=LZW", "TILED=YES", "BIGTIFF=IF_SAFER", nullptr};
    GDALDatasetH ds = driver ? GDALCreate(driver, path.c_str(), cols, rows, dom->channels, type,
                                          const_cast<char **>(options))
                             : nullptr;
    if (!ds) {
        error = "cannot create " + path;
        return false;
    }
    const bool level = dom->proj1 == 0 && dom->proj2 == 0 && dom->proj3 == 1 && dom->proj4 == 0 && dom->proj5 == 1 &&
                       dom->proj6 == 0;
    const double ex = level ? dom->proj7 : 0, ny = level ? dom->proj8 : 0;
    double gt[6] = {dom->x0 + ex, dom->cell, 0, dom->y0 + rows * dom->cell + ny, 0, -dom->cell};
    GDALSetGeoTransform(ds, gt);
    if (ctx->projcfg.args[0]) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        if (OSRSetFromUserInput(srs, ctx->projcfg.args) == OGRERR_NONE) {
            char *wkt = nullptr;
            OSRExportToWkt(srs, &wkt);
            GDALSetProjection(ds, wkt);
            CPLFree(wkt);
        }
        OSRDestroySpatialReference(srs);
    }
    bool ok = vexa_begin_import_dom(ctx) == 1 || ctx->edition == 2;
    const size_t pixel = size_t(dom->channels) * dom->type;
    std::vector<uint8_t> px(size_t(tile) * tile * pixel), row(size_t(tile) * dom->type);
    for (int t = 0; t < dom->nx * dom->ny && ok; ++t) {
        const dom_tile_t &dt = dom->tiles[t];
        std::memset(px.data(), 0, px.size());
        vexa_import_dom_tile(ctx, dom, t, px.data(), nullptr);
        for (int y = 0; y < tile && ok; ++y) {
            const int file_row = rows - 1 - (dt.row * tile + y);
            for (int b = 0; b < dom->channels && ok; ++b) {
                for (int x = 0; x < tile; ++x)
                    std::memcpy(&row[size_t(x) * dom->type], &px[(size_t(y) * tile + x) * pixel + size_t(b) * dom->type],
                                dom->type);
                ok = GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Write, dt.col * tile, file_row, tile, 1, row.data(),
                                  tile, 1, type, 0, 0) == CE_None;
            }
        }
    }
    GDALClose(ds);
    vexa_end_import_dom(ctx);
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace varelto::dem::test
