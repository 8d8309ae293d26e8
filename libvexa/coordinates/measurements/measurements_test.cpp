// The measurement computations against known geometry: lines and planes
// with a known answer (the noisy plane against Eigen's total least
// squares), areas against the shoelace formula in the plane, and the ring
// test on its edge cases.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/testing/project_fixture.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace {

using varelto::test::Project;
using varelto::test::query_double;
using varelto::test::query_int;

struct SurveyPoint {
    double x, y, z;
};

// Ground points at the given positions; their ids in order.
std::vector<int> add_points(vexa_t *ctx, const std::vector<SurveyPoint> &pts)
{
    std::vector<int> ids;
    for (const SurveyPoint &p : pts) {
        wpt_t w{};
        w.x = p.x, w.y = p.y, w.z = p.z;
        w.coord = 1;
        ids.push_back(vexa_insert_gpt(ctx, &w));
    }
    return ids;
}

// In projected coordinates: the closed-form fit must not lose its digits
// to coordinates of hundreds of kilometres.
TEST(Measurements, LineFitFindsAKnownLine)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const SurveyPoint origin{512345.5, 4100007.25, 103.0};
    Eigen::Vector3d dir(3.0, -1.0, 0.5);
    dir.normalize();
    std::vector<SurveyPoint> pts;
    for (double t : {-4.0, -1.5, 0.0, 2.0, 3.5, 9.0})
        pts.push_back({origin.x + t * dir.x(), origin.y + t * dir.y(), origin.z + t * dir.z()});
    const std::vector<int> ids = add_points(ctx, pts);
    const int id = vexa_insert_line(ctx, static_cast<int>(ids.size()), ids.data());
    ASSERT_EQ(vexa_save_insert_line(ctx, id), 1);
    ASSERT_EQ(vexa_cal_line(ctx, id), 1);
    const geo_t *g = vexa_get_line(ctx, id);

    // The direction points from the fitted point towards the centroid.
    const Eigen::Vector3d p0(g->param1, g->param2, g->param3), fitted(g->param4, g->param5, g->param6);
    Eigen::Vector3d centroid(0, 0, 0);
    for (const SurveyPoint &p : pts) centroid += Eigen::Vector3d(p.x, p.y, p.z) / pts.size();
    const Eigen::Vector3d expected = (centroid - p0).dot(dir) > 0 ? dir : Eigen::Vector3d(-dir);
    EXPECT_LT((fitted - expected).norm(), 1e-9);
    // The fitted point lies on the line.
    const Eigen::Vector3d off = p0 - Eigen::Vector3d(origin.x, origin.y, origin.z);
    EXPECT_LT((off - off.dot(dir) * dir).norm(), 1e-7);
    EXPECT_NEAR(g->length, 13.0, 1e-9);
    EXPECT_EQ(g->rms, 0);

    auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO));
    char twelve[64];
    std::snprintf(twelve, sizeof twelve, "%.12f", g->param1);
    EXPECT_EQ(query_double(db.get(), "select param1 from wline"), std::strtod(twelve, nullptr));
    EXPECT_EQ(query_double(db.get(), "select length from wline"), 13.0);

    // Two points are enough.
    const int two = vexa_insert_line(ctx, 2, ids.data());
    ASSERT_EQ(vexa_save_insert_line(ctx, two), 1);
    ASSERT_EQ(vexa_cal_line(ctx, two), 1);
    const geo_t *t = vexa_get_line(ctx, two);
    EXPECT_NEAR(std::fabs(Eigen::Vector3d(t->param4, t->param5, t->param6).dot(dir)), 1, 1e-9);
    EXPECT_NEAR(t->length, 2.5, 1e-9);
}

TEST(Measurements, LinesPolylinesAndCurvesThatCannotBeFitted)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    // A vertical line: every point on one x, so no fit, but a length.
    const std::vector<int> v = add_points(ctx, {{5, 5, 0}, {5, 5, 2}, {5, 5, 7}});
    const int line = vexa_insert_line(ctx, 3, v.data());
    geo_t *g = vexa_get_line(ctx, line);
    g->param4 = g->rms = 9;  // stale values of an earlier computation
    ASSERT_EQ(vexa_save_insert_line(ctx, line), 1);
    EXPECT_EQ(vexa_cal_line(ctx, line), 1);
    for (double p : {g->param1, g->param2, g->param3, g->param4, g->param5, g->param6, g->rms}) EXPECT_EQ(p, 0);
    EXPECT_DOUBLE_EQ(g->length, 7);
    EXPECT_EQ(query_double(pr.data_file(pr.dat_path(VEXA_DAT_GEO)).get(), "select param4 from wline"), 0.0);

    // A polyline through a deleted ground point: its segments add nothing.
    const std::vector<int> p = add_points(ctx, {{0, 0, 0}, {3, 4, 0}, {3, 4, 12}, {6, 8, 12}});
    const int ids[] = {p[0], p[1], 999, p[2], p[3]};
    const int pline = vexa_insert_pline(ctx, 5, ids);
    ASSERT_EQ(vexa_save_insert_pline(ctx, pline), 1);
    EXPECT_EQ(vexa_cal_pline(ctx, pline), 1);
    EXPECT_DOUBLE_EQ(vexa_get_pline(ctx, pline)->length, 5 + 5);
    geo_t *closed = vexa_get_pline(ctx, pline);
    EXPECT_EQ(line3d_cal_length(ctx, closed, 1), 1);
    EXPECT_DOUBLE_EQ(closed->length, 5 + 5 + std::sqrt(36 + 64 + 144));

    // A curve keeps no parameters; one point gives no length.
    const int curve = vexa_insert_curve(ctx, 4, p.data());
    vexa_get_curve(ctx, curve)->param1 = 3;
    ASSERT_EQ(vexa_save_insert_curve(ctx, curve), 1);
    EXPECT_EQ(vexa_cal_curve(ctx, curve), 1);
    EXPECT_EQ(vexa_get_curve(ctx, curve)->param1, 0);
    EXPECT_DOUBLE_EQ(vexa_get_curve(ctx, curve)->length, 5 + 12 + 5);
    geo_t single{};
    single.npt = 1;
    single.pts = const_cast<int *>(p.data());
    single.length = 4;
    EXPECT_EQ(line3d_cal_length(ctx, &single, 0), 0);
    EXPECT_EQ(single.length, 4);

    // No such object; an object never stored in the file.
    EXPECT_EQ(vexa_cal_line(ctx, 99), 0);
    const int unsaved = vexa_insert_curve(ctx, 2, p.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_cal_pline(ctx, 99), 0);
    EXPECT_EQ(vexa_cal_curve(ctx, unsaved), 1) << "a missing row is no failure of the update";
    testing::internal::GetCapturedStderr();
}

TEST(Measurements, PlaneFitOfNoisyPointsIsTheTotalLeastSquaresPlane)
{
    varelto::test::Context ctx;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> spread(-20, 20);
    std::normal_distribution<double> noise(0, 0.05);
    const Eigen::Vector3d normal = Eigen::Vector3d(0.2, -0.3, 0.9).normalized();
    const double d = -42.0;
    std::vector<SurveyPoint> pts;
    for (int i = 0; i < 60; ++i) {
        const double x = 512300 + spread(rng), y = 4100700 + spread(rng);
        const double z = -(normal.x() * x + normal.y() * y + d) / normal.z() + noise(rng);
        pts.push_back({x, y, z});
    }
    const std::vector<int> ids = add_points(ctx.get(), pts);
    geo_t g{};
    g.npt = static_cast<int>(ids.size());
    g.pts = const_cast<int *>(ids.data());
    ASSERT_EQ(plane_init_points(ctx.get(), &g), 1);

    // Independent: the smallest eigenvector of the points' scatter.
    Eigen::Vector3d mean(0, 0, 0);
    for (const SurveyPoint &p : pts) mean += Eigen::Vector3d(p.x, p.y, p.z) / pts.size();
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const SurveyPoint &p : pts) {
        const Eigen::Vector3d q = Eigen::Vector3d(p.x, p.y, p.z) - mean;
        scatter += q * q.transpose();
    }
    Eigen::Vector3d truth = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
    const Eigen::Vector3d fitted(g.param1, g.param2, g.param3);
    if (truth.dot(fitted) < 0) truth = -truth;
    EXPECT_LT((fitted - truth).norm(), 1e-6);
    EXPECT_NEAR(fitted.norm(), 1.0, 1e-12);
    EXPECT_NEAR(g.param4, -fitted.dot(mean), 1e-6 * mean.norm());
    EXPECT_LT(std::acos(std::min(1.0, std::fabs(fitted.dot(normal)))), 0.01);  // near the true plane

    // Three points: the plane through them. Collinear start points or
    // non-finite coordinates: no fit, nothing written.
    const std::vector<int> tri = add_points(ctx.get(), {{0, 0, 1}, {1, 0, 1}, {0, 1, 2}});
    g.npt = 3;
    g.pts = const_cast<int *>(tri.data());
    ASSERT_EQ(plane_init_points(ctx.get(), &g), 1);
    EXPECT_NEAR(g.param1, 0, 1e-15);
    EXPECT_NEAR(g.param2 * g.param2 + g.param3 * g.param3, 1, 1e-15);
    EXPECT_NEAR(g.param2 / g.param3, -1, 1e-15);
    EXPECT_NEAR(g.param3 * 1 + g.param4, 0, 1e-15);
    const std::vector<int> bad = add_points(ctx.get(), {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 5, 1}});
    const std::vector<int> nan = add_points(ctx.get(), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {NAN, 1, 0}});
    for (const std::vector<int> *ids4 : {&bad, &nan}) {
        g.param1 = 7;
        g.npt = 4;
        g.pts = const_cast<int *>(ids4->data());
        EXPECT_EQ(plane_init_points(ctx.get(), &g), 0);
        EXPECT_EQ(g.param1, 7);
    }
    g.npt = 2;
    EXPECT_EQ(plane_init_points(ctx.get(), &g), 0);
}

// An L-shaped (concave) boundary in a tilted plane: the area is the
// shoelace area of the L, and no triangle covers the notch.
TEST(Measurements, ConcaveSurfaceAreaAndTriangles)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const double L[][2] = {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 9}, {0, 9}};
    const int n = 6;
    double shoelace = 0;
    for (int i = 0; i < n; ++i)
        shoelace += L[i][0] * L[(i + 1) % n][1] - L[(i + 1) % n][0] * L[i][1];
    shoelace = std::fabs(shoelace) / 2;  // 10 * 4 + 4 * 5 = 60

    const Eigen::Vector3d e1 = Eigen::Vector3d(1, 0.3, 0.2).normalized();
    const Eigen::Vector3d e2 = (Eigen::Vector3d(-0.1, 1, 0.4) - e1.dot(Eigen::Vector3d(-0.1, 1, 0.4)) * e1).normalized();
    const Eigen::Vector3d o(5120.0, 20480.0, 97.0);
    std::vector<SurveyPoint> pts;
    for (const auto &q : L) {
        const Eigen::Vector3d p = o + q[0] * e1 + q[1] * e2;
        pts.push_back({p.x(), p.y(), p.z()});
    }
    std::vector<int> ids = add_points(ctx, pts);
    ids.insert(ids.begin() + 2, 999);  // a deleted ground point in the list
    const int id = vexa_insert_surface(ctx, static_cast<int>(ids.size()), ids.data());
    ASSERT_EQ(vexa_save_insert_surface(ctx, id), 1);
    ASSERT_EQ(vexa_cal_surface(ctx, id), 1);
    const geo_t *g = vexa_get_surface(ctx, id);

    EXPECT_NEAR(g->area, shoelace, 1e-9);
    // The two segments touching the deleted point add nothing.
    EXPECT_NEAR(g->length, 10 + 6 + 5 + 4 + 9, 1e-9);
    const Eigen::Vector3d normal = e1.cross(e2);
    EXPECT_NEAR(std::fabs(normal.dot(Eigen::Vector3d(g->param1, g->param2, g->param3))), 1, 1e-12);
    ASSERT_EQ(g->ntri, 4);
    // Every triangle inside the L: its centroid off the notch (x > 4, y > 4),
    // its corners positions of the surface's own list other than the
    // deleted point's.
    for (int t = 0; t < g->ntri; ++t) {
        double c[2] = {0, 0};
        for (int k = 0; k < 3; ++k) {
            const int pos = g->tris[3 * t + k];
            ASSERT_TRUE(pos >= 0 && pos < 7 && pos != 2) << pos;
            const int corner = pos < 2 ? pos : pos - 1;
            c[0] += L[corner][0] / 3, c[1] += L[corner][1] / 3;
        }
        EXPECT_FALSE(c[0] > 4 && c[1] > 4) << "triangle " << t << " in the notch";
    }
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_GEO));
    EXPECT_EQ(query_int(db.get(), "select count(*) from wsurface_tris"), 4);
    EXPECT_EQ(query_int(db.get(), "select ntri from wsurface"), 4);
    EXPECT_EQ(query_double(db.get(), "select area from wsurface"), 60.0);

    // A surface of three points: its triangle; of two: no plane, no area,
    // no triangles left from before.
    const int three = vexa_insert_surface(ctx, 3, ids.data() + 3);
    ASSERT_EQ(vexa_save_insert_surface(ctx, three), 1);
    ASSERT_EQ(vexa_cal_surface(ctx, three), 1);
    EXPECT_EQ(vexa_get_surface(ctx, three)->ntri, 1);
    EXPECT_NEAR(vexa_get_surface(ctx, three)->area, 0.5 * 6 * 5, 1e-9);
    vexa_get_surface(ctx, three)->npt = 2;
    ASSERT_EQ(vexa_cal_surface(ctx, three), 1);
    EXPECT_EQ(vexa_get_surface(ctx, three)->ntri, 0);
    EXPECT_EQ(vexa_get_surface(ctx, three)->area, 0);
    EXPECT_EQ(vexa_get_surface(ctx, three)->param3, 0);
}

// A boundary that crosses itself (a bow tie): the triangulator adds a vertex
// at the crossing, which is no point of the surface; every stored corner is
// still a position in the surface's own list.
TEST(Measurements, SelfCrossingSurfaceKeepsItsOwnCorners)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    const std::vector<int> ids = add_points(ctx, {{0, 0, 5}, {10, 10, 5}, {10, 0, 5}, {0, 10, 5}});
    const int id = vexa_insert_surface(ctx, static_cast<int>(ids.size()), ids.data());
    ASSERT_EQ(vexa_save_insert_surface(ctx, id), 1);
    ASSERT_EQ(vexa_cal_surface(ctx, id), 1);
    const geo_t *g = vexa_get_surface(ctx, id);
    for (int k = 0; k < 3 * g->ntri; ++k) EXPECT_TRUE(g->tris[k] >= 0 && g->tris[k] < 4) << g->tris[k];
    EXPECT_TRUE(std::isfinite(g->area));
    EXPECT_LE(g->area, 100.0);
}

TEST(Measurements, PointInRing)
{
    // A ring with a notch and a horizontal run at y = 2:
    // (0,0) (6,0) (6,2) (4,2) (3,4) (2,2) (0,2), closed by repeating (0,0).
    const double xs[] = {0, 6, 6, 4, 3, 2, 0, 0};
    const double ys[] = {0, 0, 2, 2, 4, 2, 2, 0};
    struct Case {
        double x, y;
        int expected;
        const char *what;
    } cases[] = {
        {1, 1, 1, "inside"},
        {3, 3, 1, "inside the peak"},
        {-1, 1, 2, "left: two crossings"},
        {7, 1, 0, "right: no crossing"},
        {3, 5, 0, "above the peak"},
        {6, 1, 3, "on an edge"},
        {4, 2, 3, "on a vertex"},
        {1, 2, 3, "on a horizontal run"},
        {6 - 1e-13, 1, 3, "within the tolerance of an edge"},
        {6 + 1e-13, 1, 0, "just right of an edge"},
        {-1, 2, 2, "ray along both runs, off the peak"},
        {-1, 0, 2, "ray along the bottom edge: turns back, two crossings"},
        {1, -1, 0, "below"},
        {2.5, 2.5, 1, "ray through the peak's sides"},
        {-1, 4, 2, "ray through the peak's apex only: two crossings"},
    };
    for (const Case &c : cases) EXPECT_EQ(point_in_ring(c.x, c.y, 8, xs, ys), c.expected) << c.what;
    EXPECT_EQ(point_in_ring(1, 1, 7, xs, ys), 1) << "without the closing repeat";
    EXPECT_EQ(point_in_ring(1, 1, 0, xs, ys), 0);
    EXPECT_EQ(point_in_ring(1, 1, 3, nullptr, ys), 0);
}

}  // namespace
