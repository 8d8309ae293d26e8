// Levels of detail by meshoptimizer and the curtains between them, on
// hand-built meshes and a smooth synthetic terrain.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/raster_surface.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_border/tin_border.h"
#include "densestore/tin_levels/tin_levels.h"
#include "densestore/tin_levels/tin_skirts.h"
#include "mesh/testing/tin_level_checks.h"

namespace varelto::test {
namespace {

double terrain(double x, double y)
{
    return 5 + 1.5 * std::sin(x * 0.6) * std::cos(y * 0.45) + 0.3 * std::sin(x * 2.1 + y * 1.3);
}

// A regular grid of n x n cells over the tile's x-y box on the terrain.
void grid_terrain(vexa_t *ctx, int32_t tile, int n)
{
    const tile_t &t = ctx->tile[tile];
    const double x0 = t.minx, y0 = t.miny, dx = (t.maxx - t.minx) / n, dy = (t.maxy - t.miny) / n;
    std::vector<int32_t> ids;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double x = i == n ? t.maxx : x0 + i * dx, y = j == n ? t.maxy : y0 + j * dy;
            ids.push_back(add_vertex(ctx, tile, x, y, terrain(x, y)));
        }
    const auto at = [&](int i, int j) { return ids[static_cast<size_t>(j * (n + 1) + i)]; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            add_tri(ctx, tile, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add_tri(ctx, tile, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
}

TEST(TinLevels, TargetRule)
{
    const struct {
        size_t n;
        int level;
        size_t target;
    } cases[] = {{3000000, 1, 1500000}, {1500000, 2, 375000}, {375000, 3, 46875}, {46875, 4, 2928}, {3, 1, 3},
                 {12, 3, 3}};
    for (const auto &c : cases) EXPECT_EQ(densestore::tin_level_target(c.n, c.level), c.target) << c.n;
}

class TinLevelsTile : public testing::Test {
protected:
    TinLevelsTile() { lay_grid(ctx.get(), 1, 1, 1, 40.0); }
    tile_t &tile() { return ctx->tile[0]; }
    Context ctx;
};

TEST_F(TinLevelsTile, SingleTriangleAndZeroDepth)
{
    EXPECT_EQ(vexa_tin_simplify_meshopt(ctx.get(), 0), 0);
    const int32_t a = add_vertex(ctx.get(), 0, 1, 1, 1), b = add_vertex(ctx.get(), 0, 3, 1, 1),
                  c = add_vertex(ctx.get(), 0, 1, 3, 1);
    add_tri(ctx.get(), 0, a, b, c);
    ctx->tincfg.loddepth = 4;
    // Every level's target equals its input (3): skipped, later levels fall
    // back to all triangles and are skipped too.
    EXPECT_EQ(vexa_tin_simplify_meshopt(ctx.get(), 0), 1);

    vexa_clear_tile(ctx.get());
    lay_grid(ctx.get(), 1, 1, 1, 40.0);
    grid_terrain(ctx.get(), 0, 8);
    add_tri(ctx.get(), 0, 1, 2, 20, 1);  // a higher level goes first after the sort
    ctx->tincfg.loddepth = 0;
    EXPECT_EQ(vexa_tin_simplify_meshopt(ctx.get(), 0), 129);
    EXPECT_EQ(tile().tri[0].level, 1);
}

// What a new level keeps of the simplifier's triangles: a fan of four
// triangles around vertex 0 (ids 1..5 around it), then the cases that would
// break it as a mesh, each with the triangles that stay.
TEST_F(TinLevelsTile, NewLevelKeepsAPolygonMeshWithoutSelfIntersections)
{
    // 0 at the centre, 1..4 around it on a square, 5 and 6 beyond corner 1,
    // 7 and 8 above and below the fan's plane over its middle.
    const double xyz[][3] = {{10, 10, 5}, {12, 10, 5}, {10, 12, 5}, {8, 10, 5}, {10, 8, 5},
                             {14, 9, 5},  {14, 11, 5}, {10.5, 10.5, 7}, {10.5, 10.5, 3}};
    for (const auto &p : xyz) add_vertex(ctx.get(), 0, p[0], p[1], p[2]);
    using Tri = std::array<int32_t, 3>;
    const std::vector<Tri> fan = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};
    const struct {
        const char *what;
        std::vector<Tri> extra;
        std::vector<char> keep_extra;
    } cases[] = {
        {"a sound fan", {}, {}},
        {"an oriented edge used twice", {{1, 2, 5}}, {0}},
        {"a third triangle on an edge", {{2, 1, 5}, {1, 2, 6}}, {1, 0}},
        {"a second fan at a vertex (bow tie)", {{1, 5, 6}}, {0}},
        {"a triangle through the fan", {{7, 8, 5}}, {0}},
    };
    for (const auto &c : cases) {
        std::vector<Tri> tris = fan;
        tris.insert(tris.end(), c.extra.begin(), c.extra.end());
        std::vector<char> want(fan.size(), 1);
        want.insert(want.end(), c.keep_extra.begin(), c.keep_extra.end());
        EXPECT_EQ(densestore::tin_sound_level(&tile(), tris), want) << c.what;
    }
}

TEST_F(TinLevelsTile, LevelsCoarsenWithinOnePercentAndRaiseVertexLevels)
{
    grid_terrain(ctx.get(), 0, 64);
    ctx->tincfg.loddepth = 4;
    const int32_t n0 = tile().ntri;
    vexa_tin_simplify_meshopt(ctx.get(), 0);
    std::map<int32_t, int32_t> count;
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &r = tile().tri[k];
        ++count[r.level];
        for (int32_t id : {r.va, r.vb, r.vc}) ASSERT_GE(tile().vertex[id - 1].level, r.level);
    }
    EXPECT_EQ(count[0], n0);
    ASSERT_GE(count.size(), 3u);
    for (int32_t L = 1; L < static_cast<int32_t>(count.size()); ++L) EXPECT_LT(count[L], count[L - 1]) << L;

    // RMS vertical error against the terrain at sample points inside the box.
    std::vector<double> rms;
    for (int32_t L = 0; L < static_cast<int32_t>(count.size()); ++L) {
        const LevelSurface level(tile(), L);
        double sum = 0;
        int n = 0;
        for (int j = 1; j < 20; ++j)
            for (int i = 1; i < 20; ++i) {
                const double x = i * 2.0 + 0.013, y = j * 2.0 + 0.007;
                const double h = level.height(x, y);
                if (std::isnan(h)) continue;
                sum += (h - terrain(x, y)) * (h - terrain(x, y));
                ++n;
            }
        ASSERT_GT(n, 300) << L;
        rms.push_back(std::sqrt(sum / n));
    }
    for (size_t L = 1; L < rms.size(); ++L) {
        EXPECT_GE(rms[L], rms[L - 1] * 0.9) << L;
        EXPECT_LT(rms[L], 0.01 * 40.0) << L;
    }
}

// Bilinear height of a raster between its pixel centres.
TEST(TinLevelsBlockSmall, DemTilesCoarsenWithinOnePercentOfTheTileEdge)
{
    VARELTO_REQUIRE(small_block(), "shared data set 'block-small' is absent");
    BlockSmallTiles tiles("dem.tif");
    ASSERT_TRUE(tiles.error.empty()) << tiles.error;
    vexa_t *ctx = tiles.ctx;
    const truth::Raster &dem = tiles.raster;
    ctx->tincfg.loddepth = 3;
    int tested = 0;
    for (int32_t k = 0; k < ctx->ntile; ++k) {
        mesh_raster(ctx, k, dem);
        ASSERT_GT(vexa_tin_crop_cgal(ctx, k), 0) << k;
        vexa_tin_simplify_meshopt(ctx, k);
        const tile_t &t = ctx->tile[k];
        int32_t top = 0;
        for (int32_t r = 0; r < t.ntri; ++r) {
            const tri_t &tr = t.tri[r];
            top = std::max(top, tr.level);
            for (int32_t id : {tr.va, tr.vb, tr.vc}) ASSERT_GE(t.vertex[id - 1].level, tr.level) << k;
        }
        ASSERT_EQ(top, 3) << k;
        // RMS vertical error of each level against the DEM on a grid of
        // sample points inside the box, off the mesh lattice.
        const double edge = std::max(t.maxx - t.minx, t.maxy - t.miny);
        std::vector<double> rms;
        int covered = 0;
        for (int32_t L = 0; L <= top; ++L) {
            const LevelSurface level(t, L);
            double sum = 0;
            int n = 0;
            for (int j = 1; j < 40; ++j)
                for (int i = 1; i < 40; ++i) {
                    const double x = t.minx + (t.maxx - t.minx) * (i + 0.013) / 40,
                                 y = t.miny + (t.maxy - t.miny) * (j + 0.007) / 40;
                    const double h = level.height(x, y);
                    if (std::isnan(h)) continue;
                    sum += (h - raster_height(dem, x, y)) * (h - raster_height(dem, x, y));
                    ++n;
                }
            if (L == 0) covered = n;
            ASSERT_GT(n, covered * 9 / 10) << k << " " << L;  // every level covers what level 0 does
            rms.push_back(std::sqrt(sum / n));
        }
        if (covered < 1200) continue;  // the DEM stops short of this tile
        ++tested;
        for (size_t L = 1; L < rms.size(); ++L) {
            EXPECT_GT(rms[L], rms[L - 1]) << k << " " << L;
            EXPECT_LT(rms[L], 0.01 * edge) << k << " " << L;
        }
        std::printf("tile %d edge %.1f m, %d samples, RMS by level: %.4f %.4f %.4f %.4f m\n", k + 1, edge, covered,
                    rms[0], rms[1], rms[2], rms[3]);
    }
    EXPECT_GE(tested, 2);
}

TEST(TinSkirtPieces, ClampsAndKeyHash)
{
    double lo, hi;
    densestore::tin_skirt_clamps(0.04, 1024, 1.0, lo, hi);
    EXPECT_DOUBLE_EQ(lo, 0.16);
    EXPECT_DOUBLE_EQ(hi, 0.8192);
    densestore::tin_skirt_clamps(0, 0, 100.0, lo, hi);
    EXPECT_DOUBLE_EQ(lo, 0.01);
    EXPECT_DOUBLE_EQ(hi, 2.0);
    const int32_t k[4] = {0, 1, 2, 3};
    uint64_t h = 16777619ull;
    h ^= 2;
    h *= 16777619ull;
    h ^= 2;
    h *= 16777619ull;
    h ^= 3;
    EXPECT_EQ(densestore::LodSkirtKeyHash()(k), static_cast<size_t>(h));
}

class TinSkirts : public testing::TestWithParam<double> {
protected:
    // res 0.04, unit 1024: the box is 40.96 wide, clamp_hi 0.8192.
    TinSkirts() { lay_grid(ctx.get(), 1, 1, 1, 40.96); }
    tile_t &tile() { return ctx->tile[0]; }
    Context ctx;
};

TEST_F(TinSkirts, LevelZeroOnlyGetsNothing)
{
    const int32_t a = add_vertex(ctx.get(), 0, 40.96, 2, 5), b = add_vertex(ctx.get(), 0, 40.96, 4, 5),
                  c = add_vertex(ctx.get(), 0, 38, 3, 5);
    add_tri(ctx.get(), 0, a, b, c);
    EXPECT_EQ(vexa_tin_add_lod_skirts(ctx.get(), 0), 0);
    EXPECT_EQ(tile().ntri, 1);
    EXPECT_EQ(vexa_tin_add_lod_skirts(ctx.get(), 7), 0);
}

TEST_P(TinSkirts, CurtainHangsFromTheBorderToTheNextLevel)
{
    const double gap = GetParam();
    const double maxx = tile().maxx;
    // Level 0 border edge a-b on x = maxx; level 1 border d-e on the same
    // face `gap` above it, its ends a little inside the plane (< tol).
    const int32_t a = add_vertex(ctx.get(), 0, maxx, 2, 5), b = add_vertex(ctx.get(), 0, maxx, 4, 5),
                  c = add_vertex(ctx.get(), 0, maxx - 3, 3, 5);
    add_tri(ctx.get(), 0, a, b, c);
    const int32_t d = add_vertex(ctx.get(), 0, maxx - 1e-6, 1, 5 + gap, 1),
                  e = add_vertex(ctx.get(), 0, maxx - 1e-6, 5, 5 + gap, 1),
                  f = add_vertex(ctx.get(), 0, maxx - 3, 3, 5 + gap, 1);
    add_tri(ctx.get(), 0, d, e, f, 1);
    for (int32_t img : {3, 8}) {
        vexa_vertex_view_t w{a, img, 0.5f};
        vexa_insert_vertex_view(ctx.get(), 0, &w);
    }
    const int32_t added = vexa_tin_add_lod_skirts(ctx.get(), 0);
    if (gap > 0.8192) {
        EXPECT_EQ(added, 0);
        EXPECT_EQ(tile().nvertex, 6);
        return;
    }
    ASSERT_EQ(added, 2);
    // Sorted: level 1 first, then level 0; find the curtain vertices by
    // position (the sort renumbers).
    std::map<std::pair<double, double>, int32_t> by_yz;
    for (int32_t k = 0; k < tile().nvertex; ++k) by_yz[{tile().vertex[k].y, tile().vertex[k].z}] = k + 1;
    const int32_t A = by_yz[{2.0, 5 + gap}], B = by_yz[{4.0, 5 + gap}], na = by_yz[{2.0, 5.0}], nb = by_yz[{4.0, 5.0}];
    ASSERT_TRUE(A && B && na && nb);
    for (int32_t id : {A, B}) {
        EXPECT_EQ(tile().vertex[id - 1].x, maxx);
        EXPECT_EQ(tile().vertex[id - 1].level, 0);
    }
    std::vector<std::vector<int32_t>> curtain;
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &r = tile().tri[k];
        if (r.va == A || r.vb == A || r.vc == A || r.va == B || r.vb == B || r.vc == B) {
            EXPECT_EQ(r.level, 0);
            curtain.push_back({r.va, r.vb, r.vc});
        }
    }
    // The quad na, nb, B, A split along na-B, turned against the border
    // edge na -> nb as the level's own triangle runs it.
    const std::vector<std::vector<int32_t>> want = {{na, B, nb}, {na, A, B}};
    EXPECT_EQ(curtain, want);
    int views_of_A = 0;
    for (int32_t k = 0; k < tile().nvertex_view; ++k)
        if (tile().vertex_view[k].vertex_id == A) ++views_of_A;
    EXPECT_EQ(views_of_A, 2);
}

INSTANTIATE_TEST_SUITE_P(Gaps, TinSkirts, testing::Values(0.5, 0.9));

TEST(TinChain, LevelBordersAreClosedTowardsTheNextLevel)
{
    // Terrain reaching 2 m past the box, cropped, levelled and curtained:
    // every open border edge of level L < top on a face has a curtain.
    Context ctx;
    lay_grid(ctx.get(), 1, 1, 1, 40.0);
    tile_t &t = ctx->tile[0];
    t.minx = 2;
    t.miny = 2;
    t.maxx = 38;
    t.maxy = 38;
    ctx->res = 36.0 / 1024;
    grid_terrain(ctx.get(), 0, 80);
    ctx->tincfg.loddepth = 3;
    ASSERT_GT(vexa_tin_crop_cgal(ctx.get(), 0), 0);
    vexa_tin_simplify_meshopt(ctx.get(), 0);
    const int32_t before = t.ntri;
    int32_t top = 0;
    for (int32_t k = 0; k < t.ntri; ++k) top = std::max(top, t.tri[k].level);
    ASSERT_EQ(top, 3);
    // Edges on the side faces, by the positions of their ends (the sort
    // renumbers), counted per level. A curtain vertex has its border
    // vertex's position when that lies on the next level's border; the
    // vertex level tells the two apart.
    using P = std::array<double, 4>;
    using Edge = std::tuple<int32_t, P, P>;
    const double tol0 = densestore::tin_tile_tolerance(&t);
    // Side faces shared by both ends of an edge, as a bit mask.
    const auto faces = [&](const P &a, const P &b) {
        const double bound[4] = {t.minx, t.maxx, t.miny, t.maxy};
        int mask = 0;
        for (int s = 0; s < 4; ++s)
            if (std::fabs(a[s / 2] - bound[s]) <= tol0 && std::fabs(b[s / 2] - bound[s]) <= tol0) mask |= 1 << s;
        return mask;
    };
    const auto count_edges = [&] {
        std::map<Edge, int> uses;
        for (int32_t k = 0; k < t.ntri; ++k) {
            const tri_t &r = t.tri[k];
            const int32_t c[3] = {r.va, r.vb, r.vc};
            for (int e = 0; e < 3; ++e) {
                const vertex_t &a = t.vertex[c[e] - 1], &b = t.vertex[c[(e + 1) % 3] - 1];
                const P pa{a.x, a.y, a.z, double(a.level)}, pb{b.x, b.y, b.z, double(b.level)};
                if (faces(pa, pb)) ++uses[{r.level, std::min(pa, pb), std::max(pa, pb)}];
            }
        }
        return uses;
    };
    const auto old_edges = count_edges();
    EXPECT_GT(vexa_tin_add_lod_skirts(ctx.get(), 0), 0);
    EXPECT_GT(t.ntri, before);
    const auto new_edges = count_edges();
    // Distance from p to the border of `level` on the faces in `mask`.
    const auto border_distance = [&](int32_t level, int mask, const P &p) {
        double best = INFINITY;
        for (const auto &[edge, n] : old_edges) {
            const auto &[l, a, b] = edge;
            if (l != level || n != 1 || !(faces(a, b) & mask)) continue;
            const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            double s = len2 > 0 ? ((p[0] - a[0]) * d[0] + (p[1] - a[1]) * d[1] + (p[2] - a[2]) * d[2]) / len2 : 0;
            s = std::clamp(s, 0.0, 1.0);
            best = std::min(best, std::hypot(a[0] + s * d[0] - p[0], a[1] + s * d[1] - p[1], a[2] + s * d[2] - p[2]));
        }
        return best;
    };
    double clamp_lo = 0, clamp_hi = 0;
    densestore::tin_skirt_clamps(ctx->res, ctx->unit, std::max(t.maxx - t.minx, t.maxy - t.miny), clamp_lo, clamp_hi);
    // Every level-L border edge (used once) whose ends both reach the
    // level-(L + 1) border within clamp_hi now carries its curtain, unless it
    // runs along that border (no gap there).
    int border = 0, open = 0;
    for (const auto &[edge, n] : old_edges) {
        const auto &[level, a, b] = edge;
        if (n != 1 || level >= top) continue;
        const int mask = faces(a, b);
        const double da = border_distance(level + 1, mask, a), db = border_distance(level + 1, mask, b);
        if (da > clamp_hi || db > clamp_hi || (da <= tol0 && db <= tol0)) continue;
        ++border;
        const auto it = new_edges.find(edge);
        open += it == new_edges.end() || it->second < 2;
    }
    EXPECT_GT(border, 50);
    EXPECT_EQ(open, 0) << open << " of " << border;
    const double tol = densestore::tin_tile_tolerance(&t);
    for (int32_t k = 0; k < t.nvertex; ++k) {
        const vertex_t &v = t.vertex[k];
        EXPECT_GE(v.x, t.minx - tol);
        EXPECT_LE(v.x, t.maxx + tol);
        EXPECT_GE(v.y, t.miny - tol);
        EXPECT_LE(v.y, t.maxy + tol);
    }
}

// The TIN job's stages on a 2 x 2 grid of tiles, each meshed as the mesher
// does it: from a lattice reaching a fifth of the tile into its neighbours,
// vertices jittered within their cell (a fixed hash, the same for every
// tile), heights from the terrain, with a 1.5 m step across the block where
// `step`. After each stage (border crop, levels, curtains) every level of
// every tile is a polygon mesh without self-intersections.
TEST(TinChain, EveryStageKeepsEachLevelAPolygonMeshWithoutSelfIntersectionsOnATileGrid)
{
    const struct {
        const char *what;
        double spacing;  // lattice step in weld cells (res)
        double jitter;   // largest offset from the lattice node, in lattice steps (below 1/6: no triangle turns over)
        bool step;
    } cases[] = {
        {"lattice of 2.5 cells, jittered", 2.5, 0.15, false},
        {"lattice of 1.3 cells, jittered", 1.3, 0.15, false},
        {"lattice of 2.5 cells, jittered, with a step", 2.5, 0.15, true},
    };
    const auto jitter = [](int64_t i, int64_t j, int axis) {
        uint64_t h = uint64_t(i) * 0x9e3779b97f4a7c15ull ^ uint64_t(j) * 0xc2b2ae3d27d4eb4full ^ uint64_t(axis) * 0x165667b19e3779f9ull;
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 32;
        return double(h % 2001) / 1000.0 - 1.0;  // -1 .. 1
    };
    const char *const stage_names[] = {"border crop", "levels", "curtains"};
    for (const auto &c : cases) {
        Context ctx;
        lay_grid(ctx.get(), 2, 2, 1, 6.0);
        ctx->res = 0.05;
        ctx->unit = 120;
        ctx->tincfg.loddepth = 3;
        const double s = c.spacing * ctx->res;
        const auto height = [&](double x, double y) {
            return terrain(x, y) + (c.step && x + 0.3 * y > 11 ? 1.5 : 0.0);
        };
        std::vector<mesh::test::MeshFaults> meshed, faults[3];
        std::vector<size_t> triangles;  // per level, as stored
        for (int32_t k = 0; k < ctx->ntile; ++k) {
            const tile_t &t = ctx->tile[k];
            const double reach = 0.2 * (t.maxx - t.minx);
            const int64_t i0 = int64_t(std::floor((t.minx - reach) / s)), i1 = int64_t(std::ceil((t.maxx + reach) / s));
            const int64_t j0 = int64_t(std::floor((t.miny - reach) / s)), j1 = int64_t(std::ceil((t.maxy + reach) / s));
            const int64_t nx = i1 - i0 + 1;
            std::vector<int32_t> id;
            for (int64_t j = j0; j <= j1; ++j)
                for (int64_t i = i0; i <= i1; ++i) {
                    const double x = (double(i) + c.jitter * jitter(i, j, 0)) * s,
                                 y = (double(j) + c.jitter * jitter(i, j, 1)) * s;
                    id.push_back(add_vertex(ctx.get(), k, x, y, height(x, y)));
                }
            const auto at = [&](int64_t i, int64_t j) { return id[size_t((j - j0) * nx + (i - i0))]; };
            for (int64_t j = j0; j < j1; ++j)
                for (int64_t i = i0; i < i1; ++i) {
                    add_tri(ctx.get(), k, at(i, j), at(i + 1, j), at(i + 1, j + 1));
                    add_tri(ctx.get(), k, at(i, j), at(i + 1, j + 1), at(i, j + 1));
                }
            mesh::test::check_levels(ctx->tile[k], meshed);
            ASSERT_GT(vexa_tin_crop_cgal(ctx.get(), k), 0) << c.what;
            mesh::test::check_levels(ctx->tile[k], faults[0]);
            vexa_tin_simplify_meshopt(ctx.get(), k);
            mesh::test::check_levels(ctx->tile[k], faults[1]);
            vexa_tin_add_lod_skirts(ctx.get(), k);
            mesh::test::check_levels(ctx->tile[k], faults[2]);
            for (int32_t r = 0; r < ctx->tile[k].ntri; ++r) {
                const size_t level = size_t(std::max(ctx->tile[k].tri[r].level, 0));
                if (triangles.size() <= level) triangles.resize(level + 1);
                ++triangles[level];
            }
            vexa_free_tin(ctx.get(), k);  // as the job releases each tile after storing it
        }
        ASSERT_EQ(meshed.size(), 1u);
        EXPECT_EQ(meshed[0].not_a_mesh, 0) << c.what << ": the meshes given to the crop";
        EXPECT_EQ(meshed[0].intersecting_pairs, 0u) << c.what << ": the meshes given to the crop";
        EXPECT_EQ(faults[2].size(), 4u) << c.what;
        for (int stage = 0; stage < 3; ++stage)
            for (size_t level = 0; level < faults[stage].size(); ++level) {
                const mesh::test::MeshFaults &f = faults[stage][level];
                std::printf("%s: after the %s, level %zu (%zu triangles stored): %d tile(s) not a polygon mesh, "
                            "%zu intersecting pairs\n",
                            c.what, stage_names[stage], level, level < triangles.size() ? triangles[level] : 0,
                            f.not_a_mesh, f.intersecting_pairs);
                EXPECT_EQ(f.not_a_mesh, 0) << c.what << ", " << stage_names[stage] << ", level " << level;
                EXPECT_EQ(f.intersecting_pairs, 0u) << c.what << ", " << stage_names[stage] << ", level " << level;
            }
    }
}

}  // namespace
}  // namespace varelto::test
