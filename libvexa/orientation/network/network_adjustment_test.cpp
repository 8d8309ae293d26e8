// The final adjustment: block-small tied to its control points against the
// surveyed check points, and the attempt rules through the scripted solver
// table (pass choice, priors, out-of-memory retries with exact rollback).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/project_fixture.h"
#include "network_adjustment.h"
#include "orientation/selection/observation_selection.h"
#include "orientation/testing/bundle_solver_fakes.h"
#include "orientation/testing/perturbed_truth_block.h"
#include "orientation/testing/recon_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

using test::ScriptedSolvers;
using test::SolverStep;

// Counts a match only at the start of the text or right after a newline, so the prefix quoted
// inside a line is ignored: "X" is found twice in "X X\nX", not three times.
int count_log_lines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

// Clears all ten switches, because a single one left on makes the attempt take the adjust_calib
// pass instead of adjust.
void no_calibration(vexa_sbacfg_t &c) { c.cx = c.cy = c.fx = c.fy = c.k1 = c.k2 = c.k3 = c.k4 = c.p1 = c.p2 = 0; }

// Lowers the observation budget for the test's lifetime so that it does not
// follow the machine's free memory.
struct FixedBudget {
    // Replaces a value already in the environment. The variable is process-wide, so the object has
    // to live across every vexa_netadjust call that should see it.
    explicit FixedBudget(const char *value) { setenv("VARELTO_BA_MAX_OBSERVATIONS", value, 1); }
    ~FixedBudget() { unsetenv("VARELTO_BA_MAX_OBSERVATIONS"); }
};

TEST(NetAdjust, BlockSmallMeetsTheCheckPointsWithItsControl)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(truth::read_gsd(dir, gsd, error)) << error;
    varelto::test::ScratchDir scratch;
    varelto::test::Context ctx;
    truth::Block block;
    // Photos 1 m and 1 degree off their true poses, points off by 0.3 m,
    // observations with 0.5 px noise.
    error = test::make_perturbed_truth_block(ctx.get(), dir, scratch.file("block.qva"), 12, {}, &block);
    ASSERT_EQ(error, "");
    ASSERT_GT(ctx->nwpt, 1000);

    testing::internal::CaptureStderr();
    const int result = vexa_netadjust(ctx.get());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(result, 0) << err;
    // Six control points, no position priors and all 28 photos must have taken part, otherwise the
    // accuracy checks below would describe a different problem.
    EXPECT_EQ(ctx->sbares.nctrl, 6);
    EXPECT_EQ(ctx->sbares.npos, 0);
    EXPECT_EQ(ctx->sbares.np, 28);

    int checked = 0;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        // Type 3 points take no part in the adjustment, so their distance from the adjusted tie
        // points measures accuracy independently of the control.
        if (c.type != 3) continue;
        const wpt_t *p = vexa_get_wpt(ctx.get(), c.wid);
        ASSERT_TRUE(p && p->coord) << c.name;
        std::printf("check point %s: horizontal %.3f GSD, vertical %.3f GSD\n", c.name,
                    std::hypot(p->x - c.x, p->y - c.y) / gsd, std::fabs(p->z - c.z) / gsd);
        EXPECT_LT(std::hypot(p->x - c.x, p->y - c.y), gsd) << c.name;
        EXPECT_LT(std::fabs(p->z - c.z), 1.5 * gsd) << c.name;
        ++checked;
    }
    // Without this count, a block that lost its type 3 points would skip the loop body and pass
    // with nothing compared.
    EXPECT_EQ(checked, 2);
    // The adjusted photos are back at the truth within a few centimetres.
    for (int i = 0; i < ctx->npht; ++i) {
        // Relies on the truth images and the context's photos being in the same order, since they
        // are matched by index and not by id.
        const auto &c = block.images[size_t(i)].centre;
        EXPECT_LT(std::hypot(ctx->pht[i].ori.xs - c[0], ctx->pht[i].ori.ys - c[1], ctx->pht[i].ori.zs - c[2]), 0.1)
            << i;
        // The two bounds bracket the 0.5 px observation noise, so an rms left at zero fails just
        // as one that is too large does.
        EXPECT_GT(ctx->pht[i].ori.rms, 0.2) << i;
        EXPECT_LT(ctx->pht[i].ori.rms, 1.0) << i;
    }
}

// Two strips of six give the 12 photos that the tests below expect in np and, with position
// priors, in npos.
geometry::test::StripBlockSpec network_spec()
{
    geometry::test::StripBlockSpec spec;
    spec.strips = 2, spec.per_strip = 6, spec.points = 600, spec.min_views = 3;
    return spec;
}

TEST(NetAdjust, PassChoicePriorsAndControl)
{
    struct Case {
        const char *what;
        bool calib, positions;
        int control;  // usable control points
        // Solver entries expected, in call order; the main pass is the last one.
        std::vector<std::string> entries;
        int npos;
    };
    // Positions alone bring in a preliminary adjust_fix_point pass and one prior per photo (12).
    // One usable control point is enough to drop both, although the positions are still switched
    // on.
    const Case cases[] = {
        {"plain", false, false, 0, {"adjust"}, 0},
        {"one calibration switch", true, false, 0, {"adjust_calib"}, 0},
        {"positions without control", false, true, 0, {"adjust_fix_point", "adjust"}, 12},
        {"positions with one control point", false, true, 1, {"adjust"}, 0},
    };
    for (const Case &c : cases) {
        // A new block for each case keeps settings, control points and results from leaking into
        // the next one.
        test::ReconBlock b(network_spec());
        vexa_t *ctx = b.ctx.get();
        no_calibration(ctx->sbacfg);
        ctx->sbacfg.k1 = c.calib ? 1 : 0;
        ctx->poscfg.usepos = c.positions;
        ctx->sbacfg.gpsh = ctx->sbacfg.gpsv = 0.05;
        for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].pos = ctx->pht[i].ori;
        for (int k = 0; k < c.control; ++k) {
            const wpt_t &w = ctx->wpt[k];
            // The control sits exactly on the point's present coordinates, so it adds no misfit to
            // the block.
            vexa_insert_ctrl(ctx, w.id, "G", 2, w.x, w.y, w.z);
        }
        vexa_insert_ctrl(ctx, ctx->wpt[5].id, "R", 3, 0, 0, 0);  // a reference point takes no part
        ScriptedSolvers solvers;
        // Photo ids start at 1, so last_pht bytes cover them all; zeros mean that no photo is
        // favoured.
        std::vector<uint8_t> flags(size_t(ctx->last_pht), 0);
        testing::internal::CaptureStderr();
        // The budget is far above the 7200 observations that 600 points seen once in each of 12
        // photos could give, so it does not limit the selection.
        EXPECT_NE(netadjust_attempt(ctx, 1000000, flags.data()), 0) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(solvers.entries(), c.entries) << c.what;
        // Only the two-pass case has a preliminary call to look at, and that one is capped at 2
        // iterations against 20 for the main pass.
        if (c.entries.size() == 2) {
            EXPECT_EQ(solvers.calls[0].cfg.iter, 2) << c.what;
        }
        EXPECT_EQ(solvers.calls.back().cfg.iter, 20) << c.what;
        EXPECT_EQ(solvers.calls.back().progress, 1);
        EXPECT_EQ(ctx->sbares.npos, c.npos) << c.what;
        EXPECT_EQ(ctx->sbares.nctrl, c.control) << c.what;
        EXPECT_EQ(ctx->sbares.np, 12) << c.what;
        EXPECT_EQ(ctx->sbares.nx, solvers.calls.back().nobs) << c.what;
        // The external alignment needs three control points.
        const exori_t zero{};
        EXPECT_EQ(std::memcmp(&ctx->ext_align, &zero, sizeof zero), 0) << c.what;
    }
}

TEST(NetAdjust, PhotosEnterTheSolverInTheScaleOfThePoints)
{
    test::ReconBlock b(network_spec());
    vexa_t *ctx = b.ctx.get();
    no_calibration(ctx->sbacfg);
    // A scale bar twice as long as the block measures it.
    const wpt_t &l = ctx->wpt[0], &r = ctx->wpt[1];
    vexa_insert_scale(ctx, l.id, r.id, 2 * std::hypot(l.x - r.x, l.y - r.y, l.z - r.z));
    const double base = ctx->pht[1].ori.xs - ctx->pht[0].ori.xs;
    ScriptedSolvers solvers;
    // Starts at zero so that the final comparison fails if the solver is not called at all.
    double solver_base = 0;
    solvers.otherwise.effect = [&](const test::SolverCall &c) {
        // photo_index turns a photo id (less one) into its place in exts, so the check does not
        // depend on the order in which photos were handed over.
        solver_base = c.exts[c.photo_index[ctx->pht[1].id - 1]].xs - c.exts[c.photo_index[ctx->pht[0].id - 1]].xs;
    };
    std::vector<uint8_t> flags(size_t(ctx->last_pht), 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(netadjust_attempt(ctx, 1000000, flags.data()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_NEAR(solver_base, 2 * base, 1e-9 * std::fabs(base));
}

TEST(NetAdjust, OutOfMemoryRetriesTwiceThenRollsBackExactly)
{
    FixedBudget budget("100000");
    test::ReconBlock b(network_spec());
    // Non-zero values make a result that was merely cleared distinguishable from one that was
    // restored.
    b.ctx->sbares = {7, 8, 9, 1, 2, 0.75};
    b.ctx->ext_align.xs = 3.0;
    ScriptedSolvers solvers;
    // Each failing call has moved what it was given, as a solver would.
    solvers.otherwise = SolverStep{0, 1, 0.0, [](const test::SolverCall &c) {
                                       for (int i = 0; i < c.nphoto; ++i) c.exts[i].xs += 0.5;
                                       for (int i = 0; i < c.npoint; ++i) c.pts[i]->x += 0.5;
                                   }};
    // Taken after the setup and before the first run. The second run is compared with it too,
    // which works only because the first one has to restore the block completely.
    const test::BlockState before = test::capture(b.ctx.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_netadjust(b.ctx.get()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The budget halves on each retry: 100000, 50000, 25000. The newline in the searched text pins
    // the number, since budget=50000 alone would also match budget=500000.
    EXPECT_NE(err.find("SFM_BA_RETRY stage=final attempt=2 budget=50000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SFM_BA_RETRY stage=final attempt=3 budget=25000\n"), std::string::npos) << err;
    EXPECT_EQ(count_log_lines(err, "SFM_BA_RETRY"), 2);
    EXPECT_EQ(solvers.calls.size(), 3u);
    test::expect_same_state(before, test::capture(b.ctx.get()));

    // Another failure is not retried.
    solvers.calls.clear();
    // Differs from the step above in its second value, 2 instead of 1; only 1 leads to retries, so
    // a single call is expected.
    solvers.otherwise = SolverStep{0, 2, 0.0, {}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_netadjust(b.ctx.get()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(solvers.calls.size(), 1u);
    test::expect_same_state(before, test::capture(b.ctx.get()));
}

TEST(NetAdjust, AdjustmentJobRunsIt)
{
    test::ReconBlock b(network_spec());
    vexa_t *ctx = b.ctx.get();
    ctx->type = 2;
    no_calibration(ctx->sbacfg);
    varelto::test::ScratchDir scratch;
    ASSERT_EQ(vexa_export(ctx, scratch.file("job.qva").c_str()), 1);
    ScriptedSolvers solvers;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_start_thread(ctx, VEXA_JOB_ADJUSTMENT, nullptr, nullptr), 1);
    while (vexa_thread_finish(ctx)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read only after the polling loop has ended, so that the worker's output is complete and the
    // scripted solvers outlive the job that uses them.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(solvers.entries(), std::vector<std::string>{"adjust"}) << err;
    EXPECT_EQ(ctx->prog.cancel, 0) << err;
    EXPECT_EQ(ctx->sbares.np, 12);
}

TEST(NetAdjust, AlignPosChangesTheBlockOnlyWhenItFitsBetter)
{
    test::ReconBlock b(network_spec());
    vexa_t *ctx = b.ctx.get();
    ctx->poscfg.usepos = 1;
    ctx->sbacfg.gpsh = ctx->sbacfg.gpsv = 0.05;
    ctx->sbacfg.imu = 10;
    // Positions already on the photos: nothing to gain, nothing changes.
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].pos = ctx->pht[i].ori;
    const test::BlockState before = test::capture(ctx);
    EXPECT_EQ(vexa_align_pos(ctx), 0);
    test::expect_same_state(before, test::capture(ctx));

    // Positions twice as far apart and shifted: the block follows them.
    for (int i = 0; i < ctx->npht; ++i) {
        exori_t &p = ctx->pht[i].pos;
        // One factor for all three axes plus a shift is a similarity, which the block can follow
        // without changing shape: an xs of 10 becomes 1020.
        p.xs = 2 * p.xs + 1000, p.ys = 2 * p.ys - 500, p.zs = 2 * p.zs + 20;
    }
    EXPECT_EQ(vexa_align_pos(ctx), 1);
    for (int i = 0; i < ctx->npht; ++i) {
        const exori_t &o = ctx->pht[i].ori, &p = ctx->pht[i].pos;
        EXPECT_LT(std::hypot(o.xs - p.xs, o.ys - p.ys, o.zs - p.zs), 0.05) << i;
    }
}

TEST(NetAdjust, AlignCtrlNeedsThreeUsableControlPoints)
{
    test::ReconBlock b(network_spec());
    vexa_t *ctx = b.ctx.get();
    // Ground = 2 x block + (100, 200, 300).
    auto add = [&](int k, int type) {
        const wpt_t &w = ctx->wpt[k];
        // All control points share one similarity, so whichever three are used, the other points
        // must land on the same transform.
        vexa_insert_ctrl(ctx, w.id, "C", type, 2 * w.x + 100, 2 * w.y + 200, 2 * w.z + 300);
    };
    // Types 2 and 0 are the usable ones here; the two of type 3 do not count, which leaves the
    // block one short of three.
    add(0, 2), add(10, 3), add(20, 3), add(30, 0);
    const double x = ctx->wpt[40].x;
    EXPECT_EQ(vexa_align_ctrl(ctx), 0);  // two usable ones
    EXPECT_EQ(ctx->wpt[40].x, x);
    // Reads the point's coordinates again, which is correct only because the refused alignment
    // left the block unmoved.
    add(50, 1);
    EXPECT_EQ(vexa_align_ctrl(ctx), 1);
    // Point 40 carries no control itself, so this shows that the whole block was transformed and
    // not just the controlled points.
    EXPECT_NEAR(ctx->wpt[40].x, 2 * x + 100, 1e-6);
}

}  // namespace
}  // namespace varelto::orientation
