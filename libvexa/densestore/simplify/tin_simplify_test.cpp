// Levels of detail of a TIN tile by the quadric simplifier: the count rule,
// the triangle budget, rebuilding over earlier levels, bad triangles, and a
// grid TIN of block-small's DSM next to meshoptimizer's border-locked
// simplification.

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/raster_surface.h"
#include "densestore/testing/tin_records.h"
#include "test_support.h"

namespace varelto::test {
namespace {

// An nx x ny-cell grid over tile 0's x-y box on a gentle terrain.
void grid_tile(vexa_t *ctx, int nx, int ny)
{
    const tile_t &t = ctx->tile[0];
    std::vector<int32_t> id;
    // Nodes are added row by row, nx + 1 to a row, so a tile that starts empty gets (nx + 1) * (ny
    // + 1) vertices: 24 x 24 cells give 625.
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) {
            const double x = t.minx + (t.maxx - t.minx) * i / nx, y = t.miny + (t.maxy - t.miny) * j / ny;
            id.push_back(add_vertex(ctx, 0, x, y, 2 + 0.4 * std::sin(0.7 * x) * std::cos(0.5 * y)));
        }
    // The index mirrors the loop order above; swapping the loops there without changing this would
    // join the wrong nodes.
    const auto at = [&](int i, int j) { return id[static_cast<size_t>(j * (nx + 1) + i)]; };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // Both triangles of a cell share the diagonal from (i, j) to (i + 1, j + 1) and run
            // counterclockwise seen from above. The tile gains 2 * nx * ny triangles, e.g. 16 x 8
            // cells give 256.
            add_tri(ctx, 0, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add_tri(ctx, 0, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
}

// Deep copy of a tile's vertices and triangles, so that a later call can change or reallocate the
// tile's arrays without touching the reference.
struct TinCopy {
    explicit TinCopy(const tile_t &t) : vertex(t.vertex, t.vertex + t.nvertex), tri(t.tri, t.tri + t.ntri) {}
    bool same_as(const tile_t &t) const
    {
        // The counts are compared first, which keeps memcmp inside both arrays. The comparison is
        // bytewise, so ids, levels and the order of the records must match too, not just the
        // geometry.
        return static_cast<size_t>(t.nvertex) == vertex.size() && static_cast<size_t>(t.ntri) == tri.size() &&
               std::memcmp(t.vertex, vertex.data(), vertex.size() * sizeof(vertex_t)) == 0 &&
               std::memcmp(t.tri, tri.data(), tri.size() * sizeof(tri_t)) == 0;
    }
    std::vector<vertex_t> vertex;
    std::vector<tri_t> tri;
};

// Every triangle uses stored ids, and each vertex's level is the highest
// level that uses it (0 for unused ones). Returns the triangles per level.
std::vector<int> check_levels(const tile_t &t)
{
    // Grows to the highest level met, so its size is that level plus one; a level skipped in
    // between would show up as a count of 0.
    std::vector<int> per_level;
    // Starting from 0 also means that a vertex still marked deleted by a negative level fails the
    // comparison at the end.
    std::vector<int32_t> top(static_cast<size_t>(t.nvertex), 0);
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        // Triangle ids must be the 1-based positions in the array, without gaps, after the levels
        // are appended and sorted.
        EXPECT_EQ(r.id, k + 1);
        EXPECT_GE(r.level, 0);
        if (r.level < 0) continue;
        if (per_level.size() <= static_cast<size_t>(r.level)) per_level.resize(static_cast<size_t>(r.level) + 1);
        ++per_level[static_cast<size_t>(r.level)];
        for (int32_t id : {r.va, r.vb, r.vc}) {
            EXPECT_TRUE(id >= 1 && id <= t.nvertex) << "triangle " << k + 1 << " uses vertex " << id;
            // The range is tested again because EXPECT_TRUE reports a bad id but lets the loop go
            // on, and the id is used as an index here.
            if (id >= 1 && id <= t.nvertex) top[static_cast<size_t>(id - 1)] = std::max(top[static_cast<size_t>(id - 1)], r.level);
        }
    }
    for (int32_t i = 0; i < t.nvertex; ++i) EXPECT_EQ(t.vertex[i].level, top[static_cast<size_t>(i)]) << "vertex " << i + 1;
    return per_level;
}

TEST(TinSimplify, CountRuleAndTileRange)
{
    Context ctx;
    lay_grid(ctx.get(), 1, 1, 1, 16);
    grid_tile(ctx.get(), 16, 8);  // 256 triangles
    const TinCopy before(ctx->tile[0]);
    // 256 triangles are exactly kMinTriangles, and the tile has to hold more than that, so the
    // call returns 0 before it changes anything.
    EXPECT_EQ(vexa_tin_simplify(ctx.get(), 0), 0);
    EXPECT_TRUE(before.same_as(ctx->tile[0]));
    EXPECT_EQ(vexa_tin_simplify(ctx.get(), -1), 0);
    EXPECT_EQ(vexa_tin_simplify(ctx.get(), 1), 0);
    EXPECT_EQ(vexa_tin_simplify(nullptr, 0), 0);
    EXPECT_TRUE(before.same_as(ctx->tile[0]));

    // One more triangle below the first cell.
    add_tri(ctx.get(), 0, 1, add_vertex(ctx.get(), 0, 0.5, -1, 2), 2);
    // The added triangle hangs on the edge of vertices 1 and 2 and makes 257, the smallest count
    // that is simplified. It is far below the budget, so level 0 stays whole and level 1 aims at
    // 257 / 4 = 64.
    ASSERT_EQ(vexa_tin_simplify(ctx.get(), 0), 1);
    const std::vector<int> per_level = check_levels(ctx->tile[0]);
    ASSERT_EQ(per_level.size(), 5u);
    EXPECT_EQ(per_level[0], 257);
    EXPECT_LT(per_level[1], 257);
}

TEST(TinSimplify, TriangleBudgetOfLevelZero)
{
    // The 24 x 24 grid has 1152 triangles. A trinum of 0 selects the default budget and 1152 is
    // not below the count, so both keep level 0; 1151 and 500 force a rebuild. Collapsing an inner
    // edge removes two triangles at once, so the result may end one under the budget, e.g. 1150
    // for 1151.
    const struct {
        int32_t trinum;
        int lo, hi;  // level-0 triangles afterwards
        bool no_box = false;  // a box without width: scaled by the mesh's extent
    } cases[] = {{0, 1152, 1152}, {1152, 1152, 1152}, {1151, 1150, 1151}, {500, 499, 500}, {0, 1152, 1152, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.trinum << (c.no_box ? ", no box" : ""));
        Context ctx;
        lay_grid(ctx.get(), 1, 1, 1, 24);
        grid_tile(ctx.get(), 24, 24);
        // The box is flattened only after grid_tile has spread the vertices over it; done earlier,
        // all of them would get the same x.
        if (c.no_box) ctx->tile[0].maxx = ctx->tile[0].minx;
        ctx->tincfg.trinum = c.trinum;
        ctx->tincfg.loddepth = 2;
        ASSERT_EQ(vexa_tin_simplify(ctx.get(), 0), 1);
        const std::vector<int> per_level = check_levels(ctx->tile[0]);
        ASSERT_EQ(per_level.size(), 3u);
        EXPECT_GE(per_level[0], c.lo);
        EXPECT_LE(per_level[0], c.hi);
        // Level 1 aims at a quarter of level 0, rounded down, and one triangle of slack is
        // allowed: 1152 / 4 + 1 = 289.
        EXPECT_LE(per_level[1], per_level[0] / 4 + 1);
    }
}

TEST(TinSimplify, RebuildsOverEarlierLevelsAndDropsBadTriangles)
{
    Context ctx;
    lay_grid(ctx.get(), 1, 1, 1, 24);
    grid_tile(ctx.get(), 24, 24);  // 1152 triangles, 625 vertices
    // Taken before the bad triangles are added, so it holds just what level 0 should be
    // afterwards.
    const TinCopy grid(ctx->tile[0]);
    // Unknown, deleted and repeated corners, and a stale coarser level.
    add_tri(ctx.get(), 0, 0, 1, 2);
    add_tri(ctx.get(), 0, 1, 626, 2);
    add_tri(ctx.get(), 0, -7, 1, 2);
    add_tri(ctx.get(), 0, 5, 5, 6);
    const int32_t gone = add_vertex(ctx.get(), 0, 3, 3, 2, -1);
    add_tri(ctx.get(), 0, 1, 2, gone);
    // Vertices 1, 25 and 625 are three corners of the grid. The triangle is valid but lies on
    // level 3, so it must not serve as input; the raised level of vertex 625 has to be reset as
    // well, which check_levels verifies.
    add_tri(ctx.get(), 0, 1, 25, 625, 3);
    ctx->tile[0].vertex[624].level = 3;

    ASSERT_EQ(vexa_tin_simplify(ctx.get(), 0), 1);
    const tile_t &t = ctx->tile[0];
    const std::vector<int> per_level = check_levels(t);
    ASSERT_EQ(per_level.size(), 5u);
    EXPECT_EQ(per_level[0], 1152);
    // The target is 1152 / 4 = 288; 2 percent allows about 5 triangles either way.
    EXPECT_NEAR(per_level[1], 288, 288 * 0.02);
    EXPECT_EQ(t.nvertex, 625);  // the deleted vertex is gone, the others stay

    // Level 0 is the grid as it was (by corner positions, in order).
    std::vector<std::array<double, 9>> level0, wanted;
    // Ids are resolved in the vertex array they belong to, so the comparison still holds if
    // vertices were renumbered. Exact equality of the doubles is right because levels reuse stored
    // positions.
    const auto corners = [](const vertex_t *v, const tri_t &r) {
        const vertex_t &a = v[r.va - 1], &b = v[r.vb - 1], &c = v[r.vc - 1];
        return std::array<double, 9>{a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
    };
    for (int32_t k = 0; k < t.ntri; ++k)
        if (t.tri[k].level == 0) level0.push_back(corners(t.vertex, t.tri[k]));
    for (const tri_t &r : grid.tri) wanted.push_back(corners(grid.vertex.data(), r));
    EXPECT_EQ(level0, wanted);

    // A second call rebuilds the same levels instead of stacking more.
    const TinCopy first(t);
    // Only level-0 triangles are counted and loaded, so the levels made by the first call are
    // discarded and built again, byte for byte.
    ASSERT_EQ(vexa_tin_simplify(ctx.get(), 0), 1);
    EXPECT_TRUE(first.same_as(t));
}

// ---------------------------------------------------------------------------
// block-small's DSM on a 301 x 251-node grid: 150,000 triangles.

TEST(TinSimplifyBlockSmall, DsmLevelsKeepTheBorderAndMatchMeshoptimizer)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    DsmGridTile d(301, 251);
    ASSERT_TRUE(d.ok);
    vexa_t *ctx = d.ctx.get();
    // The expectations below rest on these settings: a budget above 150,000 leaves level 0 alone,
    // and a depth of 4 gives five levels.
    ASSERT_EQ(ctx->tincfg.trinum, 200000);
    ASSERT_EQ(ctx->tincfg.loddepth, 4);
    const TinCopy input(ctx->tile[0]);
    const RasterExtent e = raster_extent(d.dsm);
    std::set<std::pair<double, double>> border;
    // Border nodes are found by exact comparison with the extent. A 301 x 251 grid has 2 * (301 +
    // 251) - 4 = 1100 of them, which the assertion confirms before the set is used.
    for (const vertex_t &v : input.vertex)
        if (v.x == e.x0 || v.x == e.x1 || v.y == e.y0 || v.y == e.y1) border.insert({v.x, v.y});
    ASSERT_EQ(border.size(), 1100u);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(vexa_tin_simplify(ctx, 0), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const tile_t &t = ctx->tile[0];
    const std::vector<int> per_level = check_levels(t);
    ASSERT_EQ(per_level.size(), 5u);
    EXPECT_EQ(per_level[0], 150000);
    // Each target is a quarter of the previous target, not of the count reached, rounded down:
    // 9375 / 4 = 2343 and 2343 / 4 = 585.
    const int targets[] = {150000, 37500, 9375, 2343, 585};
    for (int L = 1; L <= 3; ++L) EXPECT_NEAR(per_level[L], targets[L], 0.02 * targets[L]) << "level " << L;
    // 1100 locked border vertices need at least 1098 triangles.
    EXPECT_GE(per_level[4], 1098);
    EXPECT_LT(per_level[4], per_level[3]);

    // Level 0 is the input; every level uses every border vertex.
    std::vector<const tri_t *> level0;
    // Indexed by level without a check, which the asserted five entries of per_level allow.
    std::vector<std::set<std::pair<double, double>>> border_used(5);
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level == 0) level0.push_back(&r);
        for (int32_t id : {r.va, r.vb, r.vc}) {
            const vertex_t &v = t.vertex[id - 1];
            if (border.count({v.x, v.y})) border_used[static_cast<size_t>(r.level)].insert({v.x, v.y});
        }
    }
    ASSERT_EQ(level0.size(), input.tri.size());
    for (size_t k = 0; k < level0.size(); ++k) {
        const tri_t &a = *level0[k], &b = input.tri[k];
        const int32_t ia[3] = {a.va, a.vb, a.vc}, ib[3] = {b.va, b.vb, b.vc};
        for (int c = 0; c < 3; ++c) {
            const vertex_t &p = t.vertex[ia[c] - 1], &q = input.vertex[static_cast<size_t>(ib[c] - 1)];
            ASSERT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z) << "level-0 triangle " << k << " changed";
        }
    }
    // Only points of the border set were inserted, so equal size means that no border vertex is
    // missing.
    for (int L = 0; L <= 4; ++L) EXPECT_EQ(border_used[static_cast<size_t>(L)].size(), 1100u) << "level " << L;
    // Level 4 cannot reach its target of 585 over the locked border; what
    // is left inside is reported.
    std::set<std::pair<int32_t, int32_t>> inner_edges;
    std::set<int32_t> inner_vertices;
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level != 4) continue;
        const int32_t c[3] = {r.va, r.vb, r.vc};
        for (int j = 0; j < 3; ++j) {
            const vertex_t &a = t.vertex[c[j] - 1], &b = t.vertex[c[(j + 1) % 3] - 1];
            const bool ia = !border.count({a.x, a.y}), ib = !border.count({b.x, b.y});
            if (ia) inner_vertices.insert(c[j]);
            // An edge counts when neither end is on the border. Ordering its ids makes the two
            // triangles that share it insert the same pair.
            if (ia && ib) inner_edges.insert({std::min(c[j], c[(j + 1) % 3]), std::max(c[j], c[(j + 1) % 3])});
        }
    }
    std::printf("level 4: %d triangles (target %d), %zu inner vertices, %zu edges between inner vertices\n",
                per_level[4], targets[4], inner_vertices.size(), inner_edges.size());

    // meshoptimizer from the input to the same triangle counts, border locked.
    const std::vector<float> positions = d.positions();
    const std::vector<unsigned> indices = d.indices();
    // Used for both surfaces, so a hole in either one fails the test instead of quietly improving
    // its RMS.
    const auto rms = [&](const tile_t &surface, int32_t L) {
        int missed = 0;
        const double r = d.vertical_rms(surface, L, &missed);
        EXPECT_EQ(missed, 0) << "level " << L << " leaves holes";
        return r;
    };
    std::printf("quadric levels in %.2f s (sanitized build); level, triangles (meshoptimizer's), vertical RMS m "
                "(meshoptimizer's):\n",
                seconds);
    std::printf("  0 %6d %.4f\n", per_level[0], rms(t, 0));
    for (int L = 1; L <= 4; ++L) {
        // meshopt_simplify needs room for as many indices as it is given; the vector is cut to the
        // returned length afterwards.
        std::vector<unsigned> dest(indices.size());
        float error = 0;
        // The peer aims at the count actually reached, so level 4 is compared at equal size
        // although its target was missed. The error limit of 1.0 is relative to the mesh's extent,
        // loose enough to let the count decide.
        dest.resize(meshopt_simplify(dest.data(), indices.data(), indices.size(), positions.data(),
                                     input.vertex.size(), 3 * sizeof(float), 3 * static_cast<size_t>(per_level[L]),
                                     1.0f, meshopt_SimplifyLockBorder, &error));
        std::vector<tri_t> peer_tri;
        append_indexed(peer_tri, dest, L);
        const double ours = rms(t, L), theirs = rms(d.peer_tile(peer_tri), L);
        std::printf("  %d %6d (%6zu) %.4f (%.4f)\n", L, per_level[L], peer_tri.size(), ours, theirs);
        EXPECT_LE(ours, 2 * theirs) << "level " << L;
    }
}

}  // namespace
}  // namespace varelto::test
