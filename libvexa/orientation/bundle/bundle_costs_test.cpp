// The residuals of the solver-based bundle adjustment against hand-worked
// values, the engine's own kernels, and their own derivatives.
#include <cmath>
#include <random>
#include <vector>

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include "orientation/bundle/bundle_costs.h"
#include "vexa.h"

namespace varelto::ceres_sba {
namespace {

// Evaluates the bundle costs directly, without building or solving a problem, and compares their
// residuals with numbers worked by hand, with the engine's own projection, and with the same cost
// run on dual numbers. The tests share no state: they fill plain arrays in the parameter block
// order and call a temporary cost on them. In this first case the camera is 10 above the origin
// plane and unrotated, so the point (1, 2, 0) becomes (1, 2, -10) in the camera frame and fx * X /
// Z is 1000 * 1 / -10 = -100.
TEST(BundleCosts, WorkedExampleForFixedAndSelfCalibratingPinhole)
{
    const double camera[6] = {0, 0, 0, 0, 0, 10}, point[3] = {1, 2, 0};
    const double q[10] = {0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0};
    double r[2];
    ASSERT_TRUE(ReprojectionCost(0, 0, 1000, 1000)(camera, point, r));
    EXPECT_DOUBLE_EQ(r[0], -100.0);
    EXPECT_DOUBLE_EQ(r[1], -200.0);
    ASSERT_TRUE(PinholeSelfCalibCost(0, 0)(camera, point, q, r));
    EXPECT_DOUBLE_EQ(r[0], -100.0);
    EXPECT_DOUBLE_EQ(r[1], -200.0);
}

// Pins the sign and the row-major layout of the rotation. The costs, the priors and the store all
// pass bare angles around, so a flipped sign or a transposed matrix would otherwise go unnoticed
// wherever both sides of a comparison use the same function.
TEST(BundleCosts, QuarterTurnInPhi)
{
    double R[9];
    rotation_from_angles(M_PI / 2, 0.0, 0.0, R);
    const double expected[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(R[k], expected[k], 1e-15);
}

// The self-calibrating costs image a point exactly where the engine's own
// projection (distortion included) puts it, for both lens models.
TEST(BundleCosts, SelfCalibratingCostsAgreeWithEngineProjection)
{
    cam_param_t pin{};
    pin.width = 4000, pin.height = 3000, pin.fx = 3500, pin.fy = 3490, pin.cx = 12, pin.cy = -7;
    pin.k1 = -0.08, pin.k2 = 0.02, pin.k3 = -0.003, pin.p1 = 2e-4, pin.p2 = -1e-4, pin.type = 0;
    cam_param_t fish = pin;
    // The fisheye camera starts as a copy of the pinhole one, so p1 and p2 have to be cleared and
    // k4 set here.
    fish.fx = fish.fy = 1800, fish.k1 = 0.02, fish.k2 = -0.005, fish.k3 = 0.001, fish.k4 = -2e-4;
    fish.p1 = fish.p2 = 0, fish.type = 1;
    exori_t e{};
    e.xs = 3, e.ys = -2, e.zs = 100, e.phi = 0.05, e.omega = -0.03, e.kapa = 0.4;
    const double camera[6] = {e.phi, e.omega, e.kapa, e.xs, e.ys, e.zs};
    for (const cam_param_t *c : {&pin, &fish}) {
        const double q[10] = {c->cx, c->cy, c->fx, c->fy, c->k1, c->k2, c->k3, c->k4, c->p1, c->p2};
        for (const double px : {-30.0, 0.0, 25.0}) {
            wpt_t p{};
            p.x = px, p.y = px / 2 + 5, p.z = 4;
            xpt_t o{};
            projection(c, &e, &p, &o);
            const double point[3] = {p.x, p.y, p.z};
            double r[2];
            // The engine gives pixels from the top left corner with v pointing down; the costs
            // want them from the image centre with y pointing up. For the 4000 by 3000 image, u =
            // 2100 and v = 1400 become x = 100 and y = 100.
            const double x = o.u - c->width / 2.0, y = c->height / 2.0 - o.v;
            const bool ok = c->type == 1 ? FisheyeSelfCalibCost(x, y)(camera, point, q, r)
                                         : PinholeSelfCalibCost(x, y)(camera, point, q, r);
            ASSERT_TRUE(ok);
            EXPECT_NEAR(r[0], 0.0, 1e-8) << "type " << int(c->type);
            EXPECT_NEAR(r[1], 0.0, 1e-8) << "type " << int(c->type);
        }
    }
}

TEST(BundleCosts, FrontTestRefusesPointsOnOrBehindTheCamera)
{
    const double camera[6] = {0, 0, 0, 0, 0, 0};
    const double q[10] = {0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0};
    double r[2] = {7, 7};
    // The last value is the reason the costs test !(Z < limit) and not Z >= limit: a comparison
    // with NaN is false, so only the negated form refuses it.
    for (const double z : {0.0, -1e-7, 5.0, double(NAN)}) {
        const double point[3] = {1, 1, z};
        EXPECT_FALSE(ReprojectionCost(0, 0, 1000, 1000)(camera, point, r)) << z;
        EXPECT_FALSE(PinholeSelfCalibCost(0, 0)(camera, point, q, r)) << z;
        EXPECT_FALSE(FisheyeSelfCalibCost(0, 0)(camera, point, q, r)) << z;
    }
    // A refused point must leave the residuals unwritten, so the 7 put there beforehand is still
    // in place after all the refusals.
    EXPECT_EQ(r[0], 7.0);
    const double point[3] = {0, 0, -1e-5};
    // Together with the refusal of -1e-7 above, this places the depth limit between -1e-5 and
    // -1e-7.
    EXPECT_TRUE(ReprojectionCost(0, 0, 1000, 1000)(camera, point, r));
}

TEST(BundleCosts, FisheyeModelOnAndOffTheAxis)
{
    const double camera[6] = {0, 0, 0, 0, 0, 0};
    const double q[10] = {3, -2, 1000, 1100, 0.1, 0.2, 0.3, 0.4, 0, 0};
    // On the axis: no division by r, and finite derivatives.
    using J = ceres::Jet<double, 19>;
    // The 19 derivative slots follow the block order: 0 to 5 camera, 6 to 8 point, 9 to 18
    // intrinsics. J(value, n) sets a derivative of 1 in slot n, so each input is its own variable.
    J c[6], p[3], k[10], r[2];
    for (int i = 0; i < 6; ++i)
        c[i] = J(camera[i], i);
    const double on_axis[3] = {0, 0, -10};
    for (int i = 0; i < 3; ++i)
        p[i] = J(on_axis[i], 6 + i);
    for (int i = 0; i < 10; ++i)
        k[i] = J(q[i], 9 + i);
    // Here x and y are 0, so the residual is only the observation less the principal point: 5 - 3
    // = 2 and 7 - (-2) = 9. The non-zero distortion terms must not show.
    ASSERT_TRUE(FisheyeSelfCalibCost(5, 7)(c, p, k, r));
    EXPECT_DOUBLE_EQ(r[0].a, 5 - 3.0);
    EXPECT_DOUBLE_EQ(r[1].a, 7 + 2.0);
    EXPECT_TRUE(r[0].v.allFinite() && r[1].v.allFinite());
    // 45 degrees off the axis with no distortion: fx * atan(1), not fx.
    const double q0[10] = {0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0};
    const double off_axis[3] = {-10, 0, -10};  // normalised x = -1
    double rd[2];
    // With r = 1 and no distortion the scale is atan(1) / 1 = 0.785, so the residual is about
    // 785.4 in size where a pinhole camera would give 1000.
    ASSERT_TRUE(FisheyeSelfCalibCost(0, 0)(camera, off_axis, q0, rd));
    EXPECT_NEAR(std::fabs(rd[0]), 1000 * std::atan(1.0), 1e-9);
}

TEST(BundleCosts, ModelsIgnoreTheOtherModelsTerms)
{
    const double camera[6] = {0.01, -0.02, 0.3, 1, 2, 50}, point[3] = {10, -6, 1};
    double a[10] = {1, 2, 900, 905, -0.05, 0.01, 0.001, 0.0, 1e-4, -2e-4};
    double b[10];
    std::copy(a, a + 10, b);
    b[7] = 0.5;  // k4
    double ra[2], rb[2];
    PinholeSelfCalibCost(3, 4)(camera, point, a, ra);
    PinholeSelfCalibCost(3, 4)(camera, point, b, rb);
    // Exact equality is meant: the unused entry is not read, so both calls do the same arithmetic
    // and no tolerance is needed.
    EXPECT_EQ(ra[0], rb[0]);
    EXPECT_EQ(ra[1], rb[1]);
    std::copy(a, a + 10, b);
    b[8] = 0.3, b[9] = -0.2;  // p1, p2
    FisheyeSelfCalibCost(3, 4)(camera, point, a, ra);
    FisheyeSelfCalibCost(3, 4)(camera, point, b, rb);
    EXPECT_EQ(ra[0], rb[0]);
    EXPECT_EQ(ra[1], rb[1]);
}

// Evaluating with dual numbers gives the same values as with doubles.
template <int N, typename Cost, typename... Blocks>
void expect_jet_matches_double(const Cost &cost, int nres, const Blocks *...blocks)
{
    using J = ceres::Jet<double, N>;
    double rd[10];
    ASSERT_TRUE(cost(blocks..., rd));
    std::vector<std::vector<J>> lifted;
    J rj[10];
    auto to_jet = [&](const double *b) {
        // Ten values are read from every block whatever its real size, so callers must pass arrays
        // of at least ten doubles.
        lifted.emplace_back(10);
        for (int i = 0; i < 10; ++i)
            lifted.back()[i] = J(b[i]);
        return static_cast<const J *>(lifted.back().data());
    };
    // Room for all the blocks is taken before the first is lifted, so the outer vector does not
    // reallocate while pointers into its elements are in use.
    lifted.reserve(4);
    ASSERT_TRUE(cost(to_jet(blocks)..., rj));
    for (int i = 0; i < nres; ++i)
        EXPECT_NEAR(rj[i].a, rd[i], 1e-12 * std::max(1.0, std::fabs(rd[i])));
}

TEST(BundleCosts, DualNumbersAndDoublesAgree)
{
    // Blocks padded to 10 values so that one helper lifts them all.
    const double camera[10] = {0.02, -0.01, 1.2, 5, -3, 120}, point[10] = {20, 14, 2.5};
    const double other[10] = {21, 13, 2.0};
    const double q[10] = {4, -3, 2400, 2410, -0.06, 0.015, -0.001, 0.002, 3e-4, -2e-4};
    double R[9];
    rotation_from_angles(0.03, -0.02, 1.1, R);
    // The sigmas left out are zero, so the list covers active, zero and negative entries in one
    // call.
    const double prior[10] = {1, 2, 2300, 2300, 0, 0, 0, 0, 0, 0}, sigma[10] = {5, 6, 0, -1};
    expect_jet_matches_double<9>(ReprojectionCost(300, -200, 2400, 2410), 2, camera, point);
    expect_jet_matches_double<19>(PinholeSelfCalibCost(300, -200), 2, camera, point, q);
    expect_jet_matches_double<19>(FisheyeSelfCalibCost(300, -200), 2, camera, point, q);
    expect_jet_matches_double<10>(IntrinsicPriorCost(prior, sigma), 10, q);
    expect_jet_matches_double<10>(FocalAspectPriorCost(249.7), 1, q);
    expect_jet_matches_double<6>(PositionPriorCost<0, 2>(4, -2, 5), 2, camera);
    expect_jet_matches_double<6>(PositionPriorCost<2, 1>(118, 10), 1, camera);
    expect_jet_matches_double<6>(RotationPriorCost(R, 0.01), 3, camera);
    expect_jet_matches_double<3>(ControlPointCost(20.1, 13.9, 2.4, 3, 3, 0), 3, point);
    expect_jet_matches_double<6>(ScaleBarCost(1.2, 10), 1, point, other);
}

// The residual is the angle between the two attitudes divided by sigma. Only its length is
// compared, since the direction of the axis depends on which angle was changed, and at half a turn
// an axis and its opposite describe the same rotation.
TEST(BundleCosts, RotationPriorMeasuresTheAngleInSigmas)
{
    const double phi = 0.2, omega = -0.1, kapa = 2.0;
    double P[9];
    rotation_from_angles(phi, omega, kapa, P);
    double r[3];
    const double same[6] = {phi, omega, kapa, 0, 0, 0};
    RotationPriorCost(P, 0.01)(same, r);
    EXPECT_NEAR(std::hypot(r[0], r[1], r[2]), 0.0, 1e-12);
    // 0.01 rad about each of the camera's axes (here: changes of one angle
    // about an axis of the rotation chain).
    for (int k = 0; k < 3; ++k) {
        double c[6] = {phi, omega, kapa, 0, 0, 0};
        c[k] += 0.01;
        // Changing one angle by 0.01 turns the camera by exactly 0.01 rad about some axis,
        // whatever the other two angles are; with a sigma of 0.01 the residual has length 1.
        RotationPriorCost(P, 0.01)(c, r);
        EXPECT_NEAR(std::hypot(r[0], r[1], r[2]), 1.0, 1e-9) << k;
    }
    // Half a turn: pi / sigma, finite.
    double I[9];
    rotation_from_angles(0.0, 0.0, 0.0, I);
    const double half[6] = {0, 0, M_PI, 0, 0, 0};
    RotationPriorCost(I, 0.5)(half, r);
    EXPECT_NEAR(std::hypot(r[0], r[1], r[2]), M_PI / 0.5, 1e-9);
}

TEST(BundleCosts, PriorAndConstraintCosts)
{
    const double q[10] = {4, -3, 2400, 2410, -0.06, 0.015, -0.001, 0.002, 3e-4, -2e-4};
    const double prior[10] = {1, 2, 2300, 2300, 0, 0, 0, 0, 0, 0};
    // Zero and negative sigmas both switch an entry off. In the second list, (4 - 1) / 2 gives 1.5
    // and (-3 - 2) / 5 gives -1.
    const double off[10] = {0, -1, 0, 0, 0, 0, 0, 0, 0, 0}, on[10] = {2, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    double r[10];
    IntrinsicPriorCost(prior, off)(q, r);
    for (double v : r)
        EXPECT_EQ(v, 0.0);
    IntrinsicPriorCost(prior, on)(q, r);
    EXPECT_DOUBLE_EQ(r[0], 1.5);
    EXPECT_DOUBLE_EQ(r[1], -1.0);
    EXPECT_EQ(r[2], 0.0);
    FocalAspectPriorCost(249.7)(q, r);
    EXPECT_DOUBLE_EQ(r[0], 249.7 * -10);

    const double camera[6] = {0.1, 0.2, 0.3, 10, 20, 30};
    PositionPriorCost<0, 2>(8, 23, 2)(camera, r);
    EXPECT_DOUBLE_EQ(r[0], 1.0);
    EXPECT_DOUBLE_EQ(r[1], -1.5);
    PositionPriorCost<2, 1>(26, 4)(camera, r);
    EXPECT_DOUBLE_EQ(r[0], 1.0);

    const double p[3] = {1, 2, 99};
    // The zero multiplier hides a height error of 96, as for a point surveyed in plan only.
    ControlPointCost(0, 0, 3, 2, 2, 0)(p, r);
    EXPECT_DOUBLE_EQ(r[0], 2.0);
    EXPECT_DOUBLE_EQ(r[1], 4.0);
    EXPECT_EQ(r[2], 0.0);

    const double a[3] = {0, 0, 0}, b[3] = {3, 4, 0};
    ScaleBarCost(5, 7)(a, b, r);
    EXPECT_EQ(r[0], 0.0);
    // With both ends in one place the value is still defined, 7 * (0 - 5) = -35. This holds for
    // plain doubles; the square root has no finite derivative there, so the problem assembly
    // leaves such bars out.
    ScaleBarCost(5, 7)(a, a, r);
    EXPECT_DOUBLE_EQ(r[0], -35.0);
}

}  // namespace
}  // namespace varelto::ceres_sba
