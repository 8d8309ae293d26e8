// Aerial triangulation of block-small from its bare photos, the way the
// program runs it in local mode: a generated project, the wizard's settings,
// the batch job (features, matching, orientation), then the control points
// and the adjustment job; checked against the true cameras and the check
// points, and reopened from disk. The first step of the block-small chain:
// the oriented project stays in the chain's folder for the steps after it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "orientation/testing/local_mode.h"
#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using varelto::test::Context;
namespace local = varelto::orientation::test;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(AerialTriangulationBlockSmall, LocalBatchOrientsEveryPhotoAndMeetsTheCheckPoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    namespace chain = varelto::test::chain;
    varelto::test::GeneratedBlock block("block-small", chain::folder(chain::kOriented));
    varelto::truth::Block truth;
    std::vector<varelto::truth::Control> control;
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(block.data, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_gsd(block.data, gsd, error)) << error;
    ASSERT_TRUE(varelto::truth::read_control(block.data / "gcp.ctrl", control, error)) << error;
    // The control measurements moved from the corner of the top-left pixel
    // to its centre, the features' pixel origin.
    const std::string shifted = block.dir + "gcp_centre.ctrl";
    ASSERT_TRUE(varelto::truth::write_control(shifted, control, -0.5, error)) << error;

    Context ctx;
    vexa_t *c = ctx.get();
    ASSERT_EQ(block.generate(c, "generated"), 28);

    // Pinned so that the run stays short: the default detector threshold,
    // features per photo and threads.
    c->featcfg.peakThreshold = static_cast<double>(0.12f);
    c->featcfg.nfeat = 4096;
    c->featcfg.ncpu = 2;
    // Local mode as the program sets it after its wizard, with the lens
    // terms of this camera (k3, p1, p2) freed as a user would.
    const std::string project = block.project("local");
    ASSERT_EQ(local::enter_local_mode(c, project, varelto::test::kUtm32, true), "");

    const Clock::time_point start = Clock::now();
    std::string stage_times;
    const vexa_batch_param_t stages{1, 1, 1, 0, 0, 0};
    ASSERT_TRUE(local::run_job(c, VEXA_JOB_BATCH, &stages, [&](int type) {
        const char *name = type == 2 ? "features" : type == 3 ? "matching" : type == 4 ? "orientation" : nullptr;
        if (!name) return;
        char part[64];
        std::snprintf(part, sizeof part, "%s%s at %.1f s", stage_times.empty() ? "" : ", ", name,
                      seconds_since(start));
        stage_times += part;
    })) << c->prog.msg;
    const double batch_seconds = seconds_since(start);

    int oriented = 0;
    const double centre_rmse = varelto::truth::aligned_centre_rmse(c, truth, &oriented);
    EXPECT_EQ(oriented, 28);
    EXPECT_LE(centre_rmse / gsd, 0.54);

    ASSERT_EQ(vexa_load_ctrl(c, shifted.c_str()), 1);
    const Clock::time_point adjustment = Clock::now();
    ASSERT_TRUE(local::run_job(c, VEXA_JOB_ADJUSTMENT)) << c->prog.msg;
    const double adjustment_seconds = seconds_since(adjustment);
    double check_h = 0, check_v = 0;
    ASSERT_EQ(varelto::truth::check_point_rmse(c, check_h, check_v), 2);
    check_h /= gsd, check_v /= gsd;
    EXPECT_LE(check_h, 1.0);
    EXPECT_LE(check_v, 1.5);
    std::printf("block-small: batch %.1f s (%s), adjustment %.1f s; %d/28 oriented, centre RMSE %.3f GSD; "
                "check points %.3f GSD horizontal, %.3f GSD vertical\n",
                batch_seconds, stage_times.c_str(), adjustment_seconds, oriented, centre_rmse / gsd, check_h,
                check_v);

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
