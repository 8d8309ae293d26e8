// Resection of one photo: both branches, the grading and the validation.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/resection/single_orientation.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;

// A strip block in a context, every point entered into the reconstruction;
// the photo under test sees `keep` of the points, `outliers` of them with a
// gross error of 30..300 pixels, and is not oriented.
struct ResectionSetup {
    Block block;
    varelto::test::Context ctx;
    sfm_recon_t rec;
    int photo = 0;  // id

    // Cuts photo 3 of the ten-photo block down to keep observations, then enters every tie point
    // in rec by hand, so the resection finds its object points without a seed or an adjustment
    // having run.
    ResectionSetup(int keep, int outliers)
    {
        geometry::test::StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 5, spec.points = 900;
        block = geometry::test::make_strip_block(spec);
        geometry::test::load_block(ctx.get(), block);
        photo = 3;
        EXPECT_EQ(int(geometry::test::limit_photo_observations(ctx.get(), photo, keep, outliers).size()), keep);
        pht_t *p = vexa_get_pht(ctx.get(), photo);
        // With scale and pose cleared, a correct pose after the call can only come from the
        // resection, not from values left in the photo.
        p->scale = 0;
        p->ori = exori_t{};
        rec = sfm_recon_create(ctx.get());
        // slot is indexed by point id minus 1 and holds the position in ctx->wpt: id 7 at position
        // 6 gives slot[6] = 6.
        for (int i = 0; i < ctx->nwpt; ++i)
            rec.slot[size_t(ctx->wpt[i].id - 1)] = i;
        rec.npt = ctx->nwpt;
    }
    const exori_t &truth() const { return block.exts[size_t(photo - 1)]; }
    pht_t *pht() { return vexa_get_pht(ctx.get(), photo); }
};

// Largest absolute difference of the six pose values, so one bound covers metres and radians
// alike. Angles are not wrapped: kapa values 2 pi apart count as an error of 6.28.
double pose_error(const exori_t &a, const exori_t &b)
{
    return std::max({std::fabs(a.xs - b.xs), std::fabs(a.ys - b.ys), std::fabs(a.zs - b.zs),
                     std::fabs(a.phi - b.phi), std::fabs(a.omega - b.omega), std::fabs(a.kapa - b.kapa)});
}

TEST(SingleOrientation, RansacBranchRecoversPoseAndGrades)
{
    struct Case {
        int keep, outliers, expected;
    };
    // 150 correspondences: 120 inliers -> good; 100 -> good; 90 -> weak
    // (fewer than 65 %); 30 (ratio 0.2) -> weak; 29 -> failed.
    const Case cases[] = {{150, 30, 1}, {150, 50, 1}, {150, 60, 2}, {150, 120, 2}, {150, 121, 0}};
    for (const Case &c : cases) {
        ResectionSetup s(c.keep, c.outliers);
        const int ret = single_orientation(s.ctx.get(), &s.rec, s.photo, nullptr, nullptr, nullptr);
        EXPECT_EQ(ret, c.expected) << c.outliers << " outliers";
        if (ret) {
            EXPECT_LT(pose_error(s.pht()->ori, s.truth()), 1e-6) << c.outliers;
            // A weak result (2) adds the photo just as a good one (1) does, so both are held to
            // the same scale and counters.
            EXPECT_EQ(s.pht()->scale, 1);
            EXPECT_EQ(s.rec.nresect_b, 1);
            EXPECT_EQ(s.rec.ndir, 1);
        } else {
            // Minus 1 sets a failed photo apart from an untried one at 0; build_seed still accepts
            // it, since it refuses only scales above 0.
            EXPECT_EQ(s.pht()->scale, -1);
        }
    }
}

TEST(SingleOrientation, FewCorrespondencesFail)
{
    // Nine exact correspondences fail for their number alone, without any outlier.
    ResectionSetup s(9, 0);
    EXPECT_EQ(single_orientation(s.ctx.get(), &s.rec, s.photo, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(s.pht()->scale, -1);
    EXPECT_EQ(s.rec.ndir, 0);
}

TEST(SingleOrientation, KnownPoseBranchAcceptsPosWithinOneSigma)
{
    struct Case {
        double imu;       // 0 switches the branch off
        double shift;     // POS position error, metres
        int branch_a;     // expected known-pose count
    };
    const Case cases[] = {{1.0, 0.3, 1}, {0.0, 0.3, 0}};
    for (const Case &c : cases) {
        ResectionSetup s(150, 10);
        s.ctx->poscfg.usepos = 1;
        s.ctx->sbacfg.gpsh = 0.5, s.ctx->sbacfg.gpsv = 0.5, s.ctx->sbacfg.imu = c.imu;
        exori_t pos = s.truth();
        pos.xs += c.shift, pos.ys -= 0.5 * c.shift;
        pos.kapa += 0.3 * M_PI / 180.0;
        s.pht()->pos = pos;
        EXPECT_EQ(single_orientation(s.ctx.get(), &s.rec, s.photo, nullptr, nullptr, nullptr), 1) << c.imu;
        EXPECT_EQ(s.rec.nresect_a, c.branch_a) << c.imu;
        EXPECT_EQ(s.rec.nresect_b, 1 - c.branch_a) << c.imu;
        // The POS was 0.3 m off in x, so an error below 1e-6 shows that the known-pose branch
        // refines the pose from the observations rather than copying the POS.
        EXPECT_LT(pose_error(s.pht()->ori, s.truth()), 1e-6) << c.imu;
    }
}

TEST(ValidatePose, RelaxedAcceptsFewPreciseInliersStrictDoesNot)
{
    const cam_param_t cam = geometry::test::strip_camera();
    exori_t ext{};
    ext.zs = 100.0;
    std::vector<wpt_t> pts;
    std::vector<xpt_t> obs;
    // 12 points in three cells of the grid.
    for (int i = 0; i < 12; ++i) {
        wpt_t p{};
        // The term i % 3 puts the points in three columns near x = -60, -10 and 40, one grid cell
        // each; the small terms keep them from lining up.
        p.x = -60.0 + 50.0 * (i % 3) + 0.1 * i;
        p.y = -20.0 + 0.7 * i;
        p.z = 1.0;
        xpt_t o{};
        projection(&cam, &ext, &p, &o);
        o.u += 0.2;
        pts.push_back(p);
        obs.push_back(o);
    }
    std::vector<uint8_t> flags(12);
    double coverage, rms;
    int cells, visible;
    // Twelve inliers are below 30, so only the relaxed mode can accept them: all 12 fit, they fill
    // 3 cells, and the rms of 0.2 is within tol / 2 = 3.
    EXPECT_EQ(validate_pose(&cam, &ext, 12, obs.data(), pts.data(), 12, 6.0, flags.data(), cam.width, cam.height,
                            &coverage, &cells, &rms, &visible, 1),
              1);
    EXPECT_EQ(cells, 3);
    EXPECT_EQ(visible, 12);
    EXPECT_NEAR(rms, 0.2, 1e-6);
    EXPECT_EQ(validate_pose(&cam, &ext, 12, obs.data(), pts.data(), 12, 6.0, flags.data(), cam.width, cam.height,
                            &coverage, &cells, &rms, &visible, 0),
              0);
    // Imprecise (rms above half the tolerance): relaxed rejects too.
    EXPECT_EQ(validate_pose(&cam, &ext, 12, obs.data(), pts.data(), 12, 0.35, flags.data(), cam.width, cam.height,
                            &coverage, &cells, &rms, &visible, 1),
              0);
    // With n = 0 there is no residual to average; the pose is rejected and the rms holds 1e30,
    // which cannot be mistaken for a perfect fit.
    EXPECT_EQ(validate_pose(&cam, &ext, 0, obs.data(), pts.data(), 12, 6.0, flags.data(), cam.width, cam.height,
                            &coverage, &cells, &rms, &visible, 1),
              0);
    EXPECT_EQ(rms, 1e30);
}

TEST(AttitudeAngle, RotationBetweenAttitudes)
{
    exori_t a{}, b{};
    a.phi = 0.1, a.omega = -0.2, a.kapa = 1.0;
    b = a;
    EXPECT_NEAR(attitude_angle_deg(&a, &b), 0.0, 1e-6);
    // kapa is the rightmost factor of R, so a change in kapa alone turns the attitude by exactly
    // that angle, whatever phi and omega are.
    b.kapa += 3.0 * M_PI / 180.0;
    EXPECT_NEAR(attitude_angle_deg(&a, &b), 3.0, 1e-9);
    b = a, b.kapa += M_PI;
    EXPECT_NEAR(attitude_angle_deg(&a, &b), 180.0, 1e-6);
}

}  // namespace
}  // namespace varelto::orientation
