// Repairs of a TIN tile on its arrays: invalid and tiny triangles, and pieces
// hanging on one edge, on small hand-built meshes.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_cleanup/tin_cleanup.h"

namespace varelto::test {
namespace {

using namespace densestore;

using Corner = TinCorner;
using Face = TinFace;

// Every triangle names a vertex, every vertex is used, ids follow positions.
void expect_compact(const tile_t &t)
{
    std::vector<bool> used(static_cast<size_t>(t.nvertex) + 1, false);
    for (int32_t k = 0; k < t.ntri; ++k)
        for (int32_t id : {t.tri[k].va, t.tri[k].vb, t.tri[k].vc}) {
            ASSERT_TRUE(id >= 1 && id <= t.nvertex) << id;
            used[id] = true;
        }
    for (int32_t i = 0; i < t.nvertex; ++i) {
        EXPECT_TRUE(used[i + 1]) << "vertex " << i + 1 << " unused";
        EXPECT_EQ(t.vertex[i].id, i + 1);
    }
}

auto flat = [](double, double) { return 5.0; };

class TinCleanupArrays : public testing::Test {
protected:
    TinCleanupArrays() { lay_grid(ctx.get(), 1, 1, 1, 40.0); }
    tile_t &tile() { return ctx->tile[0]; }
    // A strip two cells high and `cols` long above the border edge g1-g2 at
    // height y, hanging on it by two neck triangles: 4 x cols + 2 triangles.
    void hang_strip(int32_t g1, int32_t g2, double y, int cols)
    {
        const double x = tile().vertex[g1 - 1].x, step = tile().vertex[g2 - 1].x - x;
        const auto s = mesh_patch(ctx.get(), 0, x, y + step, cols, 2, step, flat);
        add_tri(ctx.get(), 0, g1, g2, s[0]);
        add_tri(ctx.get(), 0, g2, s[1], s[0]);
    }
    Context ctx;
};

TEST_F(TinCleanupArrays, InvalidAndSmallTrianglesGoWithTheirLoneVertices)
{
    const auto p = mesh_patch(ctx.get(), 0, 1, 1, 2, 2, 1.0, flat);
    // Area 0.001 (below 0.04^2) on a patch corner and two lone vertices; a
    // triangle of area 0.002 stays.
    const int32_t a = add_vertex(ctx.get(), 0, 0.95, 1, 5), b = add_vertex(ctx.get(), 0, 0.95, 1.04, 5);
    add_tri(ctx.get(), 0, p[0], a, b);
    const int32_t c = add_vertex(ctx.get(), 0, 5, 5, 5), d = add_vertex(ctx.get(), 0, 5.1, 5, 5),
                  e = add_vertex(ctx.get(), 0, 5, 5.04, 5);
    add_tri(ctx.get(), 0, c, d, e);
    tile_t before = tile();
    const std::multiset<Face> kept = [&] {
        auto f = faces_by_position(tile());
        f.erase(f.find(Face{Corner{0.95, 1, 5}, Corner{0.95, 1.04, 5}, Corner{1, 1, 5}}));
        return f;
    }();
    // Deleted triangles and ones naming no vertex are dropped first.
    add_tri(ctx.get(), 0, p[0], p[1], p[2], -1);
    add_tri(ctx.get(), 0, p[0], p[1], tile().nvertex + 3);
    add_tri(ctx.get(), 0, 0, p[1], p[2]);
    EXPECT_EQ(tin_count_valid_triangles(tile()), before.ntri);
    EXPECT_EQ(tin_drop_invalid_triangles(&tile()), 3);
    EXPECT_EQ(tile().ntri, before.ntri);

    tin_remove_small_triangles(&tile(), 0.0);
    EXPECT_EQ(tile().ntri, before.ntri);
    tin_remove_small_triangles(&tile(), 0.04 * 0.04);
    EXPECT_EQ(tile().ntri, before.ntri - 1);
    EXPECT_EQ(tile().nvertex, before.nvertex - 2);
    expect_compact(tile());
    EXPECT_EQ(faces_by_position(tile()), kept);
}

TEST_F(TinCleanupArrays, PiecesHangingOnOneEdgeGoBelowTheLimit)
{
    // A 20 x 10 patch (400 triangles) with a strip on its top border; the
    // strip's triangles come before or after the patch in the array, so the
    // search meets the small side as the child or as the parent of a bridge.
    const struct {
        int cols;
        bool strip_first;
        int32_t triangles_after;
    } cases[] = {{12, false, 400}, {12, true, 400}, {37, false, 550}, {37, true, 550}};
    for (const auto &k : cases) {
        lay_grid(ctx.get(), 1, 1, 1, 40.0);
        std::vector<int32_t> p;
        if (k.strip_first) {
            // The strip and its neck vertices first, the patch after.
            const auto s = mesh_patch(ctx.get(), 0, 3, 11 + 1, k.cols, 2, 1.0, flat);
            p = mesh_patch(ctx.get(), 0, 0, 1, 20, 10, 1.0, flat);
            add_tri(ctx.get(), 0, p[10 * 21 + 3], p[10 * 21 + 4], s[0]);
            add_tri(ctx.get(), 0, p[10 * 21 + 4], s[1], s[0]);
        } else {
            p = mesh_patch(ctx.get(), 0, 0, 1, 20, 10, 1.0, flat);
            hang_strip(p[10 * 21 + 3], p[10 * 21 + 4], 11, k.cols);
        }
        const int32_t n = tile().ntri;
        ASSERT_EQ(n, 400 + 4 * k.cols + 2);
        const auto whole = faces_by_position(tile());
        tin_prune_bridged_pieces(&tile(), 100);
        EXPECT_EQ(tile().ntri, k.triangles_after) << k.cols << (k.strip_first ? " strip first" : "");
        expect_compact(tile());
        // What stays is untouched.
        for (const Face &f : faces_by_position(tile())) EXPECT_TRUE(whole.count(f));
        if (k.triangles_after == 400) {
            EXPECT_EQ(tile().nvertex, 21 * 11);
        }
    }
}

TEST_F(TinCleanupArrays, BridgeSearchAndSides)
{
    // Two patches of 2 x 2 cells joined by one triangle pair (bridges on both
    // sides of the pair), and a lone triangle.
    const auto a = mesh_patch(ctx.get(), 0, 0, 0, 2, 2, 1.0, flat);  // triangles 0..7
    const auto b = mesh_patch(ctx.get(), 0, 3, 0, 2, 2, 1.0, flat);  // 8..15
    add_tri(ctx.get(), 0, a[5], b[3], a[8]);                           // 16: on edge a5-a8
    add_tri(ctx.get(), 0, b[3], b[6], a[8]);                           // 17: on edge b3-b6
    TriangleAdjacency adj(tile());
    const auto bridges = tin_find_bridges(adj);
    std::set<std::pair<int32_t, int32_t>> found(bridges.begin(), bridges.end());
    EXPECT_EQ(found.size(), 3u);
    EXPECT_TRUE(found.count({16, 17}));
    std::vector<int32_t> side;
    tin_collect_bridge_side(adj, 17, 16, 17, side);
    EXPECT_EQ(side.size(), 9u);  // 17 and patch b
    tin_collect_bridge_side(adj, 16, 16, 17, side);
    EXPECT_EQ(side.size(), 9u);
    tin_collect_bridge_side(adj, 16, 16, 17, side, 4);
    EXPECT_EQ(side.size(), 4u);
    adj.removed[16] = true;
    tin_collect_bridge_side(adj, 16, 16, 17, side);
    EXPECT_TRUE(side.empty());
    tin_collect_bridge_side(adj, 0, -1, -1, side);
    EXPECT_EQ(side.size(), 8u);  // patch a, not through the removed 16

    // Tiles of up to 3 triangles are left alone.
    lay_grid(ctx.get(), 1, 1, 1, 40.0);
    const int32_t u = add_vertex(ctx.get(), 0, 0, 0, 0), v = add_vertex(ctx.get(), 0, 1, 0, 0),
                  w = add_vertex(ctx.get(), 0, 0, 1, 0);
    add_tri(ctx.get(), 0, u, v, w);
    tin_prune_bridged_pieces(&tile(), 100);
    EXPECT_EQ(tile().ntri, 1);
}

}  // namespace
}  // namespace varelto::test
