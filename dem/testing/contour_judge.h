// Contour lines as plain polylines for the tests, gdal_contour's lines of a
// GeoTIFF read back through OGR, and the distances between the two sets.
#pragma once

#include <gdal.h>
#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

struct Polyline {
    double level = 0;
    std::vector<double> x, y;
    bool closed() const { return x.size() > 2 && x.front() == x.back() && y.front() == y.back(); }
};

// The lines of a contour tile.
inline std::vector<Polyline> tile_lines(const contour_tile_t &tile)
{
    std::vector<Polyline> out;
    for (int i = 0; i < tile.nlevel; ++i)
        for (int j = 0; j < tile.levels[i].nitem; ++j) {
            const contour_item_t &it = tile.levels[i].items[j];
            out.push_back({tile.levels[i].height, {it.x, it.x + it.npoint}, {it.y, it.y + it.npoint}});
        }
    return out;
}

// A north-up Float32 GeoTIFF of a grid stored south row first (no data
// -32768), its south-west corner at (x0, y0).
inline bool write_grid_tiff(const std::string &path, const std::vector<float> &h, int nx, int ny, double x0, double y0,
                            double cell)
{
    GDALAllRegister();
    GDALDriverH drv = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = drv ? GDALCreate(drv, path.c_str(), nx, ny, 1, GDT_Float32, nullptr) : nullptr;
    if (!ds) return false;
    double gt[6] = {x0, cell, 0, y0 + ny * cell, 0, -cell};
    GDALSetGeoTransform(ds, gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, DEM_NO_DATA);
    bool ok = true;
    for (int r = 0; ok && r < ny; ++r)
        ok = GDALRasterIO(band, GF_Write, 0, ny - 1 - r, nx, 1, const_cast<float *>(h.data() + size_t(r) * nx), nx, 1,
                          GDT_Float32, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

// gdal_contour's lines of band 1 of `tif` at base + k x interval (the
// program of gdal-bin, run into a shapefile in `dir`).
inline bool gdal_contour_lines(const std::string &tif, double interval, double base, const std::string &dir,
                               std::vector<Polyline> &out)
{
    const std::string shp = dir + "/gdal_contour.shp";
    char cmd[2048];
    std::snprintf(cmd, sizeof cmd, "gdal_contour -q -a ELEV -i %.17g -off %.17g '%s' '%s'", interval, base,
                  tif.c_str(), shp.c_str());
    if (std::system(cmd) != 0) return false;
    GDALAllRegister();
    GDALDatasetH ds = GDALOpenEx(shp.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return false;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    const int elev = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "ELEV");
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        Polyline p;
        p.level = OGR_F_GetFieldAsDouble(f, elev);
        for (int i = 0; g && i < OGR_G_GetPointCount(g); ++i) {
            p.x.push_back(OGR_G_GetX(g, i));
            p.y.push_back(OGR_G_GetY(g, i));
        }
        out.push_back(std::move(p));
        OGR_F_Destroy(f);
    }
    GDALClose(ds);
    return true;
}

// Distance of (px, py) to the polyline.
inline double point_line_distance(double px, double py, const Polyline &l)
{
    if (l.x.size() == 1) return std::hypot(px - l.x[0], py - l.y[0]);
    double best = INFINITY;
    for (size_t k = 0; k + 1 < l.x.size(); ++k) {
        const double dx = l.x[k + 1] - l.x[k], dy = l.y[k + 1] - l.y[k], len2 = dx * dx + dy * dy;
        double t = len2 > 0 ? ((px - l.x[k]) * dx + (py - l.y[k]) * dy) / len2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        best = std::min(best, std::hypot(px - l.x[k] - t * dx, py - l.y[k] - t * dy));
    }
    return best;
}

// The largest distance of a vertex of a to the polyline b.
inline double directed_distance(const Polyline &a, const Polyline &b)
{
    double worst = 0;
    for (size_t i = 0; i < a.x.size(); ++i) worst = std::max(worst, point_line_distance(a.x[i], a.y[i], b));
    return worst;
}

inline double hausdorff(const Polyline &a, const Polyline &b)
{
    return std::max(directed_distance(a, b), directed_distance(b, a));
}

inline std::map<double, std::vector<const Polyline *>> by_level(const std::vector<Polyline> &lines)
{
    std::map<double, std::vector<const Polyline *>> m;
    for (const Polyline &l : lines) m[l.level].push_back(&l);
    return m;
}

// Distances of every vertex of `lines` to the nearest line of the same level
// in `reference` (infinite where the level is missing there).
inline std::vector<double> vertex_distances(const std::vector<Polyline> &lines, const std::vector<Polyline> &reference)
{
    const auto ref = by_level(reference);
    std::vector<double> d;
    for (const Polyline &l : lines) {
        const auto it = ref.find(l.level);
        for (size_t i = 0; i < l.x.size(); ++i) {
            double best = INFINITY;
            if (it != ref.end())
                for (const Polyline *r : it->second) best = std::min(best, point_line_distance(l.x[i], l.y[i], *r));
            d.push_back(best);
        }
    }
    return d;
}

// Per level, every line matched to the line of the other set at the least
// Hausdorff distance: the worst of those distances (infinite when the levels
// or line counts differ).
inline double matched_hausdorff(const std::vector<Polyline> &a, const std::vector<Polyline> &b, std::string *why = nullptr)
{
    const auto la = by_level(a), lb = by_level(b);
    if (la.size() != lb.size()) {
        if (why) *why = "level counts " + std::to_string(la.size()) + " and " + std::to_string(lb.size());
        return INFINITY;
    }
    double worst = 0;
    for (const auto &[level, lines] : la) {
        const auto it = lb.find(level);
        if (it == lb.end() || it->second.size() != lines.size()) {
            if (why) *why = "level " + std::to_string(level) + " differs";
            return INFINITY;
        }
        for (const Polyline *l : lines) {
            double best = INFINITY;
            for (const Polyline *r : it->second) best = std::min(best, hausdorff(*l, *r));
            worst = std::max(worst, best);
        }
    }
    return worst;
}

}  // namespace varelto::dem::test
