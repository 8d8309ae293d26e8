// Block-small oriented from its bare photos the way the block-small chain's
// first step orients it: a generated project with the wizard's settings in
// local mode, the batch job (features, matching, orientation), then the
// control points and the adjustment job. Shared by that step and the step
// that orients the block a second time to show that runs repeat.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/generated_block.h"
#include "orientation/testing/local_mode.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation::test {

struct BlockSmallOrientation {
    using Clock = std::chrono::steady_clock;

    varelto::test::GeneratedBlock block;
    varelto::test::Context ctx;
    std::string project;         // the local-mode project file
    std::string stage_times;     // "features at 12.3 s, matching at …"
    double batch_seconds = 0, adjustment_seconds = 0;

    // In `folder` (emptied first), or in a scratch folder when none is given.
    explicit BlockSmallOrientation(const std::filesystem::path &folder = {}) : block("block-small", folder) {}

    // The generated project, local mode and the batch job. Fatal failures end
    // the calling test (ASSERT_NO_FATAL_FAILURE).
    void run_batch()
    {
        vexa_t *c = ctx.get();
        ASSERT_EQ(block.generate(c, "generated"), static_cast<int>(block.names.size()));
        // Pinned so that the run stays short: the default detector threshold,
        // features per photo and threads.
        c->featcfg.peakThreshold = static_cast<double>(0.12f);
        c->featcfg.nfeat = 4096;
        c->featcfg.ncpu = 2;
        // Local mode as the program sets it after its wizard, with the lens
        // terms of this camera (k3, p1, p2) freed as a user would.
        project = block.project("local");
        ASSERT_EQ(enter_local_mode(c, project, block.projection().c_str(), true), "");

        const Clock::time_point start = Clock::now();
        const vexa_batch_param_t stages{1, 1, 1, 0, 0, 0};
        ASSERT_TRUE(run_job(c, VEXA_JOB_BATCH, &stages, [&](int type) {
            const char *name = type == 2 ? "features" : type == 3 ? "matching" : type == 4 ? "orientation" : nullptr;
            if (!name) return;
            char part[64];
            std::snprintf(part, sizeof part, "%s%s at %.1f s", stage_times.empty() ? "" : ", ", name,
                          seconds_since(start));
            stage_times += part;
        })) << c->prog.msg;
        batch_seconds = seconds_since(start);
    }

    // The control points of the data set (moved from the corner of the
    // top-left pixel to its centre, the features' pixel origin) and the
    // adjustment job.
    void run_adjustment()
    {
        std::vector<varelto::truth::Control> control;
        std::string error;
        ASSERT_TRUE(varelto::truth::read_control(block.data / "gcp.ctrl", control, error)) << error;
        const std::string shifted = block.dir + "gcp_centre.ctrl";
        ASSERT_TRUE(varelto::truth::write_control(shifted, control, -0.5, error)) << error;
        ASSERT_EQ(vexa_load_ctrl(ctx.get(), shifted.c_str()), 1);
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(run_job(ctx.get(), VEXA_JOB_ADJUSTMENT)) << ctx->prog.msg;
        adjustment_seconds = seconds_since(start);
    }

    static double seconds_since(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

}  // namespace varelto::orientation::test
