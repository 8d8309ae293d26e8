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

// The segments of a set of polylines in a grid of square buckets, for the
// distance of a point to the nearest of them: the rings of buckets around
// the point are searched until no farther bucket can hold a nearer segment.
class SegmentGrid {
public:
    explicit SegmentGrid(const std::vector<const Polyline *> &lines)
    {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        size_t nseg = 0;
        for (const Polyline *l : lines) {
            for (size_t i = 0; i < l->x.size(); ++i) {
                x0 = std::min(x0, l->x[i]), x1 = std::max(x1, l->x[i]);
                y0 = std::min(y0, l->y[i]), y1 = std::max(y1, l->y[i]);
            }
            nseg += l->x.size() == 1 ? 1 : l->x.size() > 0 ? l->x.size() - 1 : 0;
        }
        if (nseg == 0) return;
        x0_ = x0, y0_ = y0;
        // Buckets about twice the mean segment, at most four per segment.
        double length = 0;
        for (const Polyline *l : lines)
            for (size_t k = 0; k + 1 < l->x.size(); ++k) length += std::hypot(l->x[k + 1] - l->x[k], l->y[k + 1] - l->y[k]);
        const double extent = std::max({x1 - x0, y1 - y0, 1e-9});
        side_ = std::max({2 * length / double(nseg), std::sqrt((x1 - x0) * (y1 - y0) / (4.0 * double(nseg))),
                          extent / 2048, 1e-9});
        nx_ = int((x1 - x0) / side_) + 1, ny_ = int((y1 - y0) / side_) + 1;
        // Segments per bucket counted, then placed (buckets as ranges of
        // one array).
        start_.assign(size_t(nx_) * size_t(ny_) + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                for (size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
                items_.resize(start_.back());
            }
            for (const Polyline *l : lines)
                for (size_t k = 0; k < l->x.size() && (k + 1 < l->x.size() || l->x.size() == 1); ++k) {
                    const size_t e = l->x.size() == 1 ? k : k + 1;
                    const int i0 = bx(std::min(l->x[k], l->x[e])), i1 = bx(std::max(l->x[k], l->x[e]));
                    const int j0 = by(std::min(l->y[k], l->y[e])), j1 = by(std::max(l->y[k], l->y[e]));
                    for (int j = j0; j <= j1; ++j)
                        for (int i = i0; i <= i1; ++i) {
                            const size_t b = size_t(j) * nx_ + i;
                            if (pass == 0)
                                ++start_[b + 1];
                            else
                                items_[start_[b]++] = {l->x[k], l->y[k], l->x[e], l->y[e]};
                        }
                }
        }
        // The placing moved each start to its bucket's end: back by one.
        for (size_t b = start_.size() - 1; b > 0; --b) start_[b] = start_[b - 1];
        start_[0] = 0;
    }

    // Distance of (px, py) to the nearest segment; infinite without any.
    double nearest(double px, double py) const
    {
        double best = INFINITY;
        if (items_.empty()) return best;
        const int ci = int(std::floor((px - x0_) / side_)), cj = int(std::floor((py - y0_) / side_));
        const int last = std::max({std::abs(ci), std::abs(ci - nx_ + 1), std::abs(cj), std::abs(cj - ny_ + 1)});
        for (int ring = 0; ring <= last; ++ring) {
            for (int j = cj - ring; j <= cj + ring; ++j)
                for (int i = ci - ring; i <= ci + ring; ++i) {
                    if (std::max(std::abs(i - ci), std::abs(j - cj)) != ring) continue;
                    if (i < 0 || j < 0 || i >= nx_ || j >= ny_) continue;
                    const size_t b = size_t(j) * nx_ + i;
                    const Segment *seg = items_.data() + start_[b], *end = items_.data() + start_[b + 1];
                    for (; seg < end; ++seg) best = std::min(best, seg->distance(px, py));
                }
            if (best <= ring * side_) break;
        }
        return best;
    }

private:
    int bx(double x) const { return std::clamp(int((x - x0_) / side_), 0, nx_ - 1); }
    int by(double y) const { return std::clamp(int((y - y0_) / side_), 0, ny_ - 1); }
    // A segment (a point when both ends are one).
    struct Segment {
        double ax, ay, bx, by;
        double distance(double px, double py) const
        {
            const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
            const double t = std::clamp(len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0, 0.0, 1.0);
            return std::hypot(px - ax - t * dx, py - ay - t * dy);
        }
    };

    double x0_ = 0, y0_ = 0, side_ = 1;
    int nx_ = 0, ny_ = 0;
    std::vector<size_t> start_;
    std::vector<Segment> items_;
};

// Distances of every vertex of `lines` to the nearest line of the same level
// in `reference` (infinite where the level is missing there).
inline std::vector<double> vertex_distances(const std::vector<Polyline> &lines, const std::vector<Polyline> &reference)
{
    // One level's grid at a time.
    std::map<double, std::vector<size_t>> at;
    std::vector<size_t> first(lines.size() + 1, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        at[lines[i].level].push_back(i);
        first[i + 1] = first[i] + lines[i].x.size();
    }
    std::vector<double> d(first.back(), INFINITY);
    const auto ref = by_level(reference);
    for (const auto &[level, which] : at) {
        const auto it = ref.find(level);
        if (it == ref.end()) continue;
        const SegmentGrid grid(it->second);
        for (size_t i : which)
            for (size_t k = 0; k < lines[i].x.size(); ++k) d[first[i] + k] = grid.nearest(lines[i].x[k], lines[i].y[k]);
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
