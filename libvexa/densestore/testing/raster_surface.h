// Height rasters and TIN levels side by side in the TIN tests: the raster's
// bilinear height, a regular grid TIN over a raster's extent, the surface of
// one level of a tile, and block-small's DSM as a grid TIN with its
// vertical error, next to which a peer's index lists can be measured.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "truth/truth.h"
#include "vexa/tinstore.h"

namespace varelto::test {

// Bilinear between the pixel centres (clamped to the outermost ones).
inline double raster_height(const truth::Raster &r, double x, double y)
{
    const auto &g = r.geotransform;
    const double u = (x - g[0]) / g[1] - 0.5, v = (y - g[3]) / g[5] - 0.5;
    const int i = std::clamp(static_cast<int>(std::floor(u)), 0, r.width - 2),
              j = std::clamp(static_cast<int>(std::floor(v)), 0, r.height - 2);
    const double fu = std::clamp(u - i, 0.0, 1.0), fv = std::clamp(v - j, 0.0, 1.0);
    const auto at = [&](int a, int b) { return double(r.values[static_cast<size_t>(b) * r.width + a]); };
    return (1 - fv) * ((1 - fu) * at(i, j) + fu * at(i + 1, j)) + fv * ((1 - fu) * at(i, j + 1) + fu * at(i + 1, j + 1));
}

// The raster's extent (x0, y0 lower left; x1, y1 upper right).
struct RasterExtent {
    double x0, y0, x1, y1;
};
inline RasterExtent raster_extent(const truth::Raster &r)
{
    const auto &g = r.geotransform;
    const double xa = g[0], xb = g[0] + r.width * g[1], ya = g[3], yb = g[3] + r.height * g[5];
    return {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

// A grid of nx x ny nodes spanning the raster's extent (corners included)
// on the raster's bilinear surface, meshed into tile k as two level-0
// triangles per cell, counter-clockwise seen from above.
inline void grid_raster_tin(vexa_t *ctx, int32_t k, const truth::Raster &r, int nx, int ny)
{
    const RasterExtent e = raster_extent(r);
    vexa_reserve_vertex(ctx, k, nx * ny);
    vexa_reserve_tri(ctx, k, 2 * (nx - 1) * (ny - 1));
    std::vector<int32_t> id(static_cast<size_t>(nx) * ny);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const double x = i == nx - 1 ? e.x1 : e.x0 + (e.x1 - e.x0) * i / (nx - 1);
            const double y = j == ny - 1 ? e.y1 : e.y0 + (e.y1 - e.y0) * j / (ny - 1);
            id[static_cast<size_t>(j) * nx + i] = add_vertex(ctx, k, x, y, raster_height(r, x, y));
        }
    const auto at = [&](int i, int j) { return id[static_cast<size_t>(j) * nx + i]; };
    for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
            add_tri(ctx, k, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add_tri(ctx, k, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
}

// The surface of one level: heights at (x, y) through a grid of buckets
// over the tile's x-y box; NaN where no triangle of the level covers the
// point.
class LevelSurface {
public:
    LevelSurface(const tile_t &t, int32_t level) : t_(t), buckets_(static_cast<size_t>(n_) * n_)
    {
        for (int32_t k = 0; k < t.ntri; ++k) {
            const tri_t &r = t.tri[k];
            if (r.level != level) continue;
            const vertex_t &a = t.vertex[r.va - 1], &b = t.vertex[r.vb - 1], &c = t.vertex[r.vc - 1];
            const int i0 = cell(std::min({a.x, b.x, c.x}), t.minx, t.maxx),
                      i1 = cell(std::max({a.x, b.x, c.x}), t.minx, t.maxx),
                      j0 = cell(std::min({a.y, b.y, c.y}), t.miny, t.maxy),
                      j1 = cell(std::max({a.y, b.y, c.y}), t.miny, t.maxy);
            for (int j = j0; j <= j1; ++j)
                for (int i = i0; i <= i1; ++i) buckets_[static_cast<size_t>(j) * n_ + i].push_back(k);
        }
    }
    double height(double x, double y) const
    {
        const int i = cell(x, t_.minx, t_.maxx), j = cell(y, t_.miny, t_.maxy);
        for (int32_t k : buckets_[static_cast<size_t>(j) * n_ + i]) {
            const tri_t &r = t_.tri[k];
            const vertex_t &a = t_.vertex[r.va - 1], &b = t_.vertex[r.vb - 1], &c = t_.vertex[r.vc - 1];
            const double d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
            if (std::fabs(d) < 1e-15) continue;
            const double l1 = ((b.y - c.y) * (x - c.x) + (c.x - b.x) * (y - c.y)) / d;
            const double l2 = ((c.y - a.y) * (x - c.x) + (a.x - c.x) * (y - c.y)) / d;
            const double l3 = 1 - l1 - l2;
            if (l1 >= -1e-9 && l2 >= -1e-9 && l3 >= -1e-9) return l1 * a.z + l2 * b.z + l3 * c.z;
        }
        return NAN;
    }

private:
    int cell(double v, double lo, double hi) const
    {
        return std::clamp(static_cast<int>(std::floor((v - lo) / (hi - lo) * n_)), 0, n_ - 1);
    }
    const tile_t &t_;
    static constexpr int n_ = 64;
    std::vector<std::vector<int32_t>> buckets_;
};

// Block-small's DSM as a grid TIN of nx x ny nodes over the raster's extent
// (301 x 251: 150,000 triangles), in the one tile of a grid whose box holds
// it; `ok` is false when the data set is absent. `vertex` and `tri` keep the
// input.
struct DsmGridTile {
    DsmGridTile(int nx, int ny)
    {
        const truth::Block *b = small_block();
        std::string error;
        if (!b || !truth::read_raster(b->dir / "dsm.tif", dsm, error)) return;
        const RasterExtent e = raster_extent(dsm);
        const double zmin = *std::min_element(dsm.values.begin(), dsm.values.end());
        lay_grid(ctx.get(), 1, 1, 1, std::max(e.x1 - e.x0, e.y1 - e.y0), e.x0, e.y0, std::floor(zmin) - 1);
        grid_raster_tin(ctx.get(), 0, dsm, nx, ny);
        const tile_t &t = ctx->tile[0];
        vertex.assign(t.vertex, t.vertex + t.nvertex);
        tri.assign(t.tri, t.tri + t.ntri);
        ok = t.ntri == 2 * (nx - 1) * (ny - 1);
    }

    // Puts the input back into the tile.
    void reload()
    {
        vexa_free_tin(ctx.get(), 0);
        vexa_reserve_vertex(ctx.get(), 0, static_cast<int32_t>(vertex.size()));
        vexa_reserve_tri(ctx.get(), 0, static_cast<int32_t>(tri.size()));
        for (vertex_t v : vertex) vexa_insert_vertex(ctx.get(), 0, &v);
        for (tri_t r : tri) vexa_insert_tri(ctx.get(), 0, &r);
    }

    // RMS of (surface - raster) of a level at every fourth cell centre in
    // each direction; `missed` counts the centres no triangle covers.
    double vertical_rms(const tile_t &t, int32_t level, int *missed = nullptr) const
    {
        const LevelSurface surface(t, level);
        const auto &g = dsm.geotransform;
        double sum = 0;
        int n = 0, holes = 0;
        for (int row = 0; row < dsm.height; row += 4)
            for (int col = 0; col < dsm.width; col += 4) {
                const double h = surface.height(g[0] + (col + 0.5) * g[1], g[3] + (row + 0.5) * g[5]);
                if (std::isnan(h)) {
                    ++holes;
                    continue;
                }
                const double d = h - dsm.values[static_cast<size_t>(row) * dsm.width + col];
                sum += d * d;
                ++n;
            }
        if (missed) *missed = holes;
        return n ? std::sqrt(sum / n) : NAN;
    }

    // The input for an index-based peer: float positions relative to the
    // box corner, and 0-based corner indices.
    std::vector<float> positions() const
    {
        const tile_t &t = ctx->tile[0];
        std::vector<float> out;
        for (const vertex_t &v : vertex)
            for (double c : {v.x - t.minx, v.y - t.miny, v.z - t.minz}) out.push_back(static_cast<float>(c));
        return out;
    }
    std::vector<unsigned> indices() const
    {
        std::vector<unsigned> out;
        for (const tri_t &r : tri)
            for (int32_t id : {r.va, r.vb, r.vc}) out.push_back(static_cast<unsigned>(id - 1));
        return out;
    }

    // A tile with this tile's box over the input vertices and `tris`, for
    // measuring a peer's mesh; `tris` must outlive it.
    tile_t peer_tile(std::vector<tri_t> &tris)
    {
        tile_t t = ctx->tile[0];
        t.vertex = vertex.data();
        t.nvertex = static_cast<int32_t>(vertex.size());
        t.tri = tris.data();
        t.ntri = static_cast<int32_t>(tris.size());
        return t;
    }

    Context ctx;
    truth::Raster dsm;
    std::vector<vertex_t> vertex;
    std::vector<tri_t> tri;
    bool ok = false;
};

// Appends the triangles of a 0-based index list at `level`.
inline void append_indexed(std::vector<tri_t> &tris, const std::vector<unsigned> &indices, int32_t level)
{
    for (size_t k = 0; k + 2 < indices.size(); k += 3)
        tris.push_back(tri_t{0, level, int32_t(indices[k] + 1), int32_t(indices[k + 1] + 1), int32_t(indices[k + 2] + 1)});
}

}  // namespace varelto::test
