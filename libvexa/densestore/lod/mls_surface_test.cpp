// The moving-least-squares fit: exact recovery of a quadratic height field in
// the fitted frame, a plane, a sphere's curvatures, the orthogonal projection
// as the true closest point, and the fallbacks to the plane.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "vexa.h"
#include "vexamath.h"

namespace {

// Samples of z = f(x, y) on a symmetric grid around the origin; the query is
// the sample at the origin (index 0).
struct Cloud {
    std::vector<double> pos;
    std::vector<int32_t> nb;
};

template <class F>
Cloud grid_cloud(F f, int half, double step)
{
    Cloud c;
    c.pos = {0, 0, f(0.0, 0.0)};
    for (int i = -half; i <= half; ++i)
        for (int j = -half; j <= half; ++j) {
            if (i == 0 && j == 0) continue;
            const double x = i * step, y = j * step;
            c.nb.push_back(static_cast<int32_t>(c.pos.size() / 3));
            c.pos.insert(c.pos.end(), {x, y, f(x, y)});
        }
    return c;
}

struct Fit {
    mls_result_t r{};
    ~Fit() { std::free(r.coef); }
};

TEST(MlsSurface, QuadraticRecoversCoefficientsInItsFrame)
{
    auto f = [](double x, double y) { return 0.3 * x * x - 0.2 * x * y + 0.1 * y * y; };
    const Cloud c = grid_cloud(f, 4, 0.25);
    Fit fit;
    computeMLSSurface(&fit.r, c.pos.data(), 0, static_cast<int32_t>(c.nb.size()), c.nb.data(), 1.0, 2);
    ASSERT_TRUE(fit.r.valid);
    ASSERT_EQ(fit.r.order, 2);
    ASSERT_EQ(fit.r.ncoef, 6);
    ASSERT_NEAR(std::fabs(fit.r.normal[2]), 1.0, 1e-12);  // by symmetry the plane is horizontal

    // The expected coefficients in the fitted frame: x = a u + b v, y = c u + d v,
    // and w = s (z - zbar) with s the sign of the normal.
    double zbar = 0;
    for (int32_t k : c.nb) zbar += c.pos[3 * k + 2];
    zbar /= c.nb.size();
    const double s = fit.r.normal[2] > 0 ? 1 : -1;
    const double a = fit.r.u_axis[0], b = fit.r.v_axis[0], cc = fit.r.u_axis[1], d = fit.r.v_axis[1];
    // z = 0.3 x^2 - 0.2 x y + 0.1 y^2 in (u, v): coefficients of u^2, uv, v^2.
    const double uu = 0.3 * a * a - 0.2 * a * cc + 0.1 * cc * cc;
    const double uv = 0.6 * a * b - 0.2 * (a * d + b * cc) + 0.2 * cc * d;
    const double vv = 0.3 * b * b - 0.2 * b * d + 0.1 * d * d;
    const double expected[6] = {-s * zbar, 0, s * vv, 0, s * uv, s * uu};  // 1, v, v^2, u, uv, u^2
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(fit.r.coef[k], expected[k], 1e-9) << "coefficient " << k;

    // The query lies on the surface: its simple projection is itself.
    mls_projection_t p;
    ASSERT_EQ(projectQueryPoint(&fit.r, MLS_PROJECT_SIMPLE, 20, &p), 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.point[k], c.pos[k], 1e-9);
    // Surface normal at the origin is vertical (zero slope there).
    EXPECT_NEAR(std::fabs(p.normal[2]), 1.0, 1e-9);
}

TEST(MlsSurface, PlaneHasNoCurvature)
{
    auto f = [](double x, double y) { return 2.0 + 0.5 * x - 0.25 * y; };
    const Cloud c = grid_cloud(f, 3, 0.5);
    Fit fit;
    computeMLSSurface(&fit.r, c.pos.data(), 0, static_cast<int32_t>(c.nb.size()), c.nb.data(), 2.0, 2);
    ASSERT_TRUE(fit.r.valid);
    ASSERT_EQ(fit.r.ncoef, 6);
    EXPECT_NEAR(fit.r.curvature, 0.0, 1e-12);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(fit.r.coef[k], 0.0, 1e-9);
    mls_projection_t p;
    projectPointSimpleToPolynomialSurface(&p, &fit.r, 0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.point[k], fit.r.mean[k], 1e-9);
    double k12[2];
    calculatePrincipalCurvatures(&fit.r, 0, 0, k12);
    EXPECT_NEAR(k12[0], 0.0, 1e-9);
    EXPECT_NEAR(k12[1], 0.0, 1e-9);
}

TEST(MlsSurface, SphereCurvaturesAreOneOverRadius)
{
    const double R = 10.0;
    auto f = [R](double x, double y) { return std::sqrt(R * R - x * x - y * y); };
    const Cloud c = grid_cloud(f, 5, 0.1);
    Fit fit;
    computeMLSSurface(&fit.r, c.pos.data(), 0, static_cast<int32_t>(c.nb.size()), c.nb.data(), 0.5, 2);
    ASSERT_EQ(fit.r.order, 2);
    double k12[2];
    calculatePrincipalCurvatures(&fit.r, 0, 0, k12);
    EXPECT_NEAR(std::fabs(k12[0]), 1 / R, 0.01 / R);
    EXPECT_NEAR(std::fabs(k12[1]), 1 / R, 0.01 / R);
}

// The orthogonal projection of an off-surface point: on the fitted surface,
// and the offset is along the surface normal there (the closest point).
TEST(MlsSurface, OrthogonalProjectionIsClosestPoint)
{
    auto f = [](double x, double y) { return 0.3 * x * x - 0.2 * x * y + 0.1 * y * y; };
    const Cloud c = grid_cloud(f, 4, 0.25);
    Fit fit;
    computeMLSSurface(&fit.r, c.pos.data(), 0, static_cast<int32_t>(c.nb.size()), c.nb.data(), 1.0, 2);
    ASSERT_EQ(fit.r.order, 2);
    const double points[][3] = {{0.3, -0.2, 0.4}, {-0.5, 0.4, -0.3}, {0.1, 0.6, 0.05}};
    for (const auto &q : points) {
        mls_projection_t p;
        ASSERT_EQ(projectPoint(&fit.r, q, MLS_PROJECT_ORTHOGONAL, 20, &p), 1);
        // On the true surface.
        EXPECT_NEAR(p.point[2], f(p.point[0], p.point[1]), 1e-8);
        // q - p parallel to the true surface normal at p.
        const double n[3] = {-(0.6 * p.point[0] - 0.2 * p.point[1]), -(-0.2 * p.point[0] + 0.2 * p.point[1]), 1};
        double d[3], x[3];
        vector_sub(q, p.point, d);
        vector_cross(d, n, x);
        EXPECT_NEAR(vector_norm(x) / vector_norm(n), 0.0, 1e-8);
        // And no farther than the point straight below or above.
        EXPECT_LE(vector_norm(d), std::fabs(q[2] - f(q[0], q[1])) + 1e-12);
    }
}

// Fits that fall back to the plane: order 1 and the plane projection.
TEST(MlsSurface, FallsBackToThePlane)
{
    auto f = [](double x, double y) { return 0.2 * x * x + 0.1 * y; };
    const Cloud c = grid_cloud(f, 2, 0.5);
    struct Case {
        const char *name;
        int32_t count, order, method, required;
        int32_t expect_order, expect_result;
    } cases[] = {
        {"five neighbours", 5, 2, 1, 0, 1, 1},
        {"order 3", 24, 3, 1, 0, 1, 1},
        {"order 1 asked", 24, 1, 1, 0, 1, 1},
        {"method 0", 24, 2, 0, 0, 2, 1},
        {"too few for the projection", 24, 2, 1, 25, 2, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Fit fit;
        computeMLSSurface(&fit.r, c.pos.data(), 0, k.count, c.nb.data(), 1.0, k.order);
        ASSERT_TRUE(fit.r.valid);
        EXPECT_EQ(fit.r.order, k.expect_order);
        mls_projection_t p;
        EXPECT_EQ(projectQueryPoint(&fit.r, k.method, k.required, &p), k.expect_result);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(p.point[a], fit.r.mean[a]);
            EXPECT_EQ(p.normal[a], fit.r.normal[a]);
        }
    }
    // A single neighbour: covariance divided by 1, zero everywhere; invalid
    // input leaves no fit.
    Fit one;
    computeMLSSurface(&one.r, c.pos.data(), 0, 1, c.nb.data(), 1.0, 2);
    EXPECT_EQ(one.r.order, 1);
    EXPECT_EQ(one.r.curvature, 0.0);
    Fit none;
    computeMLSSurface(&none.r, c.pos.data(), -1, 5, c.nb.data(), 1.0, 2);
    EXPECT_FALSE(none.r.valid);
    EXPECT_EQ(none.r.coef, nullptr);
    mls_projection_t p;
    EXPECT_EQ(projectPoint(&none.r, c.pos.data(), 1, 0, &p), 0);
}

}  // namespace
