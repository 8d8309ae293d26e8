// What the builders of the solver-based adjustment put into a problem.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "bundle_problem.h"
#include "vexa/orientation.h"

namespace varelto::ceres_sba {
namespace {

// Three photos over four points: photo 1 sees every point, photo 2 has a NaN
// angle, photo 3 sits at the height of point 2; point id 4 maps to nothing.
struct Tiny {
    sba_cam_t cam{};
    // The tables are read with the 1-based id less one: iphoto 3 uses photo_index[2], and iw 4
    // reaches the -1 that marks an unmapped point.
    std::vector<int32_t> cam_index{0, 0, 0}, photo_index{0, 1, 2}, point_index{0, 1, 2, -1};
    std::vector<sba_ext_t> exts;
    std::vector<wpt_t> points;
    std::vector<wpt_t *> pts;
    std::vector<xpt_t> obs;
    std::vector<xpt_t *> obs_ptrs;
    sba_cfg_t cfg{};

    Tiny()
    {
        cam.width = 6000, cam.height = 4000, cam.fx = 4000, cam.fy = 4010, cam.type = 0;
        exts.resize(3);
        exts[0].zs = 100;
        exts[1].zs = 100, exts[1].phi = NAN;
        exts[2].zs = 0;
        points.resize(4);
        for (int i = 0; i < 4; ++i)
            points[i].id = i + 1, points[i].x = i, points[i].y = -i;
        for (auto &p : points)
            pts.push_back(&p);
        // Pairs of photo id and point id. The first three are accepted, {2, 1} fails on the NaN
        // angle, {3, 2} fails on depth, and {1, 4} has no mapped point, so it adds to the offered
        // count but to neither rejection count.
        const int seen[][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 2}, {1, 4}};
        for (const auto &s : seen) {
            xpt_t o{};
            o.iphoto = s[0], o.iw = s[1], o.u = 3000, o.v = 2000;
            obs.push_back(o);
        }
        // The addresses are taken only after obs has stopped growing, since push_back may move its
        // elements. A copied Tiny would still point into the one it was copied from.
        for (auto &o : obs)
            obs_ptrs.push_back(&o);
        cfg.ctrl = 0.005, cfg.iter = 20;
    }
    // The result only borrows this object's arrays, so the Tiny must outlive it. cfg goes in by
    // address, which lets a test change its settings after this call and before the build.
    BundleInputs inputs() const
    {
        BundleInputs in;
        in.ncam = 1, in.cam_index = cam_index.data(), in.cams = &cam;
        in.nphoto = 3, in.photo_index = photo_index.data(), in.exts = exts.data();
        in.nobs = int32_t(obs_ptrs.size()), in.obs = obs_ptrs.data();
        in.npoint = 3, in.point_index = point_index.data(), in.pts = pts.data();
        in.cfg = &cfg;
        return in;
    }
};

TEST(BundleProblem, CountsRefusedObservations)
{
    Tiny t;
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_problem(t.inputs(), 3.0, problem, store);
    EXPECT_EQ(store.observations, 6);
    EXPECT_EQ(store.accepted, 3);
    EXPECT_EQ(store.rejected_nonfinite, 1);
    EXPECT_EQ(store.rejected_depth, 1);
    EXPECT_EQ(problem.NumResidualBlocks(), 3);
    // The only observation of photo 2 was refused, so nothing brought its pose into the problem.
    EXPECT_FALSE(problem.HasParameterBlock(store.poses[1].data()));
}

TEST(BundleProblem, FocalBoundsAndHeldEntriesOfASelfCalibration)
{
    Tiny t;
    t.cfg.fx = 1;  // fy held
    // The bounds line is expected even at 0, a value ceres_sba_solve takes as diagnostics off.
    setenv("VARELTO_BA_DIAGNOSTICS", "0", 1);
    testing::internal::CaptureStderr();
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_calib_problem(t.inputs(), nullptr, false, 3.0, problem, store);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VARELTO_BA_DIAGNOSTICS");
    EXPECT_EQ(err, "SFM_BA_FOCAL_BOUNDS calibration=0 max_image_dim=6000 lower=600 upper=60000 refine_fx=1 "
                   "refine_fy=0\n");
    double *q = store.intrinsics[0].data();
    // Entry 2 is fx. The limits are a tenth and ten times the larger image side: 6000 gives 600
    // and 60000.
    EXPECT_EQ(problem.GetParameterLowerBound(q, 2), 600.0);
    EXPECT_EQ(problem.GetParameterUpperBound(q, 2), 60000.0);
    // Entry 3 is fy. It is held, so it gets no bounds, and the solver reports the lowest double
    // for a missing lower bound.
    EXPECT_EQ(problem.GetParameterLowerBound(q, 3), -std::numeric_limits<double>::max());
    ASSERT_NE(problem.GetManifold(q), nullptr);
    // Of the ten intrinsics only fx may move, which leaves a tangent space of one dimension.
    EXPECT_EQ(problem.GetManifold(q)->TangentSize(), 1);
}

TEST(BundleProblem, EqualFocalModeStartsFromTheMeanAndTiesTheTwo)
{
    Tiny t;
    t.cfg.fx = t.cfg.fy = 1;
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_calib_problem(t.inputs(), nullptr, true, 3.0, problem, store);
    // The mean of the starting values 4000 and 4010, written to both focal entries.
    EXPECT_EQ(store.intrinsics[0][2], 4005.0);
    EXPECT_EQ(store.intrinsics[0][3], 4005.0);
    EXPECT_EQ(problem.NumResidualBlocks(), 3 + 1);  // the focal-aspect prior
}

TEST(BundleProblem, FisheyeWithOnlyTangentialSwitchesIsConstant)
{
    Tiny t;
    t.cam.type = 1;
    t.cfg.p1 = t.cfg.p2 = 1;
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_calib_problem(t.inputs(), nullptr, false, 3.0, problem, store);
    // For this camera type p1 and p2 free nothing, so with no other switch set the whole block is
    // held.
    EXPECT_TRUE(problem.IsParameterBlockConstant(store.intrinsics[0].data()));
}

TEST(BundleProblem, PriorsNeedValidPositionsAndTheirWeights)
{
    Tiny t;
    std::vector<sba_ext_t> pos(3);
    pos[0].xs = 1, pos[0].ys = 2, pos[0].zs = 100;
    pos[1].xs = 0, pos[1].ys = 2, pos[1].zs = 100;  // not a valid position
    pos[2].xs = 1, pos[2].ys = 1, pos[2].zs = 5;
    BundleInputs in = t.inputs();
    in.npos = 3, in.pos = pos.data();
    t.cfg.gpsh = 5, t.cfg.gpsv = 10, t.cfg.imu = 0;  // no attitude prior
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_problem(in, 3.0, problem, store);
    // Three reprojection blocks, plus a horizontal and a vertical prior for each of the two valid
    // positions.
    EXPECT_EQ(problem.NumResidualBlocks(), 3 + 2 * 2);
    EXPECT_FALSE(problem.HasParameterBlock(store.poses[1].data()));
    EXPECT_TRUE(problem.HasParameterBlock(store.poses[2].data()));  // held by its priors alone
}

TEST(BundleProblem, PositionPriorsWeighByTheirStatedDeviationAlone)
{
    // Photo 1 at (0, 0, 100), its position 5 m off horizontally and 10 m
    // vertically: one standard deviation each, however many observations.
    Tiny t;
    sba_ext_t pos{};
    pos.xs = 3, pos.ys = 4, pos.zs = 110;
    BundleInputs in = t.inputs();
    in.npos = 1, in.pos = &pos;
    t.cfg.gpsh = 5, t.cfg.gpsv = 10, t.cfg.imu = 0;
    ceres::Problem problem;
    BundleParameters store;
    ceres_sba_build_problem(in, 3.0, problem, store);
    std::vector<ceres::ResidualBlockId> ids;
    problem.GetResidualBlocksForParameterBlock(store.poses[0].data(), &ids);
    double prior_cost = 0;
    int priors = 0;
    for (ceres::ResidualBlockId id : ids) {
        std::vector<double *> blocks;
        problem.GetParameterBlocksForResidualBlock(id, &blocks);
        // A reprojection block also depends on a point, so a residual block with a single
        // parameter block is a prior.
        if (blocks.size() != 1) continue;
        double cost = 0;
        ASSERT_TRUE(problem.EvaluateResidualBlock(id, true, &cost, nullptr, nullptr));
        prior_cost += cost;
        ++priors;
    }
    EXPECT_EQ(priors, 2);
    // The offset (3, 4) is 5 m long and 5 / 5 = 1; vertically 10 / 10 = 1. The solver's cost is
    // half the squared residual, hence 0.5 for each.
    EXPECT_NEAR(prior_cost, 0.5 + 0.5, 1e-12);
}

}  // namespace
}  // namespace varelto::ceres_sba
