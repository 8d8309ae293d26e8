/*
 * Checks the resection functions against synthetic photos whose true poses are known. Most tests
 * take the correspondences of one photo, start from a shifted pose and compare the result with the
 * truth. The full and quaternion solvers share a signature, so the same checks run on both through
 * a function pointer. Exact observations allow very tight tolerances, while an outlier or seeded
 * noise calls for wider ones. The scale test builds its own points and needs no photo.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

constexpr double kDeg = M_PI / 180;

using Resection = int (*)(const cam_param_t *, exori_t *, int, const xpt_t *, const wpt_t *, double *);

exori_t perturbed(const exori_t &e)
{
    exori_t s = e;
    s.phi += kDeg, s.omega -= kDeg, s.kapa += kDeg;
    s.xs += 1, s.ys -= 1, s.zs += 1;
    return s;
}

// The remainder brings the difference into [-pi, pi], so 3.14 and -3.14 count as about 0.003 apart
// and not 6.28. The solvers may return an angle a whole turn away from the one compared.
double angle_error(double a, double b) { return std::fabs(std::remainder(a - b, 2 * M_PI)); }

void expect_pose(const exori_t &got, const exori_t &want, double tol_m, double tol_rad, const char *what)
{
    EXPECT_NEAR(got.xs, want.xs, tol_m) << what;
    EXPECT_NEAR(got.ys, want.ys, tol_m) << what;
    EXPECT_NEAR(got.zs, want.zs, tol_m) << what;
    // Less-or-equal lets a tolerance of 0 demand exactly equal angles, as the position-only test
    // does.
    EXPECT_LE(angle_error(got.phi, want.phi), tol_rad) << what;
    EXPECT_LE(angle_error(got.omega, want.omega), tol_rad) << what;
    EXPECT_LE(angle_error(got.kapa, want.kapa), tol_rad) << what;
}

TEST(Resection, RecoversEveryPhotoOfTheBlockFromOneDegreeAndOneMetreOff)
{
    const Block b = make_block(500);
    for (auto [fn, name] : {std::pair<Resection, const char *>{absolute_orientation, "full"},
                            std::pair<Resection, const char *>{absolute_orientation4, "quaternion"}}) {
        for (int photo = 0; photo < 9; ++photo) {
            std::vector<xpt_t> obs;
            std::vector<wpt_t> pts;
            photo_correspondences(b, photo, obs, pts);
            ASSERT_GE(obs.size(), 20u);
            exori_t e = perturbed(b.exts[photo]);
            // An arbitrary mark in a field outside the six pose elements, checked again after the
            // solve.
            e.rms = 5;
            double sigma = -1;
            ASSERT_EQ(fn(&b.cams[photo], &e, int(obs.size()), obs.data(), pts.data(), &sigma), 1) << name;
            // The iteration stops once the image rms falls below 0.01 px, one
            // step after which the pose is exact to about 1e-10 relative to
            // the 100 m object distance.
            expect_pose(e, b.exts[photo], 2e-8, 1e-9, name);
            EXPECT_LT(sigma, 0.01);
            EXPECT_EQ(e.rms, 5);  // not touched
        }
    }
}

TEST(Resection, OneGrossOutlierAmongTenIsDownWeighted)
{
    const Block b = make_block(500);
    for (auto [fn, name] : {std::pair<Resection, const char *>{absolute_orientation, "full"},
                            std::pair<Resection, const char *>{absolute_orientation4, "quaternion"}}) {
        for (int photo : {0, 4, 7}) {
            std::vector<xpt_t> obs;
            std::vector<wpt_t> pts;
            photo_correspondences(b, photo, obs, pts);
            // Ten well-spread correspondences, one moved by 40 px.
            std::vector<xpt_t> o10;
            std::vector<wpt_t> p10;
            for (size_t i = 0; i < 10; ++i) {
                // Takes every tenth part of the list, so 50 observations give indices 0, 5, 10 up
                // to 45. Both lists must have the same length for pixel and ground point to stay
                // paired.
                o10.push_back(obs[i * obs.size() / 10]);
                p10.push_back(pts[i * pts.size() / 10]);
            }
            o10[3].u += 30, o10[3].v -= 25;
            exori_t e = perturbed(b.exts[photo]);
            double sigma = -1;
            ASSERT_EQ(fn(&b.cams[photo], &e, 10, o10.data(), p10.data(), &sigma), 1);
            // The outlier's weight shrinks but does not become zero, so the tolerances are far
            // wider than with exact observations.
            expect_pose(e, b.exts[photo], 0.01, 1e-4, name);
        }
    }
}

TEST(Resection, TooFewCorrespondencesLeaveTheOrientationUntouched)
{
    const Block b = make_block(50);
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, 0, obs, pts);
    // Zero settings give the prior no weight; the call below still has to fail on the count of 2.
    vexa_sbacfg_t cfg{};
    for (Resection fn : {absolute_orientation, absolute_orientation4, absolute_orientation_xyz}) {
        exori_t e = perturbed(b.exts[0]);
        const exori_t before = e;
        EXPECT_EQ(fn(&b.cams[0], &e, 2, obs.data(), pts.data(), nullptr), 0);
        EXPECT_EQ(e.xs, before.xs);
        EXPECT_EQ(e.kapa, before.kapa);
    }
    exori_t e = b.exts[0];
    EXPECT_EQ(absolute_orientation_pos(&b.cams[0], &e, &cfg, &b.exts[0], 2, obs.data(), pts.data(), nullptr), 0);
}

TEST(Resection, PriorVariantStartedAtThePriorBehavesLikeTheFullOne)
{
    const Block b = make_block(300);
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, 5, obs, pts);
    vexa_sbacfg_t cfg{};
    cfg.gpsh = 5, cfg.gpsv = 10, cfg.imu = 10;
    // The same pose serves as start and prior, so both prior weights are exactly 0 and add nothing
    // to the equations. That is why the results are compared for equality and not within a
    // tolerance.
    const exori_t start = perturbed(b.exts[5]);
    exori_t a = start, p = start;
    double sa = 0, sp = 0;
    ASSERT_EQ(absolute_orientation(&b.cams[5], &a, int(obs.size()), obs.data(), pts.data(), &sa), 1);
    ASSERT_EQ(absolute_orientation_pos(&b.cams[5], &p, &cfg, &start, int(obs.size()), obs.data(), pts.data(), &sp),
              1);
    EXPECT_EQ(a.xs, p.xs);
    EXPECT_EQ(a.phi, p.phi);
    EXPECT_EQ(sa, sp);
    // A prior elsewhere pulls the result towards it, as pseudo-observations.
    exori_t prior = b.exts[5];
    prior.xs += 3;
    exori_t q = start;
    // The start is now 51 from the truth in x and 48 from the prior, with 1 left in y and in z.
    // The position weight becomes (2304 + 1 + 1) / 45, about 51.2.
    q.xs += 50;  // far from the prior: heavy prior weight
    ASSERT_EQ(absolute_orientation_pos(&b.cams[5], &q, &cfg, &prior, int(obs.size()), obs.data(), pts.data(), &sp),
              1);
    // The result must lie strictly between the true x and the prior's, 3 further on.
    EXPECT_GT(q.xs - b.exts[5].xs, 1e-3);
    EXPECT_LT(q.xs - b.exts[5].xs, 3.0);
}

TEST(Resection, PositionOnlyVariantKeepsTheAngles)
{
    const Block b = make_block(300);
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, 2, obs, pts);
    // The angles must be the true ones, since this variant cannot correct them.
    exori_t e = b.exts[2];
    e.xs += 2, e.ys -= 1.5, e.zs += 3;
    double sigma = -1;
    ASSERT_EQ(absolute_orientation_xyz(&b.cams[2], &e, int(obs.size()), obs.data(), pts.data(), &sigma), 1);
    expect_pose(e, b.exts[2], 1e-6, 0, "xyz");
    EXPECT_EQ(e.phi, b.exts[2].phi);
    EXPECT_LT(sigma, 0.001);
    // Noisy observations always leave some residuals above 2 sigma, so the
    // re-weighting never finishes: 50 iterations, result 0, but the position
    // has moved to the fit.
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (xpt_t &o : obs)
        o.u += noise(rng), o.v += noise(rng);
    exori_t w = b.exts[2];
    w.xs += 2;
    EXPECT_EQ(absolute_orientation_xyz(&b.cams[2], &w, int(obs.size()), obs.data(), pts.data(), &sigma), 0);
    EXPECT_NEAR(w.xs, b.exts[2].xs, 0.05);
    EXPECT_GT(sigma, 0.001);
}

TEST(Resection, ScaleFixTakesTheMedianSpreadRatio)
{
    std::vector<wpt_t> a(7), b(7);
    for (int i = 0; i < 7; ++i) {
        // The y values run 0, 1, 4, 4, 1, 0, 1, which keeps the points off a single line.
        b[i].x = i, b[i].y = i * i % 5, b[i].z = 3 - i;
    }
    double cb[3] = {0, 0, 0};
    for (const wpt_t &p : b)
        cb[0] += p.x / 7, cb[1] += p.y / 7, cb[2] += p.z / 7;
    for (int i = 0; i < 7; ++i) {
        // Set a is b stretched by 2 about its centroid, so each distance ratio is 2 up to
        // rounding.
        a[i].x = cb[0] + 2 * (b[i].x - cb[0]);
        a[i].y = cb[1] + 2 * (b[i].y - cb[1]);
        a[i].z = cb[2] + 2 * (b[i].z - cb[2]);
    }
    const double center[3] = {1, 1, 1};
    double pos[3] = {2, 3, 4}, s = 0;
    ASSERT_EQ(absolute_orientation_scale(center, pos, 7, a.data(), b.data(), &s), 1);
    EXPECT_NEAR(s, 2.0, 1e-14);
    // Scaling about 1 gives 1 + 2 * (2 - 1) = 3 here and 1 + 2 * (4 - 1) = 7 for z.
    EXPECT_NEAR(pos[0], 3, 1e-13);
    EXPECT_NEAR(pos[2], 7, 1e-13);
    EXPECT_EQ(absolute_orientation_scale(center, pos, 2, a.data(), b.data(), &s), 0);
    // No finite ratio: pos unchanged, scale not finite.
    std::vector<wpt_t> same(3);
    double pos2[3] = {2, 3, 4};
    // Equal points lie on their own centroid, so each ratio is 0 / 0 and is dropped. The call
    // still returns 1, and a caller learns of it from the scale.
    ASSERT_EQ(absolute_orientation_scale(center, pos2, 3, same.data(), same.data(), &s), 1);
    EXPECT_FALSE(std::isfinite(s));
    EXPECT_EQ(pos2[0], 2);
}

}  // namespace
