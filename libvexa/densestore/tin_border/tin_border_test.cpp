// The border crop of a TIN tile and the pieces shared by the TIN operations,
// on small hand-built meshes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <map>
#include <set>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_border/tin_border.h"
#include "mathlib/vexamath.h"

namespace varelto::test {
namespace {

using densestore::tin_cell_key;
using densestore::tin_face_key;
using densestore::tin_is_degenerate;
using densestore::tin_tile_tolerance;

TEST(TinBorderPieces, ToleranceCellKeysAndDegenerateTest)
{
    tile_t t{};
    t.maxx = 100;
    t.maxy = 50;
    t.maxz = 10;
    EXPECT_DOUBLE_EQ(tin_tile_tolerance(&t), 0.000101);
    EXPECT_EQ(tin_tile_tolerance(nullptr), 0.0);
    // Cell index along x for res 0.04, and the clamp at both ends.
    const struct {
        double x;
        uint32_t i;
    } cells[] = {{0.05, 1}, {0.07, 2}, {-3.0, 0}, {1e9, 65535}};
    for (const auto &c : cells) EXPECT_EQ(tin_cell_key(t, 0.04, c.x, 0, 0), encode_morton3d(c.i, 0, 0)) << c.x;
    EXPECT_NE(tin_cell_key(t, 0.04, 0, 0.05, 0), tin_cell_key(t, 0.04, 0, 0, 0.05));
    EXPECT_EQ(tin_face_key(0.05, 0.07, 0, 0, 0.04), (uint64_t{1} << 32) | 2u);
    EXPECT_EQ(tin_face_key(-1, 1e12, 0, 0, 0.04), 0xffffffffull);

    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, d[3] = {2, 1e-7, 0}, e[3] = {2, 1e-5, 0};
    EXPECT_FALSE(tin_is_degenerate(a, b, c));
    EXPECT_TRUE(tin_is_degenerate(a, a, c));
    EXPECT_TRUE(tin_is_degenerate(a, b, d));  // sine 5e-8
    EXPECT_FALSE(tin_is_degenerate(a, b, e));  // sine 5e-6
}

class TinCrop : public testing::Test {
protected:
    // One tile with the box [0, 10]^3, res 10/1024.
    TinCrop() { lay_grid(ctx.get(), 1, 1, 1, 10.0); }
    tile_t &tile(int i = 0) { return ctx->tile[i]; }
    int32_t v(double x, double y, double z, int32_t level = 0) { return add_vertex(ctx.get(), 0, x, y, z, level); }
    int32_t tri(int32_t a, int32_t b, int32_t c, int32_t level = 0) { return add_tri(ctx.get(), 0, a, b, c, level); }
    Context ctx;
};

TEST_F(TinCrop, EmptyTileIsLeftAlone)
{
    EXPECT_EQ(vexa_tin_crop_cgal(ctx.get(), 0), 0);
    v(1, 1, 1);
    EXPECT_EQ(vexa_tin_crop_cgal(ctx.get(), 0), 0);
    EXPECT_EQ(tile().nvertex, 1);
    EXPECT_EQ(vexa_tin_crop_cgal(ctx.get(), 5), 0);
    EXPECT_EQ(vexa_tin_crop_cgal(nullptr, 0), 0);
}

TEST_F(TinCrop, CutsAtTheFacesAndWeldsSharedCuts)
{
    // Inside, unchanged.
    const int32_t i1 = v(1, 1, 5), i2 = v(2, 1, 5), i3 = v(1, 2, 5);
    tri(i1, i2, i3);
    // Two triangles sharing the edge p-q that crosses x = maxx.
    const int32_t p = v(9, 4, 5), q = v(12, 6, 5), r = v(8, 7, 5), s = v(11, 3, 5);
    tri(p, q, r);
    tri(p, s, q);
    // Wholly outside, and deleted.
    const int32_t o1 = v(20, 1, 5), o2 = v(21, 1, 5), o3 = v(20, 2, 5);
    tri(o1, o2, o3);
    tri(i1, i2, i3, -1);
    // A vertex less than tol past maxy: not cut there.
    const int32_t n1 = v(4, 9, 5), n2 = v(5, 10.000005, 5), n3 = v(3, 10.000005, 5);
    tri(n1, n2, n3);
    const int32_t nv = tile().nvertex;

    const int32_t kept = vexa_tin_crop_cgal(ctx.get(), 0);
    EXPECT_EQ(kept, tile().ntri);
    EXPECT_GE(tile().nvertex, nv);  // no vertex removed
    const double tol = tin_tile_tolerance(&tile());
    std::map<int32_t, int> uses_at_maxx;
    int inside_found = 0, near_found = 0;
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &t = tile().tri[k];
        EXPECT_EQ(t.id, k + 1);
        EXPECT_EQ(t.level, 0);
        for (int32_t id : {t.va, t.vb, t.vc}) {
            const vertex_t &w = tile().vertex[id - 1];
            EXPECT_LE(w.x, 10 + tol);
            EXPECT_LE(w.y, 10 + tol);
            if (w.x == 10.0) ++uses_at_maxx[id];
        }
        std::set<double> xs{tile().vertex[t.va - 1].x, tile().vertex[t.vb - 1].x, tile().vertex[t.vc - 1].x};
        if (xs == std::set<double>{1, 2}) ++inside_found;
        if (tile().vertex[t.vb - 1].y == 10.000005 || tile().vertex[t.vc - 1].y == 10.000005) ++near_found;
    }
    EXPECT_EQ(inside_found, 1);
    EXPECT_EQ(near_found, 1);
    // The crossing edge is cut once: one vertex at x = 10 on p-q, shared by
    // both triangles (plus one on each other crossing edge).
    ASSERT_EQ(uses_at_maxx.size(), 3u);
    int shared = 0;
    for (const auto &[id, n] : uses_at_maxx) {
        const vertex_t &w = tile().vertex[id - 1];
        if (std::fabs(w.y - (4 + 2.0 / 3)) < 1e-9) {
            ++shared;
            EXPECT_GE(n, 2);
        }
    }
    EXPECT_EQ(shared, 1);
}

TEST_F(TinCrop, CutsKeepTheLevelAndStayOnTheirEdge)
{
    // Level-2 triangle crossing x = 0: the cut at (0, 1, 5) falls into the
    // weld cell of an existing level-0 vertex, which it leaves alone (taking
    // it would move the cut off its edge and may fold the surface); the cuts
    // are new level-2 vertices exactly on the plane and on their edges.
    const int32_t existing = v(0.001, 1.002, 5);
    const int32_t a = v(-1, 1, 5), b = v(1, 1, 5), c = v(1, 3, 5);
    tri(a, b, c, 2);
    tri(existing, b, c);  // keeps `existing` in use
    vexa_tin_crop_cgal(ctx.get(), 0);
    int level2 = 0;
    std::set<std::array<double, 3>> cuts;
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &t = tile().tri[k];
        if (t.level != 2) continue;
        ++level2;
        for (int32_t id : {t.va, t.vb, t.vc}) {
            const vertex_t &w = tile().vertex[id - 1];
            EXPECT_FALSE(w.x == 0.001) << "the cut took the nearby vertex";
            EXPECT_GE(w.x, 0.0);
            if (w.x == 0.0) {
                EXPECT_EQ(w.level, 2);
                cuts.insert({w.x, w.y, w.z});
            }
        }
    }
    EXPECT_GE(level2, 1);
    EXPECT_EQ(cuts, (std::set<std::array<double, 3>>{{0, 1, 5}, {0, 2, 5}}));
    for (int32_t i = 0; i < tile().nvertex; ++i) {
        if (tile().vertex[i].x == 0.001) {
            EXPECT_EQ(tile().vertex[i].level, 0);
        }
    }
}

// A corner less than tol inside the cut plane is the cut itself: the edges
// from it to corners outside are not cut a hair away from it.
TEST_F(TinCrop, ACornerOnThePlaneIsItsOwnCut)
{
    const double tol = tin_tile_tolerance(&tile());
    const int32_t on = v(10 - tol / 2, 5, 5), in = v(8, 4, 5), out = v(12, 6, 5), in2 = v(8, 7, 5);
    tri(in, out, on);
    tri(in, on, in2);
    const int32_t nv = tile().nvertex;
    vexa_tin_crop_cgal(ctx.get(), 0);
    // One new vertex (on in-out); the out-on edge is cut at `on`.
    int32_t used_new = 0;
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &t = tile().tri[k];
        for (int32_t id : {t.va, t.vb, t.vc}) {
            const vertex_t &w = tile().vertex[id - 1];
            EXPECT_LE(w.x, 10 + tol);
            used_new += w.x == 10.0;
        }
    }
    EXPECT_EQ(tile().nvertex, nv + 1);
    EXPECT_EQ(tile().ntri, 2);
    EXPECT_EQ(used_new, 1);
}

TEST_F(TinCrop, BorderVerticesMoveOntoTheNeighbours)
{
    lay_grid(ctx.get(), 2, 1, 1, 10.0);
    ctx->unit = 0;  // only the alignment before the cut
    // Tile 1 spans x 10..20; its vertex on minx near the neighbour's vertex.
    const int32_t n = add_vertex(ctx.get(), 0, 10.0, 5.0001, 4.9999);
    add_vertex(ctx.get(), 0, 9, 5, 5);
    add_tri(ctx.get(), 0, n, n + 1, n + 1);
    const int32_t a = add_vertex(ctx.get(), 1, 10.00000001, 5.0, 5.0), b = add_vertex(ctx.get(), 1, 12, 5, 5),
                  c = add_vertex(ctx.get(), 1, 12, 7, 5);
    add_tri(ctx.get(), 1, a, b, c);
    vexa_tin_crop_cgal(ctx.get(), 1);
    bool found = false;
    for (int32_t k = 0; k < ctx->tile[1].nvertex; ++k) {
        const vertex_t &w = ctx->tile[1].vertex[k];
        if (w.x == 10.0 && w.y == 5.0001 && w.z == 4.9999) found = true;
    }
    EXPECT_TRUE(found);
}


// Which vertex ids the triangles use (index = id).
std::vector<char> used_ids(const tile_t &t)
{
    std::vector<char> used(static_cast<size_t>(t.nvertex) + 1, 0);
    for (int32_t r = 0; r < t.ntri; ++r) used[t.tri[r].va] = used[t.tri[r].vb] = used[t.tri[r].vc] = 1;
    return used;
}

TEST(TinCropBlockSmall, TilesMeetOnSharedBitIdenticalBorders)
{
    VARELTO_REQUIRE(small_block(), "shared data set 'block-small' is absent");
    BlockSmallTiles tiles("dsm.tif");
    ASSERT_TRUE(tiles.error.empty()) << tiles.error;
    vexa_t *ctx = tiles.ctx;
    const truth::Raster &dsm = tiles.raster;
    for (int32_t k = 0; k < ctx->ntile; ++k) mesh_raster(ctx, k, dsm);
    for (int32_t k = 0; k < ctx->ntile; ++k) {
        ASSERT_GT(vexa_tin_crop_cgal(ctx, k), 0) << k;
        const tile_t &t = ctx->tile[k];
        const double tol = tin_tile_tolerance(&t);
        const double lo[3] = {t.minx, t.miny, t.minz}, hi[3] = {t.maxx, t.maxy, t.maxz};
        for (int32_t r = 0; r < t.ntri; ++r) {
            const tri_t &tr = t.tri[r];
            const int32_t c[3] = {tr.va, tr.vb, tr.vc};
            for (int e = 0; e < 3; ++e) {
                const vertex_t &w = t.vertex[c[e] - 1];
                const double p[3] = {w.x, w.y, w.z};
                for (int a = 0; a < 3; ++a) {
                    EXPECT_GE(p[a], lo[a] - tol);
                    EXPECT_LE(p[a], hi[a] + tol);
                }
            }
        }
        // Cut vertices (made by the crop, off the 0.5 m lattice) lie exactly
        // on a plane, and no two vertices share a position.
        std::set<std::array<double, 3>> seen;
        const auto used = used_ids(t);
        for (int32_t i = 0; i < t.nvertex; ++i) {
            const vertex_t &w = t.vertex[i];
            if (!used[i + 1]) continue;
            EXPECT_TRUE(seen.insert({w.x, w.y, w.z}).second) << k << " " << i;
            const bool on_lattice = std::fmod(w.x, 0.5) == 0 && std::fmod(w.y, 0.5) == 0;
            if (!on_lattice) {
                EXPECT_TRUE(w.x == t.minx || w.x == t.maxx || w.y == t.miny || w.y == t.maxy) << w.x << " " << w.y;
            }
        }
    }
    // Shared faces: the border vertices of both tiles are the same points.
    for (int32_t k = 0; k < ctx->ntile; ++k) {
        const tile_t &t = ctx->tile[k];
        const tile_t *n = densestore::tin_face_neighbour(ctx, t, 0, 1);
        if (!n) continue;
        std::set<std::array<double, 3>> mine, theirs;
        const auto used = used_ids(t), used_n = used_ids(*n);
        for (int32_t i = 0; i < t.nvertex; ++i)
            if (t.vertex[i].x == t.maxx && used[i + 1]) mine.insert({t.vertex[i].x, t.vertex[i].y, t.vertex[i].z});
        for (int32_t i = 0; i < n->nvertex; ++i)
            if (n->vertex[i].x == n->minx && used_n[i + 1]) theirs.insert({n->vertex[i].x, n->vertex[i].y, n->vertex[i].z});
        EXPECT_GT(mine.size(), 10u);
        EXPECT_EQ(mine, theirs) << k;
    }

    // The TIN job's chain on one tile reloads equal.
    ctx->tincfg.loddepth = 3;
    vexa_tin_simplify_meshopt(ctx, 0);
    vexa_tin_add_lod_skirts(ctx, 0);
    vexa_tin_cal_normal(ctx, 0);
    const tile_t &t0 = ctx->tile[0];
    const std::vector<vertex_t> vs(t0.vertex, t0.vertex + t0.nvertex);
    const std::vector<tri_t> ts(t0.tri, t0.tri + t0.ntri);
    vexa_begin_export_tin(ctx);
    ASSERT_EQ(vexa_export_tin(ctx, 0), 1);
    vexa_end_export_tin(ctx);
    vexa_free_tin(ctx, 0);
    vexa_begin_import_tin(ctx);
    ASSERT_EQ(vexa_import_tin(ctx, 0), 1);
    vexa_end_import_tin(ctx);
    ASSERT_EQ(static_cast<size_t>(ctx->tile[0].nvertex), vs.size());
    ASSERT_EQ(static_cast<size_t>(ctx->tile[0].ntri), ts.size());
    for (size_t i = 0; i < vs.size(); ++i) {
        const vertex_t &w = ctx->tile[0].vertex[i];
        EXPECT_EQ(w.level, vs[i].level);
        EXPECT_EQ(std::memcmp(&w.x, &vs[i].x, 3 * sizeof(double)), 0) << i;
    }
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(std::memcmp(&ctx->tile[0].tri[i], &ts[i], sizeof(tri_t)), 0);
}

}  // namespace
}  // namespace varelto::test
