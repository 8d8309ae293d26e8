// A shared data set oriented from its photos as the block-small chain's
// first step orients block-small, for the benchmarks that continue from an
// oriented project of their own: a generated project, local mode with k3,
// p1 and p2 freed, the batch (features pinned at threshold 0.12 and 4096
// per photo, matching, orientation), the control file moved to the
// features' pixel origin, the adjustment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/testing/local_mode.h"
#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation::test {

// Orients data set `set` in `dir` (emptied first; the project is
// "local.qva") on `threads` threads; empty on success, else what failed.
inline std::string orient_as_the_chain(const std::filesystem::path &dir, const char *set, int threads)
{
    varelto::test::GeneratedBlock block(set, dir);
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    if (block.generate(c, "generated") != static_cast<int>(block.names.size())) return "project not generated";
    c->featcfg.peakThreshold = static_cast<double>(0.12f);
    c->featcfg.nfeat = 4096;
    c->featcfg.ncpu = threads;
    const std::string project = block.project("local");
    const std::string local = enter_local_mode(c, project, block.projection().c_str(), true);
    if (!local.empty()) return local;
    const vexa_batch_param_t stages{1, 1, 1, 0, 0, 0};
    if (!run_job(c, VEXA_JOB_BATCH, &stages)) return std::string("batch: ") + c->prog.msg;
    std::vector<truth::Control> control;
    std::string error;
    if (!truth::read_control(block.data / "gcp.ctrl", control, error)) return error;
    const std::string shifted = block.dir + "gcp_centre.ctrl";
    if (!truth::write_control(shifted, control, -0.5, error)) return error;
    if (vexa_load_ctrl(c, shifted.c_str()) != 1) return "control points not loaded";
    if (!run_job(c, VEXA_JOB_ADJUSTMENT)) return std::string("adjustment: ") + c->prog.msg;
    return {};
}

}  // namespace varelto::orientation::test
