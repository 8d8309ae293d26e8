// A TIN tile as a surface mesh and back, and the edge-collapse levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_levels/tin_surface_mesh.h"

namespace varelto::test {
namespace {

using namespace densestore;

class TinSurfaceMesh_ : public testing::Test {
protected:
    TinSurfaceMesh_() { lay_grid(ctx.get(), 1, 1, 1, 10.0); }
    tile_t &tile() { return ctx->tile[0]; }
    int32_t v(double x, double y, double z = 5) { return add_vertex(ctx.get(), 0, x, y, z); }
    Context ctx;
};

TEST_F(TinSurfaceMesh_, LevelGuardsKeepTheMeshManifold)
{
    const int32_t a = v(1, 1), b = v(2, 1), c = v(1, 2), d = v(2, 2), e = v(1.5, 0), f = v(3, 3);
    add_tri(ctx.get(), 0, a, b, c);
    add_tri(ctx.get(), 0, b, c, a);  // same face, other order
    add_tri(ctx.get(), 0, b, d, c);
    add_tri(ctx.get(), 0, b, c, e);  // third face on b-c
    add_tri(ctx.get(), 0, f, d, b, 1);  // other level
    TinSurfaceMesh mesh;
    tin_level_to_surface_mesh(&tile(), 0, mesh);
    EXPECT_EQ(mesh.number_of_faces(), 2u);
    EXPECT_EQ(mesh.number_of_vertices(), 5u);  // e stays although its face was refused

    tin_to_surface_mesh(&tile(), mesh);
    EXPECT_EQ(mesh.number_of_vertices(), 6u);
}

TEST_F(TinSurfaceMesh_, ClampAndWriteBack)
{
    TinSurfaceMesh mesh;
    const auto p = mesh.add_vertex(TinPoint(10.5, 5, 5)), q = mesh.add_vertex(TinPoint(10.00005, 6, 5));
    tin_clamp_mesh_to_box(mesh, &tile(), 0.0001);
    EXPECT_EQ(mesh.point(p).x(), 10.0);
    EXPECT_EQ(mesh.point(q).x(), 10.00005);

    // Write-back: vertices in existing cells are reused (level raised), two
    // mesh vertices in one cell become one, and a quad is not written.
    const int32_t a = v(1, 1), b = v(2, 1), c = v(1, 2);
    CellMap cells;
    const double step = ctx->res;
    for (int32_t i = 0; i < tile().nvertex; ++i)
        cells[tin_cell_key(tile(), step, tile().vertex[i].x, tile().vertex[i].y, tile().vertex[i].z)] = i + 1;
    TinSurfaceMesh m2;
    const auto ma = m2.add_vertex(TinPoint(1, 1, 5)), mb = m2.add_vertex(TinPoint(2, 1, 5)),
               mc = m2.add_vertex(TinPoint(1 + step * 0.05, 2, 5)), md = m2.add_vertex(TinPoint(1, 2, 5)),
               me = m2.add_vertex(TinPoint(3, 3, 5)), mf = m2.add_vertex(TinPoint(4, 3, 5)),
               mg = m2.add_vertex(TinPoint(4, 4, 5)), mh = m2.add_vertex(TinPoint(3, 4, 5));
    m2.add_face(ma, mb, mc);
    m2.add_face(mb, md, mc);  // md and mc share a cell: repeats a vertex
    m2.add_face(me, mf, mg, mh);
    const int32_t nv = tile().nvertex;
    surface_mesh_to_tin(ctx.get(), 0, 2, m2, cells, step);
    EXPECT_EQ(tile().nvertex, nv + 4);  // the quad's corners only
    ASSERT_EQ(tile().ntri, 1);
    EXPECT_EQ(tile().tri[0].level, 2);
    std::vector<int32_t> corners{tile().tri[0].va, tile().tri[0].vb, tile().tri[0].vc};
    std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
    EXPECT_EQ(corners, (std::vector<int32_t>{a, b, c}));  // same winding
    for (int32_t id : {a, b, c}) EXPECT_EQ(tile().vertex[id - 1].level, 2);
}

TEST_F(TinSurfaceMesh_, ConstrainedEdgesAndStopPredicate)
{
    TinSurfaceMesh mesh;
    const auto a = mesh.add_vertex(TinPoint(0.00001, 1, 5)), b = mesh.add_vertex(TinPoint(0, 3, 5)),
               c = mesh.add_vertex(TinPoint(2, 2, 5));
    mesh.add_face(a, b, c);
    const TileBoundary_constrained_edge_map with(mesh, &tile()), without(mesh, nullptr);
    int constrained = 0;
    for (const auto e : mesh.edges()) {
        constrained += get(with, e);
        EXPECT_FALSE(get(without, e));
    }
    EXPECT_EQ(constrained, 1);

    const auto now = std::chrono::steady_clock::now();
    const struct {
        size_t target, max_collapses, initial, current;
        bool stop;
    } cases[] = {{100, 500000, 1000, 150, false},
                 {100, 500000, 1000, 100, true},
                 {1, 500000, 1000000, 500000, true},
                 {1, 500000, 1000000, 500001, false}};
    for (const auto &k : cases) {
        StopTarget s{k.target, k.max_collapses, 10000, now};
        EXPECT_EQ(s.stop(k.initial, k.current), k.stop) << k.current;
    }
    StopTarget late{1, 500000, 1, now - std::chrono::seconds(1)};
    bool stopped = false;
    for (int i = 0; i < 256; ++i) stopped = late.stop(1000, 900);
    EXPECT_TRUE(stopped);  // the clock is read on the 256th call
}

TEST_F(TinSurfaceMesh_, EdgeCollapseLevelsKeepTheFaceBorder)
{
    const int n = 30;
    std::vector<int32_t> ids;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double x = 10.0 * i / n, y = 10.0 * j / n;
            ids.push_back(v(x, y, 5 + std::sin(x) * std::cos(y)));
        }
    const auto at = [&](int i, int j) { return ids[static_cast<size_t>(j * (n + 1) + i)]; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            add_tri(ctx.get(), 0, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add_tri(ctx.get(), 0, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    ctx->tincfg.loddepth = 2;
    const int32_t n0 = tile().ntri;
    EXPECT_GT(vexa_tin_simplify_cgal(ctx.get(), 0), n0);
    std::map<int32_t, int> count;
    const double tol = tin_tile_tolerance(&tile());
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &r = tile().tri[k];
        ++count[r.level];
        for (int32_t id : {r.va, r.vb, r.vc}) {
            const vertex_t &w = tile().vertex[id - 1];
            EXPECT_GE(w.level, r.level);
            EXPECT_TRUE(w.x >= -tol && w.x <= 10 + tol && w.y >= -tol && w.y <= 10 + tol);
        }
    }
    EXPECT_EQ(count[0], n0);
    EXPECT_GT(count[1], 0);
    EXPECT_LT(count[1], n0 / 2);
    EXPECT_LT(count[2], count[1]);
    // Every level-1 edge with both ends on x = 0 is an original grid edge:
    // the border keeps its vertices (all of level 1 there).
    int border_vertices = 0;
    for (int32_t k = 0; k < tile().nvertex; ++k)
        if (tile().vertex[k].x == 0.0 && tile().vertex[k].level >= 1) ++border_vertices;
    EXPECT_EQ(border_vertices, n + 1);
}

}  // namespace
}  // namespace varelto::test
