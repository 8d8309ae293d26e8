#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dem.h"

namespace {

using Spline = std::unique_ptr<gdal_tps_t, decltype(&gdal_tps_free)>;

Spline make(int values) { return Spline(gdal_tps_create(values), gdal_tps_free); }

// An affine map is reproduced exactly by the full solve: the kernel weights
// vanish whatever the ridge, on and between the control points. Enough
// points to grow the arrays several times.
TEST(ThinPlateSpline, ReproducesAffineMap)
{
    auto t = make(2);
    auto f = [](double x, double y) { return std::vector<double>{0.25 + 0.003 * x - 0.0012 * y, -3 + 0.0007 * x + 0.002 * y}; };
    for (int i = 0; i < 40; ++i) {
        const double x = 37.0 * ((i * 7) % 11) + 0.3 * i, y = 19.0 * ((i * 5) % 13) - 0.7 * i;
        ASSERT_EQ(gdal_tps_add_point(t.get(), x, y, f(x, y).data()), 1);
    }
    EXPECT_EQ(t->state, 5);
    ASSERT_EQ(gdal_tps_solve(t.get()), 4);
    for (double x = -50; x <= 450; x += 37.5)
        for (double y = -80; y <= 300; y += 41) {
            double v[2];
            ASSERT_EQ(gdal_tps_get_point(t.get(), x, y, v), 1);
            const auto e = f(x, y);
            EXPECT_NEAR(v[0], e[0], 1e-9);
            EXPECT_NEAR(v[1], e[1], 1e-9);
        }
}

// A non-affine surface passes through its control points up to the ridge
// and stays smooth between them.
TEST(ThinPlateSpline, InterpolatesCurvedSurface)
{
    auto t = make(1);
    auto f = [](double x, double y) { return std::sin(x / 40) * std::cos(y / 55) * 10; };
    std::vector<std::array<double, 2>> pts;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) pts.push_back({i * 20.0 + (j % 2) * 3, j * 20.0 - (i % 3)});
    for (auto &p : pts) {
        const double v = f(p[0], p[1]);
        gdal_tps_add_point(t.get(), p[0], p[1], &v);
    }
    ASSERT_EQ(gdal_tps_solve(t.get()), 4);
    double worst = 0;
    for (auto &p : pts) {
        double v;
        gdal_tps_get_point(t.get(), p[0], p[1], &v);
        worst = std::max(worst, std::fabs(v - f(p[0], p[1])));
    }
    EXPECT_LT(worst, 0.05);
    double mid;
    gdal_tps_get_point(t.get(), 50, 50, &mid);
    EXPECT_NEAR(mid, f(50, 50), 0.2);
}

// Degenerate point sets: none, one, two, and several on a line (or nearly:
// spread 1000 : 1), which interpolate piecewise linearly along the line and
// extrapolate from the end pairs.
TEST(ThinPlateSpline, DegradesForFewOrCollinearPoints)
{
    double v;
    auto none = make(1);
    EXPECT_EQ(gdal_tps_solve(none.get()), 0);
    EXPECT_EQ(gdal_tps_get_point(none.get(), 1, 2, &v), 1);
    EXPECT_EQ(v, 0.0);

    auto one = make(1);
    const double seven = 7;
    gdal_tps_add_point(one.get(), 3, 4, &seven);
    EXPECT_EQ(gdal_tps_get_point(one.get(), 3, 4, &v), 0);  // added, not solved yet
    ASSERT_EQ(gdal_tps_solve(one.get()), 1);
    gdal_tps_get_point(one.get(), -100, 9, &v);
    EXPECT_EQ(v, 7.0);

    auto two = make(1);
    const double a = 1, b = 5;
    gdal_tps_add_point(two.get(), 0, 0, &a);
    gdal_tps_add_point(two.get(), 2, 2, &b);
    ASSERT_EQ(gdal_tps_solve(two.get()), 2);
    gdal_tps_get_point(two.get(), 1, 1, &v);
    EXPECT_DOUBLE_EQ(v, 3.0);
    gdal_tps_get_point(two.get(), 2, 0, &v);  // projected onto the line
    EXPECT_DOUBLE_EQ(v, 3.0);

    for (double spread : {0.0, 0.0005}) {
        SCOPED_TRACE(spread);
        auto line = make(1);
        // Positions along x (not in order), values broken at x = 10.
        const double xs[] = {10, 0, 30, 20};
        const double vals[] = {5, 0, 9, 7};
        for (int i = 0; i < 4; ++i) gdal_tps_add_point(line.get(), xs[i], (i % 2) * spread * 30, &vals[i]);
        ASSERT_EQ(gdal_tps_solve(line.get()), 3);
        const double probe[][2] = {{5, 2.5}, {15, 6}, {25, 8}, {-10, -5}, {40, 11}};
        for (const auto &p : probe) {
            gdal_tps_get_point(line.get(), p[0], 0, &v);
            EXPECT_NEAR(v, p[1], 1e-6) << "x " << p[0];
        }
    }
}

TEST(ThinPlateSpline, MatrixInverse)
{
    const double a[9] = {0, 2, 1, 1, 0, 0, 3, 0, 1};  // needs a row swap
    double inv[9];
    ASSERT_EQ(tps_matrix_invert(3, a, inv), 1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a[r * 3 + k] * inv[k * 3 + c];
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-12);
        }
    const double singular[4] = {1, 2, 2, 4};
    EXPECT_EQ(tps_matrix_invert(2, singular, inv), 0);
}

}  // namespace
