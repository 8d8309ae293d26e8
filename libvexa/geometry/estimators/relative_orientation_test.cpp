/*
 * Checks the two relative orientation solvers, the chaining of orientations and the epipolar lines
 * against synthetic geometry with a known answer. The solver tests build a photo pair, disturb its
 * true relative pose and expect the solver to find the way back, comparing rotation and baseline
 * direction in degrees. The chaining and epipolar tests set up their poses by hand and repeat the
 * projection with explicit matrix elements, so that they do not depend on the functions under
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/testing/synthetic_pair.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

// Pairs without noise or outliers, but with lens distortion and a shifted principal point, so an
// exact pose comes out only if the inner orientation is applied correctly.
SyntheticPair exact_pair(unsigned seed)
{
    PairOptions opt;
    opt.n = 80, opt.outliers = 0.0, opt.noise = 0.0, opt.seed = seed;
    cam_param_t c = pair_camera();
    c.k1 = -0.05, c.k2 = 0.01, c.p1 = 1e-4, c.cx = 3.5, c.cy = -2.0;
    return make_pair(opt, c, c);
}

// Start values off by about 1.1, 0.9 and 0.6 degrees. length stretches the baseline to show that
// just its direction matters to the solvers.
exori_t perturbed_by(const exori_t &e, double length)
{
    exori_t r = e;
    r.phi += 0.02, r.omega -= 0.015, r.kapa += 0.01;
    r.xs = length * (e.xs + 0.1), r.ys = length * (e.ys - 0.05), r.zs = length * e.zs;
    return r;
}

}  // namespace

// Five pairs are one short of the minimum; the byte comparison shows that neither solver has
// touched the pose.
TEST(RelativeOrientation, TooFewCorrespondences)
{
    const SyntheticPair p = exact_pair(1);
    exori_t ro = p.ext2, before = p.ext2;
    EXPECT_EQ(relative_orientation(&p.cam1, &p.cam2, &ro, 5, p.exact1.data(), p.exact2.data(), nullptr), -1);
    EXPECT_EQ(relative_orientation4(&p.cam1, &p.cam2, &ro, 5, p.exact1.data(), p.exact2.data(), nullptr), -1);
    EXPECT_EQ(std::memcmp(&ro, &before, sizeof ro), 0);
}

TEST(RelativeOrientation, BothSolversRecoverExactPose)
{
    for (unsigned seed = 2; seed <= 4; ++seed) {
        const SyntheticPair p = exact_pair(seed);
        const int n = int(p.points.size());
        exori_t ro = perturbed_by(p.ext2, 7.0);
        double sigma = -1;
        ASSERT_EQ(relative_orientation(&p.cam1, &p.cam2, &ro, n, p.exact1.data(), p.exact2.data(), &sigma), 1);
        // The angle solver stops once sigma (residual sines) is below 0.001.
        EXPECT_LT(sigma, 0.001);
        // The bound is wide because the solver may stop while residuals of up to 0.001 remain. The
        // quaternion solver below goes on to 1e-6 and is held to 1e-5 degrees.
        EXPECT_LT(rotation_error_deg(ro, p.ext2), 0.5);
        EXPECT_LT(baseline_error_deg(ro, p.ext2), 0.5);
        EXPECT_NEAR(std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs), 1.0, 1e-12);

        exori_t r4 = perturbed_by(p.ext2, 7.0);
        const int it = relative_orientation4(&p.cam1, &p.cam2, &r4, n, p.exact1.data(), p.exact2.data(), &sigma);
        EXPECT_GE(it, 1);
        EXPECT_LE(it, 10);
        EXPECT_LT(sigma, 1e-6);
        EXPECT_LT(rotation_error_deg(r4, p.ext2), 1e-5);
        EXPECT_LT(baseline_error_deg(r4, p.ext2), 1e-5);
        // The start baseline was about seven times too long; the result has length one.
        EXPECT_NEAR(std::sqrt(r4.xs * r4.xs + r4.ys * r4.ys + r4.zs * r4.zs), 1.0, 1e-12);
    }
}

TEST(RelativeOrientation, RobustWeightsSuppressAnOutlier)
{
    PairOptions opt;
    opt.n = 120, opt.outliers = 0.0, opt.noise = 0.3, opt.seed = 6;
    SyntheticPair p = make_pair(opt);
    // The bad observation stays in the data, so the bounds below depend on its weight being
    // lowered.
    p.obs2[5].u += 40.0;  // one gross error
    exori_t ro = perturbed_by(p.ext2, 1.0);
    ASSERT_EQ(relative_orientation(&p.cam1, &p.cam2, &ro, int(p.obs1.size()), p.obs1.data(), p.obs2.data(),
                                   nullptr),
              1);
    EXPECT_LT(rotation_error_deg(ro, p.ext2), 0.1);
    EXPECT_LT(baseline_error_deg(ro, p.ext2), 0.2);
}

TEST(RelativeOrientation, SequentOrientationChains)
{
    exori_t prev{};
    prev.xs = 1, prev.ys = 2, prev.zs = 3, prev.phi = 0.1, prev.omega = 0.2, prev.kapa = -0.3;
    exori_t ro{};
    // A unit baseline along x and zero angles: the result must keep the angles of prev and move by
    // ten times the first column of its rotation.
    ro.xs = 1.0;
    exori_t out{};
    EXPECT_EQ(sequent_orientation(nullptr, &ro, &out, 10.0), 0);
    ASSERT_EQ(sequent_orientation(&prev, &ro, &out, 10.0), 1);
    double R[9];
    direction_cos(prev.phi, prev.omega, prev.kapa, R);
    EXPECT_NEAR(out.xs, 1 + 10 * R[0], 1e-12);
    EXPECT_NEAR(out.ys, 2 + 10 * R[3], 1e-12);
    EXPECT_NEAR(out.zs, 3 + 10 * R[6], 1e-12);
    EXPECT_NEAR(out.phi, prev.phi, 1e-12);
    EXPECT_NEAR(out.omega, prev.omega, 1e-12);
    EXPECT_NEAR(out.kapa, prev.kapa, 1e-12);
}

TEST(RelativeOrientation, EpipolarLinesPassThroughProjections)
{
    cam_param_t c1 = pair_camera(1500, 2001, 1501), c2 = pair_camera(1300, 1800, 1200);
    c1.k1 = -0.04, c1.cx = 2.0, c1.cy = -1.5;
    c2.cx = -3.0, c2.cy = 4.0;
    exori_t e1{}, e2{};
    e1.xs = 10, e1.ys = -5, e1.zs = 100, e1.phi = 0.05, e1.omega = -0.03, e1.kapa = 0.4;
    e2.xs = 25, e2.ys = -3, e2.zs = 101, e2.phi = -0.02, e2.omega = 0.04, e2.kapa = 0.35;
    const double uv[2] = {700.0, 900.0};

    // Ground points along the undistorted ray of uv in photo 1.
    xpt_t in{}, img{};
    in.u = uv[0], in.v = uv[1];
    inner_orientation(&c1, &in, &img, 2);
    double R1[9];
    direction_cos(e1.phi, e1.omega, e1.kapa, R1);
    const double ray[3] = {img.u, img.v, -c1.fx};
    double r[3];
    matrix_product331(R1, ray, r);

    double line[3], left[3];
    calepipolar_right(&e1, &e2, &c1, &c2, uv, line);
    // Three depths on one ray must fall on the same line, since the line was computed without a
    // depth.
    for (double d : {0.03, 0.06, 0.09}) {
        wpt_t w{};
        w.x = e1.xs + d * r[0], w.y = e1.ys + d * r[1], w.z = e1.zs + d * r[2];
        // Undistorted projection in photo 2, mode-1 pixel frame.
        double R2[9];
        direction_cos(e2.phi, e2.omega, e2.kapa, R2);
        const double dv[3] = {w.x - e2.xs, w.y - e2.ys, w.z - e2.zs};
        // Elements 0, 3 and 6 form a column of R2, so these three lines multiply by its transpose,
        // from ground to photo frame.
        const double X = R2[0] * dv[0] + R2[3] * dv[1] + R2[6] * dv[2];
        const double Y = R2[1] * dv[0] + R2[4] * dv[1] + R2[7] * dv[2];
        const double Z = R2[2] * dv[0] + R2[5] * dv[1] + R2[8] * dv[2];
        xpt_t pl{}, px{};
        pl.u = -c2.fx * X / Z, pl.v = -c2.fy * Y / Z;
        inner_orientation(&c2, &pl, &px, 1);
        // Dividing by the length of (line[0], line[1]) turns the residual into a distance in
        // pixels.
        EXPECT_LT(std::fabs(line[0] * px.u + line[1] * px.v + line[2]) / std::hypot(line[0], line[1]), 1e-6);

    }

    // The line in photo 1 through uv and the image of photo 2's centre (the
    // epipole), both in photo 1's undistorted mode-1 frame.
    const double c2pos[3] = {e2.xs, e2.ys, e2.zs};
    calepipolar_left(&e1, c2pos, &c1, 0.0, uv, left);
    xpt_t u1{};
    inner_orientation(&c1, &img, &u1, 1);
    auto dist = [&](const xpt_t &q) {
        return std::fabs(left[0] * q.u + left[1] * q.v + left[2]) / std::hypot(left[0], left[1]);
    };
    EXPECT_LT(dist(u1), 1e-6);
    const double dv[3] = {e2.xs - e1.xs, e2.ys - e1.ys, e2.zs - e1.zs};
    const double X = R1[0] * dv[0] + R1[3] * dv[1] + R1[6] * dv[2];
    const double Y = R1[1] * dv[0] + R1[4] * dv[1] + R1[7] * dv[2];
    const double Z = R1[2] * dv[0] + R1[5] * dv[1] + R1[8] * dv[2];
    xpt_t pl{}, ep{};
    pl.u = -c1.fx * X / Z, pl.v = -c1.fy * Y / Z;
    inner_orientation(&c1, &pl, &ep, 1);
    // The baseline (15, 2, 1) runs nearly parallel to the photo, which puts the epipole far
    // outside it. Dividing by its distance from u1 keeps the bound independent of that.
    EXPECT_LT(dist(ep) / std::hypot(ep.u - u1.u, ep.v - u1.v), 1e-9);
}
