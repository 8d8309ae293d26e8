// A TIN tile as a surface mesh and back, the edge-collapse levels, the
// crop's area next to CGAL's clip of the same mesh by the same box, and the
// clean-up of a DEM grid with injected defects, checked with CGAL's own
// validity, component, border and self-intersection tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "densestore/tin_levels/tin_surface_mesh.h"
#include "mesh_checks/mesh_checks.h"

namespace varelto::test {
namespace {

using namespace densestore;

// Checks the conversions between a TIN tile and a surface mesh, the edge-collapse levels, the crop
// and the clean-up, by building a tile, running the engine on it and counting what is left. The
// first fixture lays a single 10 m tile, and its tests add a few vertices or a waved grid. The
// second lays a grid over DEM heights, damages it in one way per case and compares the faces
// before and after by position. Vertex ids in a tile count from 1, so lookups into its vertex
// array subtract one, whereas surface-mesh indices start at 0.
class TinSurfaceMesh_ : public testing::Test {
protected:
    TinSurfaceMesh_() { lay_grid(ctx.get(), 1, 1, 1, 10.0); }
    tile_t &tile() { return ctx->tile[0]; }
    int32_t v(double x, double y, double z = 5) { return add_vertex(ctx.get(), 0, x, y, z); }
    Context ctx;
};

TEST_F(TinSurfaceMesh_, LevelGuardsKeepTheMeshManifold)
{
    // The first five vertices are used by level-0 triangles, f by the level-1 triangle alone,
    // which is why the level-0 mesh has 5 vertices and not 6.
    const int32_t a = v(1, 1), b = v(2, 1), c = v(1, 2), d = v(2, 2), e = v(1.5, 0), f = v(3, 3);
    add_tri(ctx.get(), 0, a, b, c);
    add_tri(ctx.get(), 0, b, c, a);  // same face, other order
    add_tri(ctx.get(), 0, b, d, c);
    add_tri(ctx.get(), 0, b, c, e);  // third face on b-c
    add_tri(ctx.get(), 0, f, d, b, 1);  // other level
    TinSurfaceMesh mesh;
    tin_level_to_surface_mesh(&tile(), 0, mesh);
    // Of the four level-0 triangles, a-b-c and b-d-c remain: the repeat and the third face on b-c
    // would break the rule that an edge has at most two faces.
    EXPECT_EQ(mesh.number_of_faces(), 2u);
    EXPECT_EQ(mesh.number_of_vertices(), 5u);  // e stays although its face was refused

    // The mesh still holds the 5 vertices of the call before, so a count of 6 and not 11 shows
    // that the conversion replaces the contents. Without a level argument, f is included.
    tin_to_surface_mesh(&tile(), mesh);
    EXPECT_EQ(mesh.number_of_vertices(), 6u);
}

TEST_F(TinSurfaceMesh_, ClampAndWriteBack)
{
    TinSurfaceMesh mesh;
    // p lies 0.5 beyond the plane x = 10 and must land exactly on it; q is 0.00005 beyond, within
    // the tolerance of 0.0001, and must keep its coordinate to the last bit.
    const auto p = mesh.add_vertex(TinPoint(10.5, 5, 5)), q = mesh.add_vertex(TinPoint(10.00005, 6, 5));
    tin_clamp_mesh_to_box(mesh, &tile(), 0.0001);
    EXPECT_EQ(mesh.point(p).x(), 10.0);
    EXPECT_EQ(mesh.point(q).x(), 10.00005);

    // Write-back: vertices in existing cells are reused (level raised), two
    // mesh vertices in one cell become one, and a quad is not written.
    const int32_t a = v(1, 1), b = v(2, 1), c = v(1, 2);
    CellMap cells;
    const double step = ctx->res;
    // The map holds ids, hence i + 1: the cell of the first vertex maps to 1. The write-back finds
    // a, b and c through it and adds no second vertex there.
    for (int32_t i = 0; i < tile().nvertex; ++i)
        cells[tin_cell_key(tile(), step, tile().vertex[i].x, tile().vertex[i].y, tile().vertex[i].z)] = i + 1;
    TinSurfaceMesh m2;
    const auto ma = m2.add_vertex(TinPoint(1, 1, 5)), mb = m2.add_vertex(TinPoint(2, 1, 5)),
               mc = m2.add_vertex(TinPoint(1 + step * 0.05, 2, 5)), md = m2.add_vertex(TinPoint(1, 2, 5)),
               me = m2.add_vertex(TinPoint(3, 3, 5)), mf = m2.add_vertex(TinPoint(4, 3, 5)),
               mg = m2.add_vertex(TinPoint(4, 4, 5)), mh = m2.add_vertex(TinPoint(3, 4, 5));
    // Its corners fall in the cells of a, b and c, so this is the one triangle that gets written.
    // mc is a twentieth of a step off c and still shares its cell.
    m2.add_face(ma, mb, mc);
    m2.add_face(mb, md, mc);  // md and mc share a cell: repeats a vertex
    m2.add_face(me, mf, mg, mh);
    const int32_t nv = tile().nvertex;
    surface_mesh_to_tin(ctx.get(), 0, 2, m2, cells, step);
    EXPECT_EQ(tile().nvertex, nv + 4);  // the quad's corners only
    // Three faces go in and one comes out: the second collapses to b, c, c after welding, and the
    // quad has four corners.
    ASSERT_EQ(tile().ntri, 1);
    EXPECT_EQ(tile().tri[0].level, 2);
    std::vector<int32_t> corners{tile().tri[0].va, tile().tri[0].vb, tile().tri[0].vc};
    // Bringing the smallest id to the front makes the comparison independent of the starting
    // corner but not of the direction: a reversed triangle would read a, c, b and fail.
    std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
    EXPECT_EQ(corners, (std::vector<int32_t>{a, b, c}));  // same winding
    // These vertices were added before the write-back and are reused at level 2, so their level
    // must have been raised to that of the new triangle.
    for (int32_t id : {a, b, c}) EXPECT_EQ(tile().vertex[id - 1].level, 2);
}

TEST_F(TinSurfaceMesh_, ConstrainedEdgesAndStopPredicate)
{
    TinSurfaceMesh mesh;
    // a is 0.00001 off the plane x = 0 and b lies on it, so edge a-b counts as lying on the tile's
    // face only through the tolerance. The two edges to c, at x = 2, must stay free to collapse.
    const auto a = mesh.add_vertex(TinPoint(0.00001, 1, 5)), b = mesh.add_vertex(TinPoint(0, 3, 5)),
               c = mesh.add_vertex(TinPoint(2, 2, 5));
    mesh.add_face(a, b, c);
    // Without a tile there are no planes to compare with, so the second map must constrain no edge
    // at all.
    const TileBoundary_constrained_edge_map with(mesh, &tile()), without(mesh, nullptr);
    int constrained = 0;
    for (const auto e : mesh.edges()) {
        constrained += get(with, e);
        EXPECT_FALSE(get(without, e));
    }
    EXPECT_EQ(constrained, 1);

    const auto now = std::chrono::steady_clock::now();
    // The rows pair up around each limit. With target 100, 150 edges go on and 100 stop; with the
    // cap of 500,000, a fall from 1,000,000 to 500,000 edges reaches it, while 500,001 is one
    // collapse short.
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
    // The start lies a second back against a budget of 1 ms. At 900 edges the target of 1 is far
    // off and just 100 collapses are done, so the clock alone can stop this one.
    StopTarget late{1, 500000, 1, now - std::chrono::seconds(1)};
    bool stopped = false;
    // The result is overwritten on each pass, so what is checked afterwards is the answer of the
    // 256th call.
    for (int i = 0; i < 256; ++i) stopped = late.stop(1000, 900);
    EXPECT_TRUE(stopped);  // the clock is read on the 256th call
}

TEST_F(TinSurfaceMesh_, EdgeCollapseLevelsKeepTheFaceBorder)
{
    // 30 x 30 cells give 31 x 31 = 961 vertices and 1,800 triangles at level 0.
    const int n = 30;
    std::vector<int32_t> ids;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            // Multiplying before dividing gives exactly 0 at i = 0 and 10 at i = n, which the
            // comparison with x == 0.0 further down relies on.
            const double x = 10.0 * i / n, y = 10.0 * j / n;
            ids.push_back(v(x, y, 5 + std::sin(x) * std::cos(y)));
        }
    const auto at = [&](int i, int j) { return ids[static_cast<size_t>(j * (n + 1) + i)]; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Both triangles run counter-clockwise and cross the shared diagonal in opposite
            // directions, as a surface mesh needs to join them as neighbours.
            add_tri(ctx.get(), 0, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add_tri(ctx.get(), 0, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    ctx->tincfg.loddepth = 2;
    const int32_t n0 = tile().ntri;
    // The new levels are appended to the tile, so the triangle total has to exceed the 1,800 it
    // started with.
    EXPECT_GT(vexa_tin_simplify_cgal(ctx.get(), 0), n0);
    std::map<int32_t, int> count;
    const double tol = tin_tile_tolerance(&tile());
    for (int32_t k = 0; k < tile().ntri; ++k) {
        const tri_t &r = tile().tri[k];
        ++count[r.level];
        for (int32_t id : {r.va, r.vb, r.vc}) {
            const vertex_t &w = tile().vertex[id - 1];
            // A vertex used by several levels carries at least the highest of them; a lower value
            // would leave a coarse triangle with a corner that its own level lacks.
            EXPECT_GE(w.level, r.level);
            EXPECT_TRUE(w.x >= -tol && w.x <= 10 + tol && w.y >= -tol && w.y <= 10 + tol);
        }
    }
    EXPECT_EQ(count[0], n0);
    EXPECT_GT(count[1], 0);
    // Level 0 must be untouched, level 1 must have fewer than 900 triangles, and level 2 fewer
    // than level 1.
    EXPECT_LT(count[1], n0 / 2);
    EXPECT_LT(count[2], count[1]);
    // Every level-1 edge with both ends on x = 0 is an original grid edge:
    // the border keeps its vertices (all of level 1 there).
    int border_vertices = 0;
    // A border vertex that the collapse had removed would not have been raised and would still
    // have level 0, so it would be missing from this count of 31.
    for (int32_t k = 0; k < tile().nvertex; ++k)
        if (tile().vertex[k].x == 0.0 && tile().vertex[k].level >= 1) ++border_vertices;
    EXPECT_EQ(border_vertices, n + 1);
}

// Area of a tile's triangles, and the length of its edges used once.
void tile_area_and_border(const tile_t &t, double &area, double &border)
{
    area = border = 0;
    std::map<std::pair<int32_t, int32_t>, int> uses;
    const auto at = [&](int32_t id) { return t.vertex[id - 1]; };
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        const vertex_t a = at(r.va), b = at(r.vb), c = at(r.vc);
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        // Half the length of the cross product of two sides is the triangle's area in space, so
        // slopes count with their true surface and not with their plan area.
        area += 0.5 * std::hypot(u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]);
        const int32_t ids[3] = {r.va, r.vb, r.vc};
        // The smaller id goes first, so two neighbours that run along an edge in opposite
        // directions add to the same entry.
        for (int e = 0; e < 3; ++e) ++uses[{std::min(ids[e], ids[(e + 1) % 3]), std::max(ids[e], ids[(e + 1) % 3])}];
    }
    for (const auto &[edge, n] : uses) {
        // An edge inside the surface is used twice. Those used once bound the surface, including
        // the rims of holes, and their lengths are added up.
        if (n != 1) continue;
        const vertex_t a = at(edge.first), b = at(edge.second);
        border += std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
    }
}

TEST(TinCropBlockSmall, AreaMatchesCgalClipByTheSameBox)
{
    VARELTO_REQUIRE(small_block(), "shared data set 'block-small' is absent");
    BlockSmallTiles tiles("dsm.tif");
    ASSERT_TRUE(tiles.error.empty()) << tiles.error;
    vexa_t *ctx = tiles.ctx;
    const truth::Raster &dsm = tiles.raster;
    for (int32_t k : {0, 4}) {
        mesh_raster(ctx, k, dsm);
        double clipped = 0;
        // Taken before the crop, because the crop changes the tile itself and would leave nothing
        // outside the box to clip.
        ASSERT_TRUE(tin_clipped_area(ctx->tile[k], clipped));

        ASSERT_GT(vexa_tin_crop_cgal(ctx, k), 0) << k;
        double area = 0, border = 0;
        tile_area_and_border(ctx->tile[k], area, border);
        EXPECT_GT(border, 4 * 100.0) << k;
        // The two areas may differ by a strip one resolution step wide along the whole border: a
        // border of 400 m at a step of 0.04 m would allow 16 square metres.
        EXPECT_NEAR(area, clipped, ctx->res * border) << k;
        std::printf("tile %d: crop %.3f m2, clip %.3f m2, allowed %.3f m2\n", k + 1, area, clipped, ctx->res * border);
    }
}

}  // namespace
}  // namespace varelto::test

namespace varelto::test {
namespace {

using namespace densestore;
using Corner = TinCorner;
using Face = TinFace;

// block-small's DEM meshed as 100 x 50 cells of 0.5 m (10,000 faces) over
// the lower 25 m of a 50 x 35 x 50 m tile box (res 0.04); the upper part
// holds the injected islands and strips.
class TinClean : public testing::Test {
public:
    static constexpr int kNx = 100, kNy = 50;
    static constexpr double kStep = 0.5;

    // The raster is read once, on first use, and shared by the tests. A missing data set and a
    // failed read both give null, so a test has to check this before it lays a tile, as the tile's
    // position is taken from the raster.
    static const truth::Raster *dem()
    {
        static const std::unique_ptr<truth::Raster> raster = [] {
            auto r = std::make_unique<truth::Raster>();
            std::string error;
            if (!small_block() || !truth::read_raster(small_block()->dir / "dem.tif", *r, error)) r.reset();
            return r;
        }();
        return raster.get();
    }
    void lay_tile()
    {
        const auto &g = dem()->geotransform;
        // g[5], the row step, is negative in a north-up raster, so g[3] + height * g[5] is the
        // lower edge. The box corner lies 60 m inwards from the lower left corner, because
        // height() looks up cells without a bounds check.
        lay_grid(ctx.get(), 1, 1, 1, 50.0, g[0] + 60, g[3] + dem()->height * g[5] + 60, 720);
        ctx->res = 0.04;
        tile().maxy = tile().miny + 35;
    }
    void lay_base()
    {
        lay_tile();
        // 100 x 0.5 m fills the width of the box, so the grid's left, right and lower borders lie
        // on box planes, while its top border at 25 m is free, 10 m below the top of the box.
        grid = mesh_patch(ctx.get(), 0, tile().minx, tile().miny, kNx, kNy, kStep, height());
    }
    std::function<double(double, double)> height() const
    {
        const truth::Raster *r = dem();
        // Takes the height of the raster cell that contains the point, without interpolation. The
        // function keeps a pointer to the raster, which lives until the program ends.
        return [r](double x, double y) {
            const auto &g = r->geotransform;
            const int col = static_cast<int>(std::floor((x - g[0]) / g[1]));
            const int row = static_cast<int>(std::floor((y - g[3]) / g[5]));
            return static_cast<double>(r->values[static_cast<size_t>(row) * r->width + col]);
        };
    }
    tile_t &tile() { return ctx->tile[0]; }
    // Nodes are stored row by row with kNx + 1 to a row: node (50, 25) is entry 25 * 101 + 50 =
    // 2575.
    int32_t node(int i, int j) const { return grid[static_cast<size_t>(j) * (kNx + 1) + i]; }
    vertex_t &vertex(int32_t id) { return tile().vertex[id - 1]; }
    // A point of the tile in metres from its lower corner, on the DEM.
    int32_t point(double x, double y)
    {
        return add_vertex(ctx.get(), 0, tile().minx + x, tile().miny + y, height()(tile().minx + x, tile().miny + y));
    }
    // Drops the triangles using any of `ids`.
    void drop_triangles_at(const std::set<int32_t> &ids)
    {
        tile_t &t = tile();
        int32_t kept = 0;
        // Kept triangles move forward in place; kept can't pass k, so no unread triangle is
        // overwritten. The vertices stay behind unused, and the clean-up has to drop them.
        for (int32_t k = 0; k < t.ntri; ++k)
            if (!ids.count(t.tri[k].va) && !ids.count(t.tri[k].vb) && !ids.count(t.tri[k].vc)) t.tri[kept++] = t.tri[k];
        t.ntri = kept;
    }
    // Drops the triangles lying within a rectangle (metres from the box corner).
    void drop_triangles_within(double x0, double y0, double x1, double y1)
    {
        tile_t &t = tile();
        const auto in = [&](int32_t id) {
            // The slack of 1e-9 m absorbs rounding, so that nodes on the rectangle's edge count as
            // inside.
            const double x = t.vertex[id - 1].x - t.minx, y = t.vertex[id - 1].y - t.miny;
            return x >= x0 - 1e-9 && x <= x1 + 1e-9 && y >= y0 - 1e-9 && y <= y1 + 1e-9;
        };
        int32_t kept = 0;
        // A triangle goes only if all three corners are inside, so the hole follows the rectangle
        // and does not eat into the cells around it.
        for (int32_t k = 0; k < t.ntri; ++k)
            if (!in(t.tri[k].va) || !in(t.tri[k].vb) || !in(t.tri[k].vc)) t.tri[kept++] = t.tri[k];
        t.ntri = kept;
    }
    // A strip two cells high, `cols` long, 0.5 m above the grid's top border
    // and hanging on its edge from node (i, 50) to (i + 1, 50).
    void hang_strip(int i, int cols)
    {
        // The patch starts one row above the border, at 25.5 m, and has 4 triangles per column.
        // With the two that bridge the gap, 12 columns make 50 triangles and 37 make 150.
        const auto s = mesh_patch(ctx.get(), 0, tile().minx + i * kStep, tile().miny + (kNy + 1) * kStep, cols, 2,
                                  kStep, height());
        // These two share just the one grid edge with the mesh, so the strip hangs on by a single
        // edge.
        add_tri(ctx.get(), 0, node(i, kNy), node(i + 1, kNy), s[0]);
        add_tri(ctx.get(), 0, node(i + 1, kNy), s[1], s[0]);
    }

    Context ctx;
    std::vector<int32_t> grid;
};

TEST_F(TinClean, DefectsOfADemGridAreRepaired)
{
    VARELTO_REQUIRE(dem(), "shared data set 'block-small' (dem.tif) is absent");
    constexpr int32_t kFaces = 2 * kNx * kNy, kVertices = (kNx + 1) * (kNy + 1);
    struct Case {
        const char *name;
        std::function<void(TinClean &)> inject;
        // The counts expected after the clean-up. The 6-edge hole, for example, loses the 6
        // triangles round a node and gets 6 - 2 = 4 back, with that node gone.
        int32_t faces, vertices;
        size_t components, borders;
        // Faces with a corner in here are left out of the comparison. An all-zero rectangle spans
        // just the box corner, so nearly the whole grid is compared.
        std::array<double, 4> defect;  // x0, y0, x1, y1 in metres from the box corner
        std::function<void(TinClean &)> check;
    };
    // 0.000051 m for the 50 m tile.
    const double tol = 50 * 1e-6 + 1e-6;
    const Case cases[] = {
        {"triangle of area 0.001 on a border node",
         [](TinClean &f) {
             // The sides of 0.04 and 0.05 meet at a right angle, which gives 0.04 * 0.05 / 2 =
             // 0.001. The triangle touches the grid at this node and shares no edge with it.
             const vertex_t g = f.vertex(f.node(50, kNy));
             const int32_t a = add_vertex(f.ctx.get(), 0, g.x, g.y + 0.05, g.z),
                           b = add_vertex(f.ctx.get(), 0, g.x + 0.04, g.y + 0.05, g.z);
             add_tri(f.ctx.get(), 0, f.node(50, kNy), a, b);
         },
         kFaces, kVertices, 1, 1, {0, 0, 0, 0}, nullptr},
        {"50-triangle strip on one edge", [](TinClean &f) { f.hang_strip(20, 12); }, kFaces, kVertices, 1, 1,
         {0, 0, 0, 0}, nullptr},
        {"150-triangle strip on one edge", [](TinClean &f) { f.hang_strip(20, 37); }, kFaces + 150,
         kVertices + 38 * 3, 1, 1, {0, 0, 0, 0}, nullptr},
        {"99-face island",
         [](TinClean &f) {
             // A closed fan of radius 2 m round a centre at 30 m height in the box, 3 m clear of
             // the grid's top border, so it forms a component of its own and has to go.
             const int32_t c = f.point(10, 30);
             std::vector<int32_t> rim;
             for (int k = 0; k < 99; ++k)
                 rim.push_back(f.point(10 + 2 * std::cos(2 * M_PI * k / 99), 30 + 2 * std::sin(2 * M_PI * k / 99)));
             for (int k = 0; k < 99; ++k) add_tri(f.ctx.get(), 0, c, rim[k], rim[(k + 1) % 99]);
         },
         kFaces, kVertices, 1, 1, {0, 0, 0, 0}, nullptr},
        {"150-face island over 1 % of the area",
         [](TinClean &f) {
             // 15 x 5 cells cover 18.75 square metres in plan, 1.5 % of the grid's 1,250, so this
             // island must survive as a second component with its own border.
             mesh_patch(f.ctx.get(), 0, f.tile().minx + 20, f.tile().miny + 28, 15, 5, kStep, f.height());
         },
         kFaces + 150, kVertices + 16 * 6, 2, 2, {0, 0, 0, 0}, nullptr},
        {"6-edge hole", [](TinClean &f) { f.drop_triangles_at({f.node(50, 25)}); }, kFaces - 6 + 4,
         kVertices - 1, 1, 1, {24.4, 11.9, 25.6, 13.1}, nullptr},
        {"200-edge hole",
         [](TinClean &f) {
             // The rim has 2 * (90 + 10) = 200 edges and the hole must stay open, hence two
             // borders. The 89 * 9 = 801 nodes inside it lose their last triangle and are dropped.
             f.drop_triangles_within(2.5, 10, 47.5, 15);  // 90 x 10 cells
         },
         kFaces - 90 * 10 * 2, kVertices - 89 * 9, 1, 2, {2.5, 10, 47.5, 15}, nullptr},
        {"vertex 0.5 outside the box, one within tol",
         [tol](TinClean &f) {
             f.vertex(f.node(kNx, 10)).x += 0.5;
             f.vertex(f.node(kNx, 20)).x += tol / 2;
         },
         kFaces, kVertices, 1, 1, {49, 4, 50.6, 11},
         [tol](TinClean &f) {
             const tile_t &t = f.tile();
             int on_box = 0, within = 0;
             for (int32_t i = 0; i < t.nvertex; ++i) {
                 const vertex_t &v = t.vertex[i];
                 EXPECT_LE(v.x, t.maxx + tol);
                 // The node at 5 m was 0.5 outside and must be back exactly on the plane; the one
                 // at 10 m was within the tolerance and must keep its small offset.
                 if (v.y == t.miny + 5 && v.x == t.maxx) ++on_box;
                 if (v.y == t.miny + 10 && v.x == t.maxx + tol / 2) ++within;
             }
             EXPECT_EQ(on_box, 1);
             EXPECT_EQ(within, 1);
         }},
        {"two vertices 0.01 apart",
         [](TinClean &f) {
             const vertex_t v = f.vertex(f.node(40, 20));
             // The twin is 0.01 m away, a quarter of the resolution of 0.04, so the clean-up has
             // to merge the two and close the slit.
             const int32_t twin = add_vertex(f.ctx.get(), 0, v.x + 0.01, v.y, v.z);
             // Half of the node's triangles take the twin: a slit.
             int moved = 0;
             for (int32_t k = 0; k < f.tile().ntri && moved < 3; ++k) {
                 tri_t &r = f.tile().tri[k];
                 for (int32_t *id : {&r.va, &r.vb, &r.vc})
                     if (*id == f.node(40, 20)) {
                         *id = twin;
                         ++moved;
                     }
             }
         },
         kFaces, kVertices, 1, 1, {0, 0, 0, 0}, nullptr},
        {"triangles naming no vertex",
         [](TinClean &f) {
             // Valid ids run from 1 to n, so the three triangles name one past the end, zero and a
             // negative one. Each has to be dropped without touching the grid.
             const int32_t n = f.tile().nvertex;
             add_tri(f.ctx.get(), 0, 1, 2, n + 7);
             add_tri(f.ctx.get(), 0, 0, 1, 2);
             add_tri(f.ctx.get(), 0, -5, 3, 4);
         },
         kFaces, kVertices, 1, 1, {0, 0, 0, 0}, nullptr},
        {"triangles and vertices of levels 1 and 2",
         [](TinClean &f) {
             // Alternates levels 1 and 2. The clean-up must still count all 10,000 faces, and it
             // returns a tile in which everything is level 0.
             for (int32_t k = 0; k < 500; ++k) f.tile().tri[k].level = 1 + k % 2;
             for (int32_t k = 0; k < 300; ++k) f.tile().vertex[k].level = 2;
         },
         kFaces, kVertices, 1, 1, {0, 0, 0, 0},
         [](TinClean &f) {
             for (int32_t k = 0; k < f.tile().ntri; ++k) ASSERT_EQ(f.tile().tri[k].level, 0);
             for (int32_t k = 0; k < f.tile().nvertex; ++k) ASSERT_EQ(f.tile().vertex[k].level, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_base();
        // Taken before the injection, as the reference for what must survive.
        const std::multiset<Face> base = faces_by_position(tile());
        c.inject(*this);
        ASSERT_EQ(vexa_tin_clean_cgal(ctx.get(), 0), c.faces);
        EXPECT_EQ(tile().nvertex, c.vertices);
        const MeshChecks k = tin_mesh_checks(tile());
        EXPECT_TRUE(k.valid);
        EXPECT_EQ(k.faces, static_cast<size_t>(c.faces));
        EXPECT_EQ(k.components, c.components);
        EXPECT_EQ(k.borders, c.borders);
        EXPECT_FALSE(k.self_intersecting);
        // Away from the defect every grid face is still there, unmoved.
        const std::multiset<Face> after = faces_by_position(tile());
        const auto near = [&](const Corner &p) {
            const double x = p[0] - tile().minx, y = p[1] - tile().miny;
            return x >= c.defect[0] && x <= c.defect[2] && y >= c.defect[1] && y <= c.defect[3];
        };
        size_t missing = 0, checked = 0;
        for (const Face &f : base) {
            // One corner in the rectangle is enough to skip a face, since moving or removing that
            // corner changes the whole face.
            if (near(f[0]) || near(f[1]) || near(f[2])) continue;
            ++checked;
            if (!after.count(f)) ++missing;
        }
        EXPECT_EQ(missing, 0u) << "of " << checked;
        if (c.check) c.check(*this);
    }
}

TEST_F(TinClean, SmallTileWithinTheBoxIsNotCapped)
{
    VARELTO_REQUIRE(dem(), "shared data set 'block-small' (dem.tif) is absent");
    // 10 x 10 cells in the middle of the box: its outer border has 40 edges.
    lay_tile();
    point(1, 1);  // unused: dropped, so the patch's vertices get new ids
    const auto ids = mesh_patch(ctx.get(), 0, tile().minx + 20, tile().miny + 10, 10, 10, kStep, height());
    // A coloured vertex with a view; the tile is rebuilt, its record follows.
    const vertex_t marked = [&] {
        // Changes the vertex in the tile and returns a copy, which stays as the reference after
        // the clean-up has rebuilt the vertex array.
        vertex_t &v = tile().vertex[ids[17] - 1];
        v.red = 200;
        v.alpha = 255;
        v.nz = 1;
        return v;
    }();
    const vexa_vertex_view_t view{ids[17], 3, 0.5f};
    ASSERT_EQ(vexa_insert_vertex_view(ctx.get(), 0, &view), 1);
    const auto before = faces_by_position(tile());
    EXPECT_EQ(vexa_tin_clean_cgal(ctx.get(), 0), 200);
    const MeshChecks k = tin_mesh_checks(tile());
    EXPECT_EQ(k.borders, 1u);
    EXPECT_EQ(faces_by_position(tile()), before);
    ASSERT_EQ(tile().nvertex_view, 1);
    // The dropped vertex shifts the ids, so the vertex is reached through the view's own id.
    // Finding the marked position and colour there shows that the view was renumbered along with
    // it.
    const vertex_t &now = tile().vertex[tile().vertex_view[0].vertex_id - 1];
    EXPECT_EQ(std::make_tuple(now.x, now.y, now.z, now.red, now.alpha, now.nz),
              std::make_tuple(marked.x, marked.y, marked.z, marked.red, marked.alpha, marked.nz));
    EXPECT_EQ(tile().vertex_view[0].image_index, 3);

    // The fill step on its own: the outer border is never a hole, with or
    // without a box; a hole inside is filled.
    TinSurfaceMesh mesh;
    tin_to_surface_mesh(&tile(), mesh);
    // The outer border has 40 edges, well under the limit of 128, so length alone would let it be
    // filled; it is kept because it is the outermost loop of its component.
    EXPECT_EQ(tin_fill_small_holes(mesh, 128, nullptr, 0), 0);
    for (const auto f : mesh.faces()) {
        std::vector<TinSurfaceMesh::Vertex_index> vs;
        // The corners are collected before the removal, which changes the links they are read
        // from. Surface_mesh only marks removed faces, so the loop over the faces can go on.
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) vs.push_back(v);
        if (vs[0].idx() == 60 || vs[1].idx() == 60 || vs[2].idx() == 60) CGAL::Euler::remove_face(mesh.halfedge(f), mesh);
    }
    EXPECT_EQ(tin_fill_small_holes(mesh, 128, &tile(), tin_tile_tolerance(&tile())), 1);
    // Vertex 60 has six triangles round it; the hole they leave has six edges and is closed with
    // four.
    EXPECT_EQ(mesh.number_of_faces(), 200u - 6 + 4);
    EXPECT_EQ(tin_face_area(mesh, TinSurfaceMesh::null_face()), 0.0);

    // Nothing to do: no triangle, an index outside the grid.
    EXPECT_EQ(vexa_tin_clean_cgal(ctx.get(), 1), 0);
    EXPECT_EQ(vexa_tin_clean_cgal(ctx.get(), -1), 0);
    // Freeing the triangles leaves a valid index with an empty tile, which must also give 0.
    vexa_free_tin(ctx.get(), 0);
    EXPECT_EQ(vexa_tin_clean_cgal(ctx.get(), 0), 0);
}

}  // namespace
}  // namespace varelto::test
