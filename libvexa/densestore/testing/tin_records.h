// Small helpers of the TIN tests: one vertex or triangle appended to a tile,
// a raster meshed over a tile, block-small's project on its tile grid.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "truth/truth.h"
#include "vexa/tinstore.h"

namespace varelto::test {

inline int32_t add_vertex(vexa_t *ctx, int32_t tile, double x, double y, double z, int32_t level = 0)
{
    vertex_t v{};
    v.level = level;
    v.x = x;
    v.y = y;
    v.z = z;
    return vexa_insert_vertex(ctx, tile, &v);
}

inline int32_t add_tri(vexa_t *ctx, int32_t tile, int32_t a, int32_t b, int32_t c, int32_t level = 0)
{
    tri_t t{0, level, a, b, c};
    return vexa_insert_tri(ctx, tile, &t);
}

// A height raster (block-small's DSM or DEM) meshed over tile k at `step`,
// reaching `reach` into the neighbours as the mesher's meshes do; nodes on a
// global lattice, so the overlapping meshes of two tiles share their
// positions. Each node takes the height of the pixel holding it.
inline void mesh_raster(vexa_t *ctx, int32_t k, const truth::Raster &dsm, double step = 0.5, double reach = 2.0)
{
    const tile_t &t = ctx->tile[k];
    const auto &g = dsm.geotransform;
    const double x0 = std::floor((t.minx - reach) / step) * step, y0 = std::floor((t.miny - reach) / step) * step;
    const int nx = static_cast<int>((t.maxx + reach - x0) / step) + 1,
              ny = static_cast<int>((t.maxy + reach - y0) / step) + 1;
    std::vector<int32_t> id(static_cast<size_t>(nx) * ny, 0);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const double x = x0 + i * step, y = y0 + j * step;
            const int col = static_cast<int>(std::floor((x - g[0]) / g[1]));
            const int row = static_cast<int>(std::floor((y - g[3]) / g[5]));
            if (col < 0 || row < 0 || col >= dsm.width || row >= dsm.height) continue;
            id[static_cast<size_t>(j) * nx + i] =
                add_vertex(ctx, k, x, y, dsm.values[static_cast<size_t>(row) * dsm.width + col]);
        }
    for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
            auto at = [&](int a, int b) { return id[static_cast<size_t>(b) * nx + a]; };
            const int32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            if (!a || !b || !c || !d) continue;
            add_tri(ctx, k, a, c, b);
            add_tri(ctx, k, a, d, c);
        }
}

// A tile's triangles by corner positions, each rotated to start at its
// smallest corner, so that two tiles compare whatever their numbering.
using TinCorner = std::array<double, 3>;
using TinFace = std::array<TinCorner, 3>;
inline std::multiset<TinFace> faces_by_position(const tile_t &t)
{
    std::multiset<TinFace> out;
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        const int32_t ids[3] = {r.va, r.vb, r.vc};
        TinFace f;
        for (int c = 0; c < 3; ++c) f[c] = {t.vertex[ids[c] - 1].x, t.vertex[ids[c] - 1].y, t.vertex[ids[c] - 1].z};
        while (!(f[0] <= f[1] && f[0] <= f[2])) std::rotate(f.begin(), f.begin() + 1, f.end());
        out.insert(f);
    }
    return out;
}

// A patch of nx x ny square cells of edge `step` from (x0, y0), two
// triangles a cell, heights from z(x, y). The two corner cells whose usual
// diagonal would leave a corner triangle hanging on a single edge take the
// other diagonal, so the patch has no piece hanging on one edge. Vertex ids
// row by row, (nx + 1) x (ny + 1).
template <class Height>
std::vector<int32_t> mesh_patch(vexa_t *ctx, int32_t k, double x0, double y0, int nx, int ny, double step,
                                Height z, int32_t level = 0)
{
    std::vector<int32_t> id;
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) {
            const double x = x0 + i * step, y = y0 + j * step;
            id.push_back(add_vertex(ctx, k, x, y, z(x, y), level));
        }
    const auto at = [&](int i, int j) { return id[static_cast<size_t>(j) * (nx + 1) + i]; };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const int32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            const bool flip = (i == nx - 1 && j == 0) || (i == 0 && j == ny - 1);
            if (flip) {
                add_tri(ctx, k, a, b, d, level);
                add_tri(ctx, k, b, c, d, level);
            } else {
                add_tri(ctx, k, a, b, c, level);
                add_tri(ctx, k, a, c, d, level);
            }
        }
    return id;
}

// block-small's oriented project on its level-0 tile grid (3 x 2 x 1) and one
// of its height rasters ("dsm.tif" or "dem.tif"); `error` says what failed.
struct BlockSmallTiles {
    explicit BlockSmallTiles(const char *raster_file)
    {
        const truth::Block *b = small_block();
        if (!b || !pr.ok) {
            error = b ? "the project did not open" : "block-small is absent";
            return;
        }
        ctx = pr.ctx.get();
        truth::fill_oriented_project(ctx, *b, 3, 40);
        ctx->featcfg.level = 0;
        if (vexa_gen_tile(ctx) != 6) error = "block-small's level-0 grid is not 3 x 2 x 1";
        else truth::read_raster(b->dir / raster_file, raster, error);
    }
    Project pr{1, 0};
    vexa_t *ctx = nullptr;
    truth::Raster raster;
    std::string error;
};

}  // namespace varelto::test
