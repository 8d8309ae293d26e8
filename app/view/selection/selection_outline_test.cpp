// Outline selection without a window: tie points and dense points through a
// perspective camera against the test's own point-in-polygon, inversion,
// the clipped TIN triangles and the textured model's finest-level rule.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Viewport>

#include <vexa.h>

#include "core/testing/store_fixture.h"
#include "view/selection/scene_selection.h"
#include "view/selection/selection_outline.h"

namespace selection_outline_test {

// Even-odd crossing test, the test's own.
bool InPolygon(double x, double y, const std::vector<double> &xy)
{
    bool in = false;
    const size_t n = xy.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const double xi = xy[2 * i], yi = xy[2 * i + 1], xj = xy[2 * j], yj = xy[2 * j + 1];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

std::unique_ptr<double[]> Buffer(const std::vector<double> &xy)
{
    std::unique_ptr<double[]> b(new double[xy.size()]);
    std::copy(xy.begin(), xy.end(), b.get());
    return b;
}

osg::Geode *GeodeOf(const std::vector<osg::Vec3d> &vertices, GLenum mode)
{
    auto *g = new osg::Geometry;
    g->setVertexArray(new osg::Vec3dArray(vertices.begin(), vertices.end()));
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, static_cast<GLsizei>(vertices.size())));
    auto *geode = new osg::Geode;
    geode->addDrawable(g);
    return geode;
}

// A layer as the scene holds a product: one paged node per tile, its loaded
// levels as children in order.
osg::ref_ptr<osg::MatrixTransform> Layer(const std::vector<std::vector<osg::Geode *>> &tiles,
                                         const osg::Matrixd &matrix = osg::Matrixd())
{
    osg::ref_ptr<osg::MatrixTransform> layer = new osg::MatrixTransform(matrix);
    for (const auto &levels : tiles) {
        auto *tile = new osg::PagedLOD;
        for (osg::Geode *level : levels) tile->addChild(level);
        layer->addChild(tile);
    }
    return layer;
}

TEST(SelectionOutline, SegmentWeights)
{
    const double a[2] = {0, 0}, b[2] = {4, 0};
    struct Case {
        double x, y;
        int on;
        double wa, wb;
    };
    for (const Case c : {Case{1, 0, 1, 0.75, 0.25}, Case{0, 0, 1, 1, 0}, Case{4, 0, 1, 0, 1}, Case{2, 1e-3, 0, 0, 0},
                         Case{5, 0, 0, 0, 0}, Case{-1e-6, 0, 0, 0, 0}}) {
        const double p[2] = {c.x, c.y};
        double w[2] = {-1, -1};
        EXPECT_EQ(SegmentWeights(p, a, b, w), c.on) << c.x << ", " << c.y;
        if (!c.on) continue;
        EXPECT_DOUBLE_EQ(w[0], c.wa);
        EXPECT_DOUBLE_EQ(w[1], c.wb);
    }
    const double p[2] = {0, 0};
    double w[2];
    EXPECT_EQ(SegmentWeights(p, a, a, w), 0);  // no segment
}

// Tie points and dense points through a perspective camera and a concave
// outline: exactly the test's own inside set, in array order; inverting
// twice restores it; a dense point loaded in two levels is selected twice.
TEST(SelectionOutline, PointsInsideAConcaveOutlineAndInverted)
{
    varelto::test::Context m;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coord(-50, 50);
    std::vector<osg::Vec3d> dense;
    for (int i = 0; i < 400; ++i) {
        wpt_t w{};
        w.x = 512000 + coord(random), w.y = 5161000 + coord(random), w.z = 700 + coord(random) / 10;
        w.coord = i % 7 != 0;  // some without a computed position
        ASSERT_GT(vexa_insert_wpt(m.get(), &w), 0);
        dense.emplace_back(coord(random), coord(random), coord(random) / 10);
    }
    const osg::Vec3d centre(512000, 5161000, 700);
    const osg::Matrixd window = osg::Matrixd::lookAt(centre + osg::Vec3d(30, -80, 150), centre, osg::Vec3d(0, 0, 1)) *
                                osg::Matrixd::perspective(30, 4.0 / 3.0, 1, 1e4) *
                                osg::ref_ptr<osg::Viewport>(new osg::Viewport(0, 0, 800, 600))->computeWindowMatrix();
    const std::vector<double> outline = {200, 100, 600, 120, 610, 500, 420, 480, 400, 250, 210, 260};

    // The dense layer sits at the origin its transform gives; tile 2 holds
    // its first 100 points in two levels.
    std::vector<osg::Vec3d> first(dense.begin(), dense.begin() + 100), rest(dense.begin() + 100, dense.end());
    osg::ref_ptr<osg::MatrixTransform> layer = Layer(
        {{GeodeOf(rest, GL_POINTS)}, {GeodeOf(first, GL_POINTS), GeodeOf(first, GL_POINTS)}},
        osg::Matrixd::translate(centre));
    SelectionSources sources{m.get(), layer.get(), nullptr, nullptr};

    std::vector<int> inside, outside;
    for (int i = 0; i < m.get()->nwpt; ++i) {
        const wpt_t &p = m.get()->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d w = osg::Vec3d(p.x, p.y, p.z) * window;
        (InPolygon(w.x(), w.y(), outline) ? inside : outside).push_back(p.id);
    }
    ASSERT_GT(inside.size(), 20u);
    ASSERT_GT(outside.size(), 20u);
    const auto ids = [](const SceneSelection &s) {
        std::vector<int> v;
        for (const SelectedPoint &p : s.points) v.push_back(p.id);
        return v;
    };

    SelectionOutline o;
    SceneSelection s;
    Select(o, s, sources, kSelectTiePoints, window.ptr(), 6, Buffer(outline));
    EXPECT_EQ(s.kind, kSelectTiePoints);
    EXPECT_EQ(ids(s), inside);
    Reselect(o, s, sources, true);
    EXPECT_TRUE(o.inverted);
    EXPECT_EQ(ids(s), outside);
    Reselect(o, s, sources, true);
    EXPECT_EQ(ids(s), inside);

    // Dense: tile numbers from 1, world positions, the doubled level twice.
    std::vector<int> expected;
    std::vector<osg::Vec3d> expectedAt;
    for (int level = 0; level < 3; ++level)
        for (const osg::Vec3d &p : level == 0 ? rest : first) {
            const osg::Vec3d w = (p + centre) * window;
            if (!InPolygon(w.x(), w.y(), outline)) continue;
            expected.push_back(level == 0 ? 1 : 2);
            expectedAt.push_back(p + centre);
        }
    Select(o, s, sources, kSelectDensePoints, window.ptr(), 6, Buffer(outline));
    EXPECT_EQ(ids(s), expected);
    ASSERT_EQ(s.points.size(), expectedAt.size());
    for (size_t i = 0; i < expectedAt.size(); ++i)
        EXPECT_EQ(osg::Vec3d(s.points[i].x, s.points[i].y, s.points[i].z), expectedAt[i]);
    const size_t selected = s.points.size();
    Reselect(o, s, sources, true);
    EXPECT_EQ(s.points.size() + selected, rest.size() + 2 * first.size());
    Reselect(o, s, sources, false);  // selects again, not inverted back
    EXPECT_EQ(s.points.size() + selected, rest.size() + 2 * first.size());

    // Another kind selects nothing but is kept; no outline, nothing to redo.
    Select(o, s, sources, kSelectLine, window.ptr(), 6, Buffer(outline));
    EXPECT_EQ(s.kind, kSelectLine);
    EXPECT_TRUE(s.points.empty());
    Select(o, s, sources, kSelectTiePoints, window.ptr(), 0, nullptr);
    EXPECT_TRUE(s.points.empty());
    Reselect(o, s, sources, true);
    EXPECT_FALSE(o.inverted);
    EXPECT_TRUE(s.points.empty());
}

double Area(const std::vector<SelectedPoint> &ring)
{
    double a = 0;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        a += ring[j].x * ring[i].y - ring[i].x * ring[j].y;
    return std::fabs(a) / 2;
}

// Window = world x, y. One TIN triangle (0,0)-(10,0)-(0,10) with z = x + 2y
// against the square (-5,-5)-(5,5): the clipped quarter with its corners'
// heights interpolated on the triangle's edges; inverted, the rest; an
// outline wholly inside a triangle leaves an entry with no points.
TEST(SelectionOutline, TinTrianglesClippedAgainstTheOutline)
{
    const osg::Matrixd identity;
    const auto z = [](double x, double y) { return osg::Vec3d(x, y, x + 2 * y); };
    osg::ref_ptr<osg::MatrixTransform> layer =
        Layer({{GeodeOf({z(0, 0), z(10, 0), z(0, 10)}, GL_TRIANGLES)},
               {GeodeOf({z(100, 100), z(110, 100), z(100, 110)}, GL_TRIANGLES)}});
    SelectionSources sources{nullptr, nullptr, layer.get(), nullptr};
    SelectionOutline o;
    SceneSelection s;
    Select(o, s, sources, kSelectTinTriangles, identity.ptr(), 4, Buffer({-5, -5, 5, -5, 5, 5, -5, 5}));
    ASSERT_EQ(s.tileOutlines.size(), 1u);
    EXPECT_EQ(s.tileOutlines[0].tile, 1);
    const std::vector<SelectedPoint> &ring = s.tileOutlines[0].outline;
    ASSERT_EQ(ring.size(), 4u);  // the outline's corner (-5,-5) lies outside: every vertex on an edge
    EXPECT_NEAR(Area(ring), 25.0, 1e-9);
    for (const SelectedPoint &p : ring) EXPECT_NEAR(p.z, p.x + 2 * p.y, 1e-9) << p.x << ", " << p.y;

    // Inverted: the first triangle's 50 less the quarter, the second whole.
    Reselect(o, s, sources, true);
    double area[2] = {0, 0};
    for (const TileOutline &t : s.tileOutlines) {
        ASSERT_TRUE(t.tile == 1 || t.tile == 2);
        area[t.tile - 1] += Area(t.outline);
    }
    EXPECT_NEAR(area[0], 25.0, 1e-9);
    EXPECT_NEAR(area[1], 50.0, 1e-9);

    // A small square inside the second tile's triangle: an entry without points.
    Select(o, s, sources, kSelectTinTriangles, identity.ptr(), 4, Buffer({101, 101, 102, 101, 102, 102, 101, 102}));
    ASSERT_EQ(s.tileOutlines.size(), 1u);
    EXPECT_EQ(s.tileOutlines[0].tile, 2);
    EXPECT_TRUE(s.tileOutlines[0].outline.empty());
}

// The textured model: a tile's levels from the finest loaded down until one
// yields an outline; once any tile did, later tiles give only their finest
// level. Levels are told apart by height.
TEST(SelectionOutline, TexturedFinestLoadedLevelFirst)
{
    const osg::Matrixd identity;
    const auto tri = [](double x0, double h) {
        return GeodeOf({{x0, 0, h}, {x0 + 10, 0, h}, {x0, 10, h}}, GL_TRIANGLES);
    };
    // Tile 1: the fine level misses the outline, the coarse one hits it.
    // Tile 2: both levels hit; only the fine one counts. Tile 3: only its
    // coarse level hits, and is passed over.
    osg::ref_ptr<osg::MatrixTransform> layer =
        Layer({{tri(0, 1), tri(500, 2)}, {tri(20, 1), tri(20, 2)}, {tri(40, 1), tri(500, 2)}});
    SelectionSources sources{nullptr, nullptr, nullptr, layer.get()};
    SelectionOutline o;
    SceneSelection s;
    Select(o, s, sources, kSelectTexTriangles, identity.ptr(), 4, Buffer({-1, -1, 60, -1, 60, 2, -1, 2}));
    std::vector<std::pair<int, double>> found;
    for (const TileOutline &t : s.tileOutlines) {
        ASSERT_FALSE(t.outline.empty());
        found.emplace_back(t.tile, t.outline[0].z);
    }
    EXPECT_EQ(found, (std::vector<std::pair<int, double>>{{1, 1.0}, {2, 2.0}}));
}

}  // namespace selection_outline_test
