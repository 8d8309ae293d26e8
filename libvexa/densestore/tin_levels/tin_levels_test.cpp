// Levels of detail by meshoptimizer and the curtains between them, on
// hand-built meshes and a smooth synthetic terrain.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_border/tin_border.h"
#include "densestore/tin_levels/tin_levels.h"
#include "densestore/tin_levels/tin_skirts.h"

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

// Height of level `level` at (x, y) by brute-force point location; NaN when
// no triangle of the level covers the point.
double level_height(const tile_t &t, int32_t level, double x, double y)
{
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level != level) continue;
        const vertex_t &a = t.vertex[r.va - 1], &b = t.vertex[r.vb - 1], &c = t.vertex[r.vc - 1];
        const double d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
        if (std::fabs(d) < 1e-15) continue;
        const double l1 = ((b.y - c.y) * (x - c.x) + (c.x - b.x) * (y - c.y)) / d;
        const double l2 = ((c.y - a.y) * (x - c.x) + (a.x - c.x) * (y - c.y)) / d;
        const double l3 = 1 - l1 - l2;
        if (l1 >= -1e-9 && l2 >= -1e-9 && l3 >= -1e-9) return l1 * a.z + l2 * b.z + l3 * c.z;
    }
    return NAN;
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
        double sum = 0;
        int n = 0;
        for (int j = 1; j < 20; ++j)
            for (int i = 1; i < 20; ++i) {
                const double x = i * 2.0 + 0.013, y = j * 2.0 + 0.007;
                const double h = level_height(tile(), L, x, y);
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
    const std::vector<std::vector<int32_t>> want = {{na, nb, B}, {na, B, A}};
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
    // Edges of levels below the top on the side faces, by the positions of
    // their ends (the sort renumbers), counted per level.
    using P = std::array<double, 3>;
    using Edge = std::tuple<int32_t, P, P>;
    const double tol0 = densestore::tin_tile_tolerance(&t);
    const auto on_face = [&](const vertex_t &a, const vertex_t &b) {
        return (std::fabs(a.x - t.minx) <= tol0 && std::fabs(b.x - t.minx) <= tol0) ||
               (std::fabs(a.x - t.maxx) <= tol0 && std::fabs(b.x - t.maxx) <= tol0) ||
               (std::fabs(a.y - t.miny) <= tol0 && std::fabs(b.y - t.miny) <= tol0) ||
               (std::fabs(a.y - t.maxy) <= tol0 && std::fabs(b.y - t.maxy) <= tol0);
    };
    const auto count_edges = [&] {
        std::map<Edge, int> uses;
        for (int32_t k = 0; k < t.ntri; ++k) {
            const tri_t &r = t.tri[k];
            const int32_t c[3] = {r.va, r.vb, r.vc};
            for (int e = 0; e < 3; ++e) {
                const vertex_t &a = t.vertex[c[e] - 1], &b = t.vertex[c[(e + 1) % 3] - 1];
                if (r.level >= top || !on_face(a, b)) continue;
                const P pa{a.x, a.y, a.z}, pb{b.x, b.y, b.z};
                ++uses[{r.level, std::min(pa, pb), std::max(pa, pb)}];
            }
        }
        return uses;
    };
    const auto old_edges = count_edges();
    EXPECT_GT(vexa_tin_add_lod_skirts(ctx.get(), 0), 0);
    EXPECT_GT(t.ntri, before);
    const auto new_edges = count_edges();
    // Every border edge (used once) now also carries its curtain, unless
    // the next level keeps both its ends (no gap there: the curtain would be
    // degenerate).
    std::map<int32_t, std::set<P>> level_points;
    for (int32_t k = 0; k < t.ntri; ++k)
        for (int32_t id : {t.tri[k].va, t.tri[k].vb, t.tri[k].vc})
            level_points[t.tri[k].level].insert({t.vertex[id - 1].x, t.vertex[id - 1].y, t.vertex[id - 1].z});
    int border = 0, open = 0;
    for (const auto &[edge, n] : old_edges) {
        if (n != 1) continue;
        const auto &next = level_points[std::get<0>(edge) + 1];
        if (next.count(std::get<1>(edge)) && next.count(std::get<2>(edge))) continue;
        ++border;
        const auto it = new_edges.find(edge);
        open += it == new_edges.end() || it->second < 2;
    }
    EXPECT_GT(border, 50);
    // A few curtains come out degenerate where the next level's border runs
    // along the edge's own line through one of its ends.
    EXPECT_LE(open * 50, border) << open << " of " << border;
    const double tol = densestore::tin_tile_tolerance(&t);
    for (int32_t k = 0; k < t.nvertex; ++k) {
        const vertex_t &v = t.vertex[k];
        EXPECT_GE(v.x, t.minx - tol);
        EXPECT_LE(v.x, t.maxx + tol);
        EXPECT_GE(v.y, t.miny - tol);
        EXPECT_LE(v.y, t.maxy + tol);
    }
}

}  // namespace
}  // namespace varelto::test
