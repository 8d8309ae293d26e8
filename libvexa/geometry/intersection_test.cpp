/*
 * Tests forward intersection by asking for known object points back from their image observations.
 * The first two tests take cameras, orientations and observations from a synthetic block; the
 * others build a simple pair of cameras and use projection to make the observations. Besides the
 * point, they check the residuals written back into the observations, the precision figures and
 * the cases that must be refused. The last test covers the depth check of a correspondence under a
 * relative pose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

// Upper limits for the cosine of the best intersection angle. A smaller angle has a larger cosine,
// so the 5 degree limit is the stricter one.
constexpr double kCos2Deg = 0.999390827;
constexpr double kCos5Deg = 0.996194698;

// Ideal pinhole camera for hand-built cases.
cam_param_t plain_camera()
{
    cam_param_t c{};
    c.width = 1000, c.height = 1000, c.fx = c.fy = 1000;
    return c;
}

TEST(ForeIntersection, SyntheticBlockReturnsEveryPoint)
{
    const Block b = make_block(500);
    double worst = 0, worst_sigma = 0, worst_m = 0;
    for (size_t p = 0; p < b.points.size(); ++p) {
        std::vector<cam_param_t> cams;
        std::vector<exori_t> exts;
        for (int photo : b.photos[p]) {
            cams.push_back(b.cams[photo]);
            exts.push_back(b.exts[photo]);
        }
        // A copy, because the call stores u1 and v1 in the observations and the block is const.
        std::vector<xpt_t> obs = b.observations[p];
        wpt_t out{};
        double sigma = -1;
        ASSERT_EQ(fore_intersection(int(obs.size()), cams.data(), exts.data(), obs.data(), &out, kCos2Deg, &sigma),
                  1)
            << "point " << p;
        worst = std::max({worst, std::fabs(out.x - b.points[p].x), std::fabs(out.y - b.points[p].y),
                          std::fabs(out.z - b.points[p].z)});
        worst_sigma = std::max(worst_sigma, sigma);
        worst_m = std::max(worst_m, out.m);
        for (const xpt_t &o : obs)
            EXPECT_LT(std::hypot(o.u1, o.v1), 1e-6);
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_LT(worst_sigma, 1e-6);
    EXPECT_LT(worst_m, 1e-6);
}

// Residuals are observed minus computed image coordinates, x right and y up,
// and sigma0 / precisions follow from them.
TEST(ForeIntersection, ResidualsAndPrecisionOfAPerturbedObservation)
{
    const Block b = make_block(50);
    size_t p = 0;
    // A third ray gives redundancy, so moving the point cannot easily absorb the disturbed
    // observation.
    while (b.photos[p].size() < 3)
        ++p;
    std::vector<cam_param_t> cams;
    std::vector<exori_t> exts;
    for (int photo : b.photos[p]) {
        cams.push_back(b.cams[photo]);
        exts.push_back(b.exts[photo]);
    }
    std::vector<xpt_t> obs = b.observations[p];
    obs[0].u += 2.0;  // 2 px to the right
    wpt_t out{};
    double sigma = 0;
    ASSERT_EQ(fore_intersection(int(obs.size()), cams.data(), exts.data(), obs.data(), &out, kCos2Deg, &sigma), 1);
    EXPECT_GT(sigma, 0.1);
    EXPECT_GT(obs[0].u1, 0.0);  // the measured point lies right of the computed one
    double vv = 0;
    for (const xpt_t &o : obs)
        vv += o.u1 * o.u1 + o.v1 * o.v1;
    // sigma is the root of the squared residual sum over the number of rays, not over the
    // redundancy. The last pass computes it together with u1 and v1 at the same point, hence the
    // tight tolerance.
    EXPECT_NEAR(sigma, std::sqrt(vv / obs.size()), 1e-12);
    EXPECT_GT(out.mx, 0.0);
    EXPECT_NEAR(out.m, std::sqrt((out.mx * out.mx + out.my * out.my + out.mz * out.mz) / 3), 1e-15);
}

TEST(ForeIntersection, NarrowAngleAndTooFewRaysFail)
{
    const cam_param_t cams[2] = {plain_camera(), plain_camera()};
    // Point 100 m below, baseline giving an intersection angle of about 4 deg.
    const double base = 2 * 100 * std::tan(2.0 * M_PI / 180);
    const exori_t exts[2] = {{0, 0, 100, 0, 0, 0, 0}, {base, 0, 100, 0, 0, 0, 0}};
    wpt_t truth{};
    truth.x = base / 2;
    xpt_t obs[2] = {};
    projection(&cams[0], &exts[0], &truth, &obs[0]);
    projection(&cams[1], &exts[1], &truth, &obs[1]);
    wpt_t out{};
    // A marker: with fewer than two rays the call returns before it clears the point.
    out.x = 99;
    EXPECT_EQ(fore_intersection(1, cams, exts, obs, &out, kCos5Deg, nullptr), 0);
    EXPECT_EQ(out.x, 99);  // nothing written
    EXPECT_EQ(fore_intersection(2, cams, exts, obs, &out, kCos5Deg, nullptr), 0);
    EXPECT_NEAR(out.x, truth.x, 1e-9);  // the two-ray intersection stays
    EXPECT_NEAR(out.z, truth.z, 1e-9);
    EXPECT_EQ(fore_intersection(2, cams, exts, obs, &out, kCos2Deg, nullptr), 1);
}

// The baseline is (0, 20, 0), so the coefficients come from Y and Z; the X components of both rays
// are 3/49 and would give a zero denominator. Both coefficients are 49, and Y is the mean of the
// two rays: (8 + 20 - 12) / 2 = 8.
TEST(TwoRayIntersection, BaselineAlongYUsesTheYBranchAndAveragesY)
{
    const cam_param_t c = plain_camera();
    const exori_t e1{0, 0, 50, 0, 0, 0, 0}, e2{0, 20, 50, 0, 0, 0, 0};
    wpt_t truth{};
    truth.x = 3, truth.y = 8, truth.z = 1;
    xpt_t o1{}, o2{};
    projection(&c, &e1, &truth, &o1);
    projection(&c, &e2, &truth, &o2);
    wpt_t out{};
    EXPECT_EQ(_fore_intersection(&c, &c, &e1, &e2, &o1, &o2, &out), 1);
    EXPECT_NEAR(out.x, 3, 1e-12);
    EXPECT_NEAR(out.y, 8, 1e-12);
    EXPECT_NEAR(out.z, 1, 1e-12);
    EXPECT_EQ(_fore_intersection(&c, &c, &e1, &e2, &o1, &o2, nullptr), 1);
    // A point above the cameras lies behind both.
    truth.z = 80;
    projection(&c, &e1, &truth, &o1);
    projection(&c, &e2, &truth, &o2);
    EXPECT_EQ(_fore_intersection(&c, &c, &e1, &e2, &o1, &o2, &out), 0);
}

TEST(TestIntersection, DepthMustLieBetweenZeroAndThousandBaselines)
{
    const cam_param_t c = plain_camera();
    // With R the identity and B one unit long, both coefficients equal the depth of the point: 999
    // passes the limit of 1000, 2000 does not, and -10 fails the sign test.
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, B[3] = {1, 0, 0};
    const exori_t e1{0, 0, 0, 0, 0, 0, 0}, e2{1, 0, 0, 0, 0, 0, 0};
    struct Case {
        double depth;
        int want;
    };
    for (Case k : {Case{10, 1}, Case{999, 1}, Case{2000, 0}, Case{-10, 0}}) {
        wpt_t p{};
        p.x = 0.3, p.y = -0.2, p.z = -k.depth;  // cameras look along -z
        xpt_t o1{}, o2{};
        projection(&c, &e1, &p, &o1);
        projection(&c, &e2, &p, &o2);
        EXPECT_EQ(test_intersection(&c, &c, R, B, &o1, &o2), k.want) << k.depth;
    }
}

}  // namespace
