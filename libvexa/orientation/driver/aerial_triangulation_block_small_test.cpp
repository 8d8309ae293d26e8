// Aerial triangulation of block-small from its bare photos, the way the
// program runs it in local mode: a generated project, the wizard's settings,
// the batch job (features, matching, orientation), then the control points
// and the adjustment job; checked against the true cameras and the check
// points, and reopened from disk.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/generated_block.h"
#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using varelto::test::Context;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The end of every stage of a job, as the engine announces it: the stage
// code of the notice and the seconds since the job started.
struct StageTimes {
    Clock::time_point start = Clock::now();
    std::vector<std::pair<int, double>> ends;
    std::atomic<size_t> count{0};  // published after each entry of ends

    static int32_t on_notice(vexa_prog_t *prog, void *handler)
    {
        auto *self = static_cast<StageTimes *>(handler);
        self->ends.emplace_back(prog->type, seconds_since(self->start));
        self->count.store(self->ends.size());
        return 0;
    }
    // "features 12.3 s, matching 45.6 s, ..." from the stage codes of a batch.
    std::string text() const
    {
        std::string out;
        double last = 0;
        for (const auto &[type, at] : ends) {
            const char *name = type == 2 ? "features" : type == 3 ? "matching" : type == 4 ? "orientation" : nullptr;
            if (!name) continue;
            char part[64];
            std::snprintf(part, sizeof part, "%s%s %.1f s", out.empty() ? "" : ", ", name, at - last);
            out += part;
            last = at;
        }
        return out;
    }
};

// Runs a job on the engine thread and waits for its end; false when it did
// not start or ended cancelled (failed).
bool run_job(vexa_t *ctx, int code, StageTimes &times, const vexa_batch_param_t *stages = nullptr)
{
    vexa_set_thread_cb(ctx, StageTimes::on_notice);
    vexa_set_thread_handler(ctx, &times);
    times.start = Clock::now();
    const bool started = vexa_start_thread(ctx, code, stages, nullptr) == 1;
    // The final notice comes after the context is given back: wait for it too.
    const size_t notices = code == VEXA_JOB_BATCH ? 4 : 1;
    while (started && (vexa_thread_finish(ctx) || times.count.load() < notices))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vexa_set_thread_cb(ctx, nullptr);
    return started && ctx->prog.cancel == 0;
}

// The control file with its image measurements moved from the corner of the
// top-left pixel to its centre, the features' pixel origin.
std::string shifted_control(const varelto::test::GeneratedBlock &block)
{
    const std::string out = block.dir + "gcp_centre.ctrl";
    std::vector<varelto::truth::Control> control;
    std::string error;
    EXPECT_TRUE(varelto::truth::read_control(block.data / "gcp.ctrl", control, error)) << error;
    std::FILE *f = std::fopen(out.c_str(), "w");
    for (const auto &c : control) {
        std::fprintf(f, "%s\t%d\t%.4f\t%.4f\t%.4f\t%zu\n", c.name.c_str(), c.type, c.X[0], c.X[1], c.X[2],
                     c.observations.size());
        for (const auto &o : c.observations) std::fprintf(f, "\t%d\t%.4f\t%.4f\n", o.photo, o.u - 0.5, o.v - 0.5);
    }
    std::fclose(f);
    return out;
}

TEST(AerialTriangulationBlockSmall, LocalBatchOrientsEveryPhotoAndMeetsTheCheckPoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::GeneratedBlock block;
    varelto::truth::Block truth;
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(block.data, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_gsd(block.data, gsd, error)) << error;

    Context ctx;
    vexa_t *c = ctx.get();
    ASSERT_EQ(block.generate(c, "generated"), 28);

    // Local mode as the program sets it after its wizard, with the lens
    // terms of this camera (k3, p1, p2) freed as a user would.
    c->edition = 1;
    c->projcfg.useegm = 1;  // EXIF altitudes are EGM96 heights
    vexa_sbacfg_t &s = c->sbacfg;
    s.cx = s.cy = s.fx = s.fy = s.k1 = s.k2 = 1;
    s.k4 = 0;
    s.k3 = s.p1 = s.p2 = 1;
    // Pinned so that the run stays short: the default detector threshold,
    // features per photo and threads.
    c->featcfg.peakThreshold = static_cast<double>(0.12f);
    c->featcfg.nfeat = 4096;
    c->featcfg.ncpu = 2;
    const std::string project = block.project("local");
    ASSERT_EQ(vexa_export(c, project.c_str()), 1);
    ASSERT_EQ(vexa_cal_pos(c), 1);
    ASSERT_EQ(vexa_export_pos(c), 1);

    StageTimes batch;
    const vexa_batch_param_t stages{1, 1, 1, 0, 0, 0};
    ASSERT_TRUE(run_job(c, VEXA_JOB_BATCH, batch, &stages)) << c->prog.msg;
    ASSERT_FALSE(batch.ends.empty());

    int oriented = 0;
    const double centre_rmse = varelto::truth::aligned_centre_rmse(c, truth, &oriented);
    EXPECT_EQ(oriented, 28);
    EXPECT_LE(centre_rmse / gsd, 0.54);

    ASSERT_EQ(vexa_load_ctrl(c, shifted_control(block).c_str()), 1);
    StageTimes adjustment;
    ASSERT_TRUE(run_job(c, VEXA_JOB_ADJUSTMENT, adjustment)) << c->prog.msg;
    double h2 = 0, v2 = 0;
    int checks = 0;
    for (int i = 0; i < c->nctrl; ++i) {
        const ctrl_t &cp = c->ctrl[i];
        const wpt_t *w = vexa_get_wpt(c, cp.wid);
        if (cp.type != 3 || !w) continue;
        h2 += (w->x - cp.x) * (w->x - cp.x) + (w->y - cp.y) * (w->y - cp.y);
        v2 += (w->z - cp.z) * (w->z - cp.z);
        ++checks;
    }
    ASSERT_EQ(checks, 2);
    const double check_h = std::sqrt(h2 / checks) / gsd, check_v = std::sqrt(v2 / checks) / gsd;
    EXPECT_LE(check_h, 1.0);
    EXPECT_LE(check_v, 1.5);
    std::printf("block-small: batch %.1f s (%s), adjustment %.1f s; %d/28 oriented, centre RMSE %.3f GSD; "
                "check points %.3f GSD horizontal, %.3f GSD vertical\n",
                batch.ends.back().second, batch.text().c_str(), adjustment.ends.back().second, oriented,
                centre_rmse / gsd, check_h, check_v);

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
}

}  // namespace
