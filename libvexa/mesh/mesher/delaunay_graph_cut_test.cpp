#include "mesh/mesher/delaunay_graph_cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "densestore/testing/densestore_fixture.h"
#include "mesh/mesher/graph_cut_stages.h"
#include "mesh/mesher/surface_extraction.h"
#include "mesh/testing/camera_project.h"
#include "mesh_checks/mesh_checks.h"

namespace varelto::mvs {
namespace {

// One camera 100 m above the origin looking down, another from the side.
Scene two_camera_scene()
{
    mesh::test::CameraProject pr;
    pr.add_camera({0, 0.001, 100});
    pr.add_camera({100, 0, 0.001});
    Scene scene;
    build_scene(scene, pr.ctx());
    scene.owner = nullptr;
    return scene;
}

struct Insertion {
    Insertion() : scene(two_camera_scene())
    {
        box.minx = box.miny = box.minz = -10;
        box.maxx = box.maxy = box.maxz = 10;
        // Four spread points keep the triangulation three-dimensional.
        const double corners[4][3] = {{-5, -5, -5}, {5, -5, -5}, {0, 5, -5}, {0, 0, 5}};
        for (const auto &c : corners) add(c[0], c[1], c[2], {{0, 1.0}});
    }
    MeshPoint &add(double x, double y, double z, std::vector<ViewWeight> views, bool target = true)
    {
        dense.push_back(std::make_unique<dpoint_t>());
        dense.back()->x = x, dense.back()->y = y, dense.back()->z = z;
        MeshPoint p;
        p.point = dense.back().get();
        p.views = std::move(views);
        for (const ViewWeight &w : p.views)
            if (w.view >= 0 && w.view < 64) p.view_mask |= uint64_t(1) << w.view;
        p.target = target;
        p.support = static_cast<int>(p.views.size());
        points.push_back(p);
        return points.back();
    }
    int run(const MeshOptions &options, double weight_scale = 1)
    {
        return insert_points(scene, points, options, weight_scale, box, dt);
    }
    DelaunayVertex vertex_at(double x, double y, double z) const
    {
        for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
            if (v->point() == DelaunayPoint(x, y, z)) return v;
        return DelaunayVertex();
    }

    Scene scene;
    tile_t box{};
    std::vector<std::unique_ptr<dpoint_t>> dense;
    std::vector<MeshPoint> points;
    Delaunay dt;
};

TEST(PointInsertion, MergesWhatNoViewSeparates)
{
    // From 100 m a pixel of the top camera covers about 0.19 m.
    const double px = 100.0 / 520;
    struct Case {
        const char *name;
        double dx;                     // offset of the second point from (1, 1, 0) in x
        double dz;                     // and in z, towards the top camera
        std::vector<ViewWeight> views; // of the second point
        uint64_t mask;                 // replaces the views' mask when not 0
        double min_px;
        size_t vertices;               // 4 + 1 merged or 4 + 2
    };
    const Case cases[] = {
        {"same position, no pixel test", 0, 0, {{0, 1.0}}, 0, 0.0, 5},
        {"same position, pixel test", 0, 0, {{0, 1.0}}, 0, 1.5, 5},
        {"0.5 px in its one view", 0.5 * px, 0, {{0, 1.0}}, 0, 1.5, 5},
        {"2 px in its one view", 2 * px, 0, {{0, 1.0}}, 0, 1.5, 6},
        {"0.5 px in one view, 2 px in the other", 0.5 * px, 2 * px, {{0, 1.0}, {1, 1.0}}, 0, 1.5, 6},
        {"0.5 px in both views", 0.5 * px, 0.5 * px, {{0, 1.0}, {1, 1.0}}, 0, 1.5, 5},
        {"same pixel, 1.5 % nearer", 0, 1.5, {{0, 1.0}}, 0, 1.5, 6},
        {"same pixel, 0.5 % nearer", 0, 0.5, {{0, 1.0}}, 0, 1.5, 5},
        {"no views, 1e-6 apart", 1e-6, 0, {}, 0, 1.5, 6},
        {"no views, 1e-10 apart", 1e-10, 0, {}, 0, 1.5, 5},
        {"mask only, 0.5 px", 0.5 * px, 0, {}, 1, 1.5, 5},
        {"mask only, 2 px", 2 * px, 0, {}, 1, 1.5, 6},
        {"invalid view never separates", 2 * px, 0, {{7, 1.0}}, 0, 1.5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Insertion in;
        in.add(1, 1, 0, {{0, 1.0}});
        MeshPoint &second = in.add(1 + c.dx, 1, c.dz, c.views);
        if (c.views.empty()) second.view_mask = c.mask;
        MeshOptions options;
        options.min_point_dist_px = c.min_px;
        in.run(options);
        EXPECT_EQ(in.dt.number_of_vertices(), c.vertices);
    }
}

TEST(PointInsertion, MergedViewsAddUp)
{
    for (const bool constant : {false, true}) {
        SCOPED_TRACE(constant);
        Insertion in;
        in.add(1, 1, 0, {{0, 0.25}, {1, 0.5}});
        in.add(1, 1, 0, {{0, 0.25}});
        MeshOptions options;
        options.constant_weight = constant;
        EXPECT_EQ(in.run(options, 4.0), 0);
        const DelaunayVertex v = in.vertex_at(1, 1, 0);
        ASSERT_NE(v, DelaunayVertex());
        ASSERT_EQ(v->info().views.size(), 2u);
        EXPECT_EQ(v->info().views[0].view, 0);
        EXPECT_DOUBLE_EQ(v->info().views[0].weight, constant ? 2.0 : 2.0);  // 2 x 0.25 x 4
        EXPECT_DOUBLE_EQ(v->info().views[1].weight, constant ? 1.0 : 2.0);  // 0.5 x 4
    }
}

TEST(PointInsertion, OutsideSourceGivesWayToTheFirstLaterTarget)
{
    // Three points a hair apart across the tile's face x = 10: one outside
    // (not a target), two inside. The vertex keeps the first point in
    // insertion order, unless that lies outside: then the first target
    // after it, and no later one.
    Insertion in;
    in.add(10 + 1e-6, 1, 0, {{0, 1.0}}, false);
    in.add(10 - 1e-6, 1, 0, {{0, 1.0}}, true);
    in.add(10 - 2e-6, 1, 0, {{0, 1.0}}, true);
    MeshOptions options;
    in.run(options);
    ASSERT_EQ(in.dt.number_of_vertices(), 5u);

    const std::vector<size_t> order = insertion_order(in.points);
    std::vector<size_t> cluster;
    for (const size_t i : order)
        if (i >= 4) cluster.push_back(i);
    size_t expected = cluster[0];
    if (cluster[0] == 4) expected = cluster[1];
    const dpoint_t *source = nullptr;
    for (auto v = in.dt.finite_vertices_begin(); v != in.dt.finite_vertices_end(); ++v)
        if (v->point().x() > 9) source = v->info().source;
    EXPECT_EQ(source, in.points[expected].point);
    EXPECT_TRUE(source->x <= 10);
}

TEST(GraphCut, SinkCapacityIsCappedAndCellsSplit)
{
    Delaunay dt;
    for (const auto &p : {DelaunayPoint(0, 0, 0), DelaunayPoint(1, 0, 0), DelaunayPoint(0, 1, 0),
                          DelaunayPoint(0, 0, 1)})
        dt.insert(p);
    std::vector<DelaunayFacet> hull;
    const size_t n = number_cells(dt, hull);
    ASSERT_EQ(n, 5u);
    DelaunayCell inner;
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
        if (dt.is_infinite(c))
            c->info().s = 10;
        else
            inner = c, c->info().t = 1e40;
    }
    CutTotals totals;
    const std::vector<unsigned char> labels = cut_cells(dt, n, MeshOptions(), totals, nullptr);
    EXPECT_EQ(totals.sink, 3.402823466e+34);
    EXPECT_EQ(totals.source, 40.0);
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
        EXPECT_EQ(labels[c->info().index], dt.is_infinite(c) ? 1 : 0);
    EXPECT_GT(totals.flow, 0.0);
}

// A tetrahedron whose inside is occupied, in a tile on a project.
class Extraction : public testing::Test {
protected:
    Extraction() : pr(2, 0) {}
    void SetUp() override
    {
        ASSERT_TRUE(pr.ok);
        varelto::test::lay_grid(ctx(), 1, 1, 1, 40.0, -20, -20, -20);
        build_scene(scene, ctx());
    }
    // Extracts the tetrahedron of the given corners and views; returns the
    // triangles written.
    int extract(const std::array<std::array<double, 3>, 4> &corners,
                const std::array<std::vector<ViewWeight>, 4> &views, const MeshOptions &options, double spacing,
                std::string *log = nullptr)
    {
        return extract_cells(std::vector<std::array<double, 3>>(corners.begin(), corners.end()),
                             std::vector<std::vector<ViewWeight>>(views.begin(), views.end()),
                             [](const Delaunay &, DelaunayCell) { return true; }, options, spacing, log);
    }
    // Triangulates the points and extracts the surface of the finite cells
    // that `occupied` accepts.
    template <class Occupied>
    int extract_cells(const std::vector<std::array<double, 3>> &points,
                      const std::vector<std::vector<ViewWeight>> &views, Occupied occupied,
                      const MeshOptions &options, double spacing, std::string *log = nullptr)
    {
        dt.clear();
        dense.assign(points.size(), dpoint_t{});
        for (size_t k = 0; k < points.size(); ++k) {
            dense[k].support = 1;
            const DelaunayVertex v = dt.insert(DelaunayPoint(points[k][0], points[k][1], points[k][2]));
            v->info().source = &dense[k];
            v->info().views = views[k];
        }
        std::vector<DelaunayFacet> hull;
        const size_t n = number_cells(dt, hull);
        std::vector<unsigned char> labels(n);
        for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
            labels[c->info().index] = dt.is_infinite(c) || !occupied(dt, c) ? 1 : 0;
        testing::internal::CaptureStderr();
        const int tris = extract_surface(ctx(), 0, dt, scene, labels, spacing, options, &hull_count, &domain, &edge,
                                         &component, &spike);
        const std::string out = testing::internal::GetCapturedStderr();
        if (log) *log = out;
        return tris;
    }
    vexa_t *ctx() { return pr.ctx.get(); }

    varelto::test::Project pr;
    Scene scene;
    Delaunay dt;
    std::vector<dpoint_t> dense;
    int hull_count = -1, domain = -1, edge = -1, component = -1, spike = -1;
};

TEST_F(Extraction, TileBoxIsClosed)
{
    const std::array<std::vector<ViewWeight>, 4> views = {{{{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}}};
    // Three corners on the face x = 20, the fourth beyond it.
    std::array<std::array<double, 3>, 4> corners = {{{20, 0, 0}, {20, 1, 0}, {20, 0, 1}, {21, 0.3, 0.3}}};
    std::string log;
    EXPECT_EQ(extract(corners, views, MeshOptions(), 0.1, &log), 4);
    EXPECT_EQ(domain, 0);
    EXPECT_EQ(hull_count, 0);
    EXPECT_NE(log.find("Tessio-like mesh filter: tile=1 candidates=4 kept=4 rejected_no_target=0 "
                       "rejected_local_edge=0 rejected_angle=0\n"),
              std::string::npos)
        << log;
    // Written out of the occupied cell: every normal faces away from it.
    const tile_t &t = ctx()->tile[0];
    for (int k = 0; k < t.ntri; ++k) {
        const vertex_t &a = t.vertex[t.tri[k].va - 1], &b = t.vertex[t.tri[k].vb - 1], &c = t.vertex[t.tri[k].vc - 1];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        const double nrm[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double centre[3] = {20.25, 0.325, 0.325};
        EXPECT_GT(nrm[0] * (a.x - centre[0]) + nrm[1] * (a.y - centre[1]) + nrm[2] * (a.z - centre[2]), 0);
    }
    for (auto &c : corners) c[0] += 1e-6;
    EXPECT_EQ(extract(corners, views, MeshOptions(), 0.1), 0);
    EXPECT_EQ(domain, 4);
    EXPECT_EQ(ctx()->tile[0].ntri, 0);
    EXPECT_EQ(ctx()->tile[0].nvertex, 0);
}

TEST_F(Extraction, NeedlesAndEdgeFactors)
{
    // A needle: the apex 30 m above a unit corner gives two faces with a
    // 1.909 degree corner.
    MeshOptions options;
    options.remove_spikes = false;
    const std::array<std::vector<ViewWeight>, 4> common = {{{{0, 1}}, {{0, 1}}, {{0, 1}}, {{0, 1}}}};
    std::string log;
    // Of the other two, the one through the apex has an edge too long for
    // its neighbourhood.
    EXPECT_EQ(extract({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 30}}}, common, options, 0.1, &log), 1);
    EXPECT_EQ(edge, 3);
    EXPECT_NE(log.find("candidates=2 kept=1 rejected_no_target=0 rejected_local_edge=1 rejected_angle=2\n"),
              std::string::npos)
        << log;

    // The apex h above a unit triangle: the faces through it have an edge
    // of about h against a local spacing of sqrt(2).
    struct Case {
        const char *name;
        double h;
        std::array<std::vector<ViewWeight>, 4> views;
        int rejected;
    };
    const std::array<std::vector<ViewWeight>, 4> loose = {{{{0, 1}}, {{0, 1}}, {{0, 1}}, {{1, 1}}}};
    const std::array<std::vector<ViewWeight>, 4> linked = {
        {{{0, 1}, {1, 1}}, {{0, 1}, {2, 1}}, {{0, 1}, {3, 1}}, {{1, 1}, {2, 1}, {3, 1}}}};
    const Case cases[] = {
        {"one shared pair, factor 5", 9, loose, 3},   {"two shared pairs, factor 8", 9, linked, 0},
        {"two shared pairs, factor 8", 14, linked, 3}, {"a common view, factor 12", 14, common, 0},
        {"a common view, factor 12", 19, common, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " h=" + std::to_string(c.h));
        EXPECT_EQ(extract({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, c.h}}}, c.views, options, 0.1, &log),
                  4 - c.rejected);
        EXPECT_NE(log.find("rejected_local_edge=" + std::to_string(c.rejected)), std::string::npos) << log;
    }
}

TEST_F(Extraction, SheetsMeetingAtAVertexKeepOneFan)
{
    // Two tetrahedra of occupied cells that meet at the origin only, their
    // bases outside a 1 m tile and one side of each a needle: the kept
    // sides are two open fans around one vertex, which no polygon mesh
    // holds. One fan stays.
    varelto::test::lay_grid(ctx(), 1, 1, 1, 1.0, -0.5, -0.5, -0.5);
    const std::vector<std::array<double, 3>> points = {{0, 0, 0},   {1, 0, 1},     {1, 0.03, 1}, {-1, 0, 1},
                                                       {0, 1, -1}, {0.03, 1, -1}, {0, -1, -1}};
    const std::vector<std::vector<ViewWeight>> views(points.size(), {{0, 1}, {1, 1}});
    // A cell of the apex and one base: all four corners on one side.
    const auto cone = [](const Delaunay &, DelaunayCell c) {
        int above = 0, below = 0, apex = 0;
        for (int k = 0; k < 4; ++k) {
            above += c->vertex(k)->point().z() > 0.5;
            below += c->vertex(k)->point().z() < -0.5;
            apex += c->vertex(k)->point() == DelaunayPoint(0, 0, 0);
        }
        return apex == 1 && (above == 3 || below == 3);
    };
    MeshOptions options;
    options.remove_spikes = false;
    ASSERT_EQ(extract_cells(points, views, cone, options, 0.1), 2);
    EXPECT_EQ(domain, 2);
    const tile_t &t = ctx()->tile[0];
    std::vector<std::array<size_t, 3>> soup;
    int upper = 0;
    for (int k = 0; k < t.ntri; ++k) {
        soup.push_back({size_t(t.tri[k].va - 1), size_t(t.tri[k].vb - 1), size_t(t.tri[k].vc - 1)});
        upper += t.vertex[t.tri[k].va - 1].z + t.vertex[t.tri[k].vb - 1].z + t.vertex[t.tri[k].vc - 1].z > 0;
    }
    EXPECT_TRUE(varelto::test::soup_is_polygon_mesh(soup));
    EXPECT_TRUE(upper == 0 || upper == 2) << upper;
}

TEST(TriangleAngle, SmallestCorner)
{
    const double right[3] = {1, 2, 1};  // legs 1, hypotenuse sqrt 2
    EXPECT_NEAR(triangle_min_angle(right), 45, 1e-9);
    const double flat[3] = {1, 1e-30, 1};
    EXPECT_EQ(triangle_min_angle(flat), 0);
    const double t = std::tan(1.9 * M_PI / 180);
    const double needle[3] = {1, 1 + t * t, t * t};
    EXPECT_NEAR(triangle_min_angle(needle), 1.9, 1e-9);
}

// A grid of unit squares on z = 0, each split into two triangles.
struct Grid {
    Grid(int nx, int ny)
    {
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i) v.push_back(mesh.add_vertex(densestore::TinPoint(i, j, 0)));
        this->nx = nx;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                lower.push_back(mesh.add_face(at(i, j), at(i + 1, j), at(i + 1, j + 1)));
                upper.push_back(mesh.add_face(at(i, j), at(i + 1, j + 1), at(i, j + 1)));
            }
    }
    TinSurfaceMesh::Vertex_index at(int i, int j) const { return v[j * (nx + 1) + i]; }
    // Removes the squares [i0, i0 + w) x [j0, j0 + h).
    void cut(int i0, int j0, int w, int h)
    {
        for (int j = j0; j < j0 + h; ++j)
            for (int i = i0; i < i0 + w; ++i) {
                mesh.remove_face(lower[j * nx + i]);
                mesh.remove_face(upper[j * nx + i]);
            }
    }
    TinSurfaceMesh mesh;
    std::vector<TinSurfaceMesh::Vertex_index> v;
    std::vector<TinSurfaceMesh::Face_index> lower, upper;
    int nx = 0;
};

// Fixes the halfedge connectivity after removing faces by hand.
int fill(Grid &g, const tile_t &box, int *added)
{
    TinSurfaceMesh copy;
    std::vector<TinSurfaceMesh::Vertex_index> map(g.mesh.number_of_vertices() + g.mesh.number_of_removed_vertices());
    for (const auto v : g.mesh.vertices()) map[v] = copy.add_vertex(g.mesh.point(v));
    for (const auto f : g.mesh.faces()) {
        std::vector<TinSurfaceMesh::Vertex_index> c;
        for (const auto v : CGAL::vertices_around_face(g.mesh.halfedge(f), g.mesh)) c.push_back(map[v]);
        copy.add_face(c);
    }
    g.mesh = copy;
    return fill_holes(g.mesh, box, 30, 1e-8, added);
}

TEST(HoleFill, SmallInnerHolesOnly)
{
    tile_t box{};
    box.minx = box.miny = box.minz = -100;
    box.maxx = box.maxy = box.maxz = 100;
    struct Case {
        const char *name;
        int w, h;
        bool extra;  // one more triangle off the hole's right side: one more rim edge
        double maxx; // of the box
        bool pierced; // a triangle apart stands upright through the hole
        int holes;
    };
    const Case cases[] = {
        {"30 edges", 7, 8, false, 100, false, 1},
        {"31 edges", 7, 8, true, 100, false, 0},
        {"a rim vertex on the box face", 7, 8, false, 11.0 + 5e-9, false, 0},
        {"a patch would cut another sheet", 7, 8, false, 100, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid g(20, 20);
        g.cut(4, 4, c.w, c.h);
        if (c.extra) g.mesh.remove_face(g.upper[6 * 20 + 4 + c.w]);
        if (c.pierced)
            g.mesh.add_face(g.mesh.add_vertex(densestore::TinPoint(7.5, 7, -1)),
                            g.mesh.add_vertex(densestore::TinPoint(7.5, 9, -1)),
                            g.mesh.add_vertex(densestore::TinPoint(7.5, 8, 1)));
        box.maxx = c.maxx;
        int added = 0;
        EXPECT_EQ(fill(g, box, &added), c.holes);
        EXPECT_EQ(added > 0, c.holes > 0);
        if (c.holes) {
            for (const auto v : g.mesh.vertices()) EXPECT_NEAR(g.mesh.point(v).z(), 0, 1e-6);
        }
        EXPECT_EQ(varelto::test::self_intersecting_pairs(g.mesh), 0u);
    }
    // A small piece alone: its rim is its outer border, never a hole.
    Grid piece(3, 2);
    int added = 0;
    EXPECT_EQ(fill(piece, box, &added), 0);
    EXPECT_EQ(added, 0);
}

TEST(ColourFill, RingsFromColouredCorners)
{
    tile_t t{};
    std::vector<vertex_t> v(15);
    v[0].red = 100, v[0].alpha = 64;
    v[1].blue = 200, v[1].alpha = 192;
    // Vertex 2 in one triangle with 0 and 1; then a chain 1, 3, 4, ... 8
    // where chain vertex k sits k rings from vertex 1.
    std::vector<tri_t> tri = {{1, 0, 1, 2, 3}};
    const int chain[] = {2, 4, 5, 6, 7, 8, 9};
    for (int k = 0; k + 1 < 7; ++k) tri.push_back({0, 0, chain[k], chain[k + 1], 10 + k});
    t.vertex = v.data();
    t.nvertex = 15;
    t.tri = tri.data();
    t.ntri = static_cast<int>(tri.size());
    fill_vertex_colours(t);
    EXPECT_EQ(v[2].red, 25);
    EXPECT_EQ(v[2].green, 0);
    EXPECT_EQ(v[2].blue, 150);
    EXPECT_EQ(v[2].alpha, 48);
    EXPECT_EQ(v[3].alpha, 48);  // vertex id 4, one ring
    EXPECT_EQ(v[6].alpha, 48);  // four rings
    EXPECT_EQ(v[7].alpha, 0);   // five rings
    EXPECT_EQ(v[8].alpha, 0);
}

TEST(VertexViews, TwelveHeaviestRelativeToTheFirst)
{
    varelto::test::Project pr(2, 0);
    varelto::test::lay_grid(pr.ctx.get(), 1, 1, 1);
    std::vector<ViewWeight> views;
    for (int k = 0; k < 20; ++k) views.push_back({k, k + 1.0});
    views.push_back({-1, 100.0});
    views.push_back({30, 0.0});
    EXPECT_EQ(write_vertex_views(pr.ctx.get(), 0, 7, views), 12);
    const tile_t &t = pr.ctx->tile[0];
    ASSERT_EQ(t.nvertex_view, 12);
    EXPECT_EQ(t.vertex_view[0].vertex_id, 7);
    EXPECT_EQ(t.vertex_view[0].image_index, 19);
    EXPECT_EQ(t.vertex_view[0].weight, 1.0f);
    EXPECT_EQ(t.vertex_view[11].image_index, 8);
    EXPECT_FLOAT_EQ(t.vertex_view[11].weight, 9.0f / 20);
}

}  // namespace
}  // namespace varelto::mvs
