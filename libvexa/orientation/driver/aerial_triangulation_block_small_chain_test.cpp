// Aerial triangulation of block-small from its bare photos, the way the
// program runs it in local mode: a generated project, the wizard's settings,
// the batch job (features, matching, orientation), then the control points
// and the adjustment job; checked against the true cameras and the check
// points, and reopened from disk. The first step of the block-small chain:
// the oriented project stays in the chain's folder for the steps after it.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "chain.h"
#include "orientation/testing/block_small_orientation.h"
#include "truth/truth.h"
#include "vexa/geometry.h"

namespace {

using varelto::test::Context;

TEST(AerialTriangulationBlockSmall, LocalBatchOrientsEveryPhotoAndMeetsTheCheckPoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    namespace chain = varelto::test::chain;
    varelto::orientation::test::BlockSmallOrientation run(chain::folder(chain::kOriented));
    varelto::truth::Block truth;
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(run.block.data, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_gsd(run.block.data, gsd, error)) << error;

    ASSERT_NO_FATAL_FAILURE(run.run_batch());
    vexa_t *c = run.ctx.get();
    const std::string &project = run.project;

    int oriented = 0;
    const int block_photos = static_cast<int>(truth.images.size());
    const double centre_rmse = varelto::truth::aligned_centre_rmse(c, truth, &oriented);
    EXPECT_EQ(oriented, block_photos);
    EXPECT_LE(centre_rmse / gsd, 0.54);

    ASSERT_NO_FATAL_FAILURE(run.run_adjustment());
    double check_h = 0, check_v = 0;
    std::vector<varelto::truth::Control> control;
    ASSERT_TRUE(varelto::truth::read_control(run.block.data / "gcp.ctrl", control, error)) << error;
    const auto checks = std::count_if(control.begin(), control.end(), [](const auto &k) { return k.type == 3; });
    ASSERT_EQ(varelto::truth::check_point_rmse(c, check_h, check_v), checks);
    // After control the block stands in the map frame: the centres' error
    // there with no fit (a figure; k3, p1 and p2 are freed here).
    double mean_dz = 0;
    const double map_rmse = varelto::truth::centre_rmse(c, truth, &mean_dz);
    std::printf("block-small after control, map frame, no fit: centre RMSE %.3f GSD (%.3f m), mean height error %+.3f m\n",
                map_rmse / gsd, map_rmse, mean_dz);
    check_h /= gsd, check_v /= gsd;
    EXPECT_LE(check_h, 1.0);
    EXPECT_LE(check_v, 1.5);
    std::printf("block-small: batch %.1f s (%s), adjustment %.1f s; %d/%d oriented, centre RMSE %.3f GSD; "
                "check points %.3f GSD horizontal, %.3f GSD vertical\n",
                run.batch_seconds, run.stage_times.c_str(), run.adjustment_seconds, oriented, block_photos, centre_rmse / gsd,
                check_h, check_v);

    // Georeferencing: true ground points project through our cameras where
    // the true cameras put them (pixel centres at integers), photo by photo
    // and over the block. A shift common to the photos would move every
    // product made from them.
    const cam_param_t &cam = c->cam[0].calib;
    double block_du = 0, block_dv = 0;
    int photos = 0;
    for (int i = 0; i < c->npht && i < int(truth.images.size()); ++i) {
        double du = 0, dv = 0;
        int n = 0;
        for (size_t q = 0; q < truth.points.size(); q += 97) {
            const auto &P = truth.points[q];
            const double X[3] = {P.x, P.y, P.z};
            double u, v;
            if (P.kind != 0 || !truth.project(size_t(i), X, u, v)) continue;
            wpt_t w{};
            w.x = P.x, w.y = P.y, w.z = P.z;
            xpt_t ours{};
            projection(&cam, &c->pht[i].ori, &w, &ours);
            du += ours.u - (u - 0.5), dv += ours.v - (v - 0.5), ++n;
        }
        ASSERT_GT(n, 20) << i;
        EXPECT_LE(std::hypot(du / n, dv / n), 0.15) << "photo " << i + 1;
        block_du += du / n, block_dv += dv / n, ++photos;
    }
    block_du /= photos, block_dv /= photos;
    std::printf("true ground points through our cameras: mean displacement (%+.3f, %+.3f) px over %d photos\n", block_du,
                block_dv, photos);
    EXPECT_LE(std::hypot(block_du, block_dv), 0.05);

    Context again;
    ASSERT_GT(vexa_import(again.get(), project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(again.get()), 1);
    ASSERT_EQ(again->npht, c->npht);
    for (int i = 0; i < c->npht; ++i) {
        const exori_t &a = c->pht[i].ori, &b = again->pht[i].ori;
        EXPECT_EQ(again->pht[i].scale, c->pht[i].scale);
        EXPECT_NEAR(std::hypot(a.xs - b.xs, a.ys - b.ys, a.zs - b.zs), 0.0, 1e-6) << i;
    }
    ASSERT_EQ(again->ncam, c->ncam);
    EXPECT_NEAR(again->cam[0].calib.fx, c->cam[0].calib.fx, 1e-6);
    EXPECT_NEAR(again->cam[0].calib.k1, c->cam[0].calib.k1, 1e-9);
    ASSERT_EQ(again->nwpt, c->nwpt);
    for (int i = 0; i < c->nwpt; i += 97) {
        EXPECT_EQ(again->wpt[i].nxpt, c->wpt[i].nxpt);
        EXPECT_NEAR(again->wpt[i].z, c->wpt[i].z, 1e-6);
    }
    if (!HasFailure()) chain::mark_done(chain::kOriented);
}

}  // namespace
