// The guarded in-loop adjustment through the scripted solver table: accept,
// exact rollback after a solver failure or a support rejection, and the
// retry and refresh rules.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/selection/observation_selection.h"
#include "orientation/testing/bundle_solver_fakes.h"
#include "orientation/testing/recon_fixture.h"

namespace varelto::orientation {
namespace {

using test::ReconBlock;
using test::ScriptedSolvers;
using test::SolverCall;
using test::SolverStep;

// Each test builds a synthetic strip block, runs strip_netadjust on it and checks the return
// value, the stderr lines and the state of the block. While a ScriptedSolvers object lives, the
// solver calls are recorded and answered by scripted steps, whose effect alters the packed data
// before the step's result is reported. Rollback tests capture the state first and compare it
// after the run, so their effects must change something for the comparison to prove anything.
// Stderr is captured around each run because the journal, retry, refresh and rejection decisions
// show up there as SFM_BA lines.
geometry::test::StripBlockSpec small_spec(int strips = 2, int per_strip = 6)
{
    geometry::test::StripBlockSpec spec;
    spec.strips = strips, spec.per_strip = per_strip, spec.points = 600, spec.min_views = 3;
    return spec;
}

// Searches on from at + 1 after each hit and counts the hits that open a line. The test at == 0
// comes first because text[at - 1] would be out of range there. "X 1\nX 2\n" with prefix "X" gives
// 2, "a X\n" gives 0.
int count_lines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

// Moves every packed photo and point a little, as an adjustment would.
void nudge(const SolverCall &c)
{
    for (int i = 0; i < c.nphoto; ++i)
        c.exts[i].xs += 1e-4;
    for (int i = 0; i < c.npoint; ++i)
        c.pts[i]->x += 1e-4;
}

TEST(StripNetadjust, AcceptedPassWritesBackAndStoresResults)
{
    // The two sizes lie on either side of the limit tested below: 2 x 5 = 10 is not above 10, 2 x
    // 6 = 12 is.
    for (const int per_strip : {5, 6}) {  // 10 photos: intrinsics fixed; 12: fx, fy, k1 adjusted
        ReconBlock b(small_spec(2, per_strip));
        ScriptedSolvers solvers;
        solvers.otherwise.effect = nudge;
        solvers.otherwise.rms = 0.25;
        const double xs = b.ctx->pht[0].ori.xs;
        // Starts at a value no rms can have, so 0.25 afterwards shows that the output was written.
        double rms = -1.0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(strip_netadjust(b.ctx.get(), &b.rec, &rms, 1), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rms, 0.25);
        // A single solver pass shifts the photo by 1e-4; a lost write-back or a shift applied
        // twice would miss the 1e-12 tolerance by far.
        EXPECT_NEAR(b.ctx->pht[0].ori.xs, xs + 1e-4, 1e-12);
        // Fatal on a mismatch, because calls[0] is read next.
        ASSERT_EQ(solvers.calls.size(), 1u);
        const auto &call = solvers.calls[0];
        const bool calib = per_strip * 2 > 10;
        EXPECT_EQ(call.entry, calib ? "adjust_calib" : "adjust");
        EXPECT_EQ(call.cfg.fx, calib ? 1 : 0);
        EXPECT_EQ(call.cfg.k1, calib ? 1 : 0);
        // One sum covers three flags that must stay off in both cases, also when the 12-photo
        // block is calibrated.
        EXPECT_EQ(call.cfg.k2 + call.cfg.cx + call.cfg.p1, 0);
        EXPECT_EQ(call.cfg.iter, 10);
        EXPECT_EQ(call.cfg.rmsstop, 1.0);
        EXPECT_EQ(call.cfg.samefocal, 1);
        EXPECT_EQ(call.progress, 1);
        EXPECT_EQ(b.ctx->sbares.np, 2 * per_strip);
        EXPECT_EQ(b.ctx->sbares.nw, b.ctx->nwpt);
        // The stored observation count has to match what the solver was handed, not a total
        // counted over the block.
        EXPECT_EQ(b.ctx->sbares.nx, call.nobs);
        EXPECT_EQ(b.ctx->sbares.rms, 0.25);
        EXPECT_NE(err.find("SFM_BA_JOURNAL bytes="), std::string::npos);
        EXPECT_NE(err.find("SFM_BA_VALIDATION ok=1"), std::string::npos);
        EXPECT_EQ(count_lines(err, "SFM_BA_RETRY"), 0);
    }
}

// With the engine's own solver: a block whose photos were moved a little
// comes back close to the truth and the adjustment is accepted.
TEST(StripNetadjust, EngineSolverBringsAPerturbedBlockBack)
{
    ReconBlock b(small_spec(2, 6));
    // Takes the photo farthest from its true position, so one badly placed photo cannot hide in an
    // average. Angles are not part of this measure.
    auto error = [&] {
        double worst = 0.0;
        for (int i = 0; i < b.ctx->npht; ++i) {
            const exori_t &o = b.ctx->pht[i].ori, &t = b.block.exts[size_t(i)];
            worst = std::max(worst, std::hypot(o.xs - t.xs, o.ys - t.ys, o.zs - t.zs));
        }
        return worst;
    };
    // Each odd photo moves by sqrt(0.05^2 + 0.04^2), about 0.064, while the even ones stay and
    // hold the block in place.
    for (int i = 1; i < b.ctx->npht; i += 2)
        b.ctx->pht[i].ori.xs += 0.05, b.ctx->pht[i].ori.zs -= 0.04;
    const double before = error();
    double rms = -1.0;
    testing::internal::CaptureStderr();
    const int accepted = strip_netadjust(b.ctx.get(), &b.rec, &rms, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(accepted, 1) << err;
    // From a worst error of 0.064 the adjustment would have to get below about 0.021.
    EXPECT_LT(error(), before / 3);
    EXPECT_GE(rms, 0.0);
    EXPECT_LT(rms, 1.0);
    EXPECT_EQ(b.ctx->sbares.np, b.ctx->npht);
}

TEST(StripNetadjust, PositionsGoFirstIntoAFixedPointAdjustment)
{
    ReconBlock b(small_spec());
    b.ctx->poscfg.usepos = 1;
    b.ctx->sbacfg.gpsh = b.ctx->sbacfg.gpsv = 0.05;
    ScriptedSolvers solvers;
    testing::internal::CaptureStderr();
    ASSERT_EQ(strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0), 1);
    testing::internal::GetCapturedStderr();
    // The second entry is the calibrating one because the default spec has 2 x 6 = 12 photos,
    // above the limit of 10. Both calls must carry one position per photo, hence npos 12 in each.
    ASSERT_EQ(solvers.entries(), (std::vector<std::string>{"adjust_fix_point", "adjust_calib"}));
    EXPECT_EQ(solvers.calls[0].cfg.iter, 2);
    EXPECT_EQ(solvers.calls[0].npos, 12);
    EXPECT_EQ(solvers.calls[1].npos, 12);
    EXPECT_EQ(b.ctx->sbares.npos, 12);
}

TEST(StripNetadjust, SolverFailureRollsBackExactly)
{
    ReconBlock b(small_spec());
    // Distinct non-zero values, so that clearing these fields cannot pass for restoring them where
    // the comparison covers them.
    b.ctx->sbares = {7, 8, 9, 1, 2, 0.75};
    b.ctx->ext_align.xs = 3.0;
    // Both kinds stand for failures other than lack of memory, which is kind 1 in the
    // out-of-memory test. The second round starts from the block the first one rolled back.
    for (const int kind : {2, 0}) {
        ScriptedSolvers solvers;
        // The solver changes everything it was given, then reports failure.
        solvers.otherwise = SolverStep{0, kind, 9.0, [](const SolverCall &c) {
                                           nudge(c);
                                           for (int i = 0; i < c.nobs; ++i)
                                               c.obs[i]->u1 = 5.0, c.obs[i]->sfm_state = 2;
                                           if (c.cams)
                                               c.cams[0].k1 += 0.1;
                                       }};
        const test::BlockState before = test::capture(b.ctx.get(), &b.rec);
        // The script reports an rms of 9.0 with its failure; 1.5 must survive, since the caller's
        // value is written on acceptance and not on a rollback.
        double rms = 1.5;
        testing::internal::CaptureStderr();
        EXPECT_EQ(strip_netadjust(b.ctx.get(), &b.rec, &rms, 0), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rms, 1.5);
        test::expect_same_state(before, test::capture(b.ctx.get(), &b.rec));
        EXPECT_EQ(solvers.calls.size(), 1u) << "no retry without memory failure or broken photos";
        EXPECT_EQ(count_lines(err, "SFM_BA_RETRY"), 0);
    }
}

TEST(StripNetadjust, OutOfMemoryHalvesTheBudgetTwice)
{
    ReconBlock b(small_spec());
    ScriptedSolvers solvers;
    solvers.otherwise = SolverStep{0, 1, 0.0, nudge};
    const test::BlockState before = test::capture(b.ctx.get(), &b.rec);
    // Read before the run as the base for the expected lines: the first attempt uses the full
    // budget, the second a half, the third a quarter. Three calls therefore go with two retry
    // lines.
    const uint64_t budget = ba_observation_budget();
    testing::internal::CaptureStderr();
    EXPECT_EQ(strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SFM_BA_RETRY attempt=2 budget=" + std::to_string(budget / 2) + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("SFM_BA_RETRY attempt=3 budget=" + std::to_string(budget / 4) + "\n"), std::string::npos);
    EXPECT_EQ(count_lines(err, "SFM_BA_RETRY"), 2);
    EXPECT_EQ(solvers.calls.size(), 3u);
    // The nudge was applied in all three attempts, so an unchanged block shows that none of them
    // left a trace.
    test::expect_same_state(before, test::capture(b.ctx.get(), &b.rec));

    // A second attempt that succeeds is accepted.
    solvers.calls.clear();
    // The listed steps are used up in order before the otherwise step applies: the first call runs
    // out of memory, the second succeeds.
    solvers.steps = {SolverStep{0, 1, 0.0, nudge}, SolverStep{1, 0, 0.3, nudge}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(solvers.calls.size(), 2u);
}

// Photo P keeps 31 observations near the image centre and 9 in the far
// corners; an adjustment that bends P's camera (strong k1) loses the corner
// ones, so P's support falls from 40 to 31.
TEST(StripNetadjust, SupportRejectionRollsBackAndRefreshesOnce)
{
    ReconBlock b(small_spec(2, 6));
    // The photo id, which the observations and log lines use; the 3 is a position in the photo
    // array.
    const int P = b.ctx->pht[3].id;
    const pht_t &photo = b.ctx->pht[3];
    // Holds point positions instead of observation pointers, since the removals below change the
    // observation storage.
    std::vector<std::pair<double, int>> by_radius;  // radius, point position
    for (int i = 0; i < b.ctx->nwpt; ++i)
        if (const xpt_t *x = vexa_get_xpt(&b.ctx->wpt[i], P))
            by_radius.push_back({std::hypot(x->u - photo.width / 2.0, x->v - photo.height / 2.0), i});
    std::sort(by_radius.begin(), by_radius.end());
    // With more than 60 entries the inner 31 and the outer 9 cannot overlap, so exactly 40 are
    // kept. For 100 entries these are k = 0 to 30 and k = 91 to 99.
    ASSERT_GT(by_radius.size(), 60u);
    std::vector<char> keep(size_t(b.ctx->nwpt), 0);
    for (size_t k = 0; k < by_radius.size(); ++k)
        keep[size_t(by_radius[k].second)] = k < 31 || k >= by_radius.size() - 9;
    for (auto [r, i] : by_radius)
        if (!keep[size_t(i)])
            vexa_remove_xpt2wpt(&b.ctx->wpt[i], P);
    vexa_update_vis(b.ctx.get());
    b.enter_all();

    ScriptedSolvers solvers;
    const int cam_entry_photo = P;
    solvers.otherwise.effect = [cam_entry_photo](const SolverCall &c) {
        // A fatal assertion returns from the enclosing function, so it needs a lambda that returns
        // void, and it ends the lambda, not the test.
        ASSERT_NE(c.cams, nullptr);
        // cam_index is addressed by photo id - 1 and yields the position of the photo's camera
        // block. The shift caused by k1 grows with the cube of the radius, so the corner
        // observations are lost first.
        c.cams[c.cam_index[cam_entry_photo - 1]].k1 += 0.05;
    };
    const test::BlockState before = test::capture(b.ctx.get(), &b.rec);
    testing::internal::CaptureStderr();
    EXPECT_EQ(strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // 31 is just under the minimum of 32 that a photo with 40 supporting observations must keep.
    EXPECT_NE(err.find("SFM_BA_SUPPORT_REJECT stage=incremental photo=" + std::to_string(P) +
                       " registered=1 before=40 after=31\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("SFM_BA_REFRESH attempt=2 budget="), std::string::npos);
    EXPECT_NE(err.find(" cameras=1\n"), std::string::npos);
    EXPECT_EQ(count_lines(err, "SFM_BA_REFRESH"), 1) << "never two refreshes";
    // The otherwise step bends the camera again in the refreshed attempt, so that one is rejected
    // too and the run ends with a rollback.
    EXPECT_EQ(solvers.calls.size(), 2u);
    test::expect_same_state(before, test::capture(b.ctx.get(), &b.rec));
}

TEST(StripNetadjust, StructureLossBelow85PercentRollsBackFrom20Points)
{
    // The same damage is done to both blocks; 19 points are too few for the structure test to
    // apply, 20 are enough. At 20 points, 85 percent means that 17 must survive.
    for (const int points : {19, 20}) {
        geometry::test::StripBlockSpec spec = small_spec();
        spec.points = points;
        ReconBlock b(spec);
        ScriptedSolvers solvers;
        // The adjustment throws the block apart: most points cannot be
        // triangulated again.
        solvers.otherwise.effect = [](const SolverCall &c) {
            // Turning every second photo sets it against its neighbours, so rays to the same point
            // no longer meet.
            for (int i = 0; i < c.nphoto; i += 2)
                c.exts[i].kapa += 0.3;
        };
        const test::BlockState before = test::capture(b.ctx.get(), &b.rec);
        testing::internal::CaptureStderr();
        const int accepted = strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(solvers.calls.size(), 1u);
        // Few observations per photo: the support test never rejects here.
        EXPECT_EQ(accepted, points < 20 ? 1 : 0) << points;
        if (!accepted)
            test::expect_same_state(before, test::capture(b.ctx.get(), &b.rec));
    }
}

TEST(StripNetadjust, FailedRollbackReportsAnIoError)
{
    ReconBlock b(small_spec());
    ScriptedSolvers solvers;
    // A point added during the adjustment makes the journal unusable.
    solvers.otherwise = SolverStep{0, 2, 0.0, nullptr};
    // Set separately because the effect needs the block by reference. The insertion raises the
    // point count above the one stored at the save, and the restore refuses before it reads a
    // record.
    solvers.otherwise.effect = [&](const SolverCall &) {
        wpt_t w{};
        w.type = 5;
        vexa_insert_wpt(b.ctx.get(), &w);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SFM_BA_FAILURE reason=rollback_io_error\n"), std::string::npos);
    // A block that could not be rolled back must not go into another attempt.
    EXPECT_EQ(solvers.calls.size(), 1u);
}

}  // namespace
}  // namespace varelto::orientation
