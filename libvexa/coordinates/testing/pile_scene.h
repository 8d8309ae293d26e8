// Stockpile scenes for the volume tests and benchmark: ground points and
// piles in a context, dense points stored into a laid tile grid, and the
// reference volumes integrated cell by cell from a raster read through GDAL.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "truth/truth.h"
#include "vexa/coordinates.h"
#include "vexa/densestore.h"
#include "vexa/records.h"

namespace varelto::test {

using Xyz = std::array<double, 3>;

// A point with coordinates at p of the given type (3 measured, 5 tie point).
inline wpt_t point_at(const Xyz &p, int type)
{
    wpt_t w{};
    w.type = type;
    w.x = p[0];
    w.y = p[1];
    w.z = p[2];
    w.coord = 1;
    return w;
}

inline int add_ground_point(vexa_t *ctx, const Xyz &p)
{
    wpt_t w = point_at(p, 3);
    return vexa_insert_gpt(ctx, &w);
}

inline int add_tie_point(vexa_t *ctx, const Xyz &p)
{
    wpt_t w = point_at(p, 5);
    return vexa_insert_wpt(ctx, &w);
}

// A pile over new ground points at `ring`, with its base choice, also
// written into the geometry file when the context has a project.
inline int add_pile(vexa_t *ctx, const std::vector<Xyz> &ring, int type)
{
    std::vector<int> ids;
    for (const Xyz &p : ring) ids.push_back(add_ground_point(ctx, p));
    const int id = vexa_insert_pile(ctx, static_cast<int>(ids.size()), ids.data());
    if (geo_t *g = vexa_get_pile(ctx, id)) g->type = type;
    if (ctx->path[0]) vexa_save_insert_pile(ctx, id);
    return id;
}

// `n` points on the circle of radius r about (cx, cy), heights from `z`.
template <typename Height>
std::vector<Xyz> circle(double cx, double cy, double r, int n, Height z)
{
    std::vector<Xyz> out;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
        out.push_back({x, y, z(x, y)});
    }
    return out;
}

// Stores the points as the dense points of the tiles of the grid laid in
// the context (each into the tile whose box holds it; others are dropped).
inline bool store_dense_points(vexa_t *ctx, const std::vector<Xyz> &points)
{
    std::map<int, std::vector<dpoint_t>> by_tile;
    for (const Xyz &p : points)
        for (int t = 0; t < ctx->ntile; ++t) {
            const tile_t &b = ctx->tile[t];
            if (p[0] < b.minx || p[0] >= b.maxx || p[1] < b.miny || p[1] >= b.maxy || p[2] < b.minz ||
                p[2] >= b.maxz)
                continue;
            auto &list = by_tile[t];
            dpoint_t d{};
            d.id = static_cast<int32_t>(list.size()) + 1;
            d.x = p[0];
            d.y = p[1];
            d.z = p[2];
            d.nz = 1.0;
            list.push_back(d);
            break;
        }
    if (vexa_begin_export_dpt(ctx) != 1) return false;
    bool ok = true;
    for (auto &[t, list] : by_tile) {
        ok = ok && vexa_reserve_dpt(ctx, t, static_cast<int32_t>(list.size())) == 1;
        if (!ok) break;
        std::copy(list.begin(), list.end(), ctx->tile[t].dpt);
        ctx->tile[t].ndpt = static_cast<int32_t>(list.size());
        ok = vexa_export_dpt(ctx, t) == 1;
        vexa_free_dpt(ctx, t);
    }
    vexa_end_export_dpt(ctx);
    return ok;
}

// Crossing-number test of (x, y) against a closed ring.
inline bool ring_contains(const std::vector<Xyz> &ring, double x, double y)
{
    bool in = false;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const Xyz &a = ring[i], &b = ring[j];
        if ((a[1] > y) != (b[1] > y) && x < a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1])) in = !in;
    }
    return in;
}

// The raster's height at (x, y), bilinear between cell centres; NaN off
// the raster or on a no-data cell.
inline double raster_height(const truth::Raster &r, double x, double y)
{
    const auto &g = r.geotransform;
    const double col = (x - g[0]) / g[1] - 0.5, row = (y - g[3]) / g[5] - 0.5;
    const int c0 = static_cast<int>(std::floor(col)), r0 = static_cast<int>(std::floor(row));
    if (c0 < 0 || r0 < 0 || c0 + 1 >= r.width || r0 + 1 >= r.height) return NAN;
    const double fc = col - c0, fr = row - r0;
    double z[4];
    for (int k = 0; k < 4; ++k) {
        z[k] = r.values[static_cast<size_t>(r0 + k / 2) * r.width + c0 + k % 2];
        if (r.has_nodata && z[k] == r.nodata) return NAN;
    }
    return (1 - fr) * ((1 - fc) * z[0] + fc * z[1]) + fr * ((1 - fc) * z[2] + fc * z[3]);
}

struct RasterVolume {
    double fill = 0, exca = 0;
    long cells = 0;
};

// Material above (exca) and below (fill) the plane a x + b y + c z + d = 0
// (c non-zero) in the raster's cells whose centre lies inside the ring.
inline RasterVolume integrate_raster(const truth::Raster &r, const std::vector<Xyz> &ring, const double plane[4])
{
    double x0 = ring[0][0], x1 = x0, y0 = ring[0][1], y1 = y0;
    for (const Xyz &p : ring) {
        x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
        y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    }
    const auto &g = r.geotransform;
    const int c0 = std::max(0, static_cast<int>((x0 - g[0]) / g[1]) - 1);
    const int c1 = std::min(r.width - 1, static_cast<int>((x1 - g[0]) / g[1]) + 1);
    const int r0 = std::max(0, static_cast<int>((y1 - g[3]) / g[5]) - 1);
    const int r1 = std::min(r.height - 1, static_cast<int>((y0 - g[3]) / g[5]) + 1);
    const double cell = std::fabs(g[1] * g[5]);
    RasterVolume out;
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            const double x = g[0] + (col + 0.5) * g[1], y = g[3] + (row + 0.5) * g[5];
            if (!ring_contains(ring, x, y)) continue;
            const double z = r.values[static_cast<size_t>(row) * r.width + col];
            const double base = -(plane[0] * x + plane[1] * y + plane[3]) / plane[2];
            out.exca += std::max(z - base, 0.0) * cell;
            out.fill += std::max(base - z, 0.0) * cell;
            ++out.cells;
        }
    return out;
}

}  // namespace varelto::test
