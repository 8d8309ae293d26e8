// The TIN job (job 7) on block-small as the program runs it after the dense
// job: the chain's dense project, copied, meshed tile by tile. Its level-0
// surface is judged against the true surface on the DSM's grid (the highest
// triangle over each cell centre), beside the dense points it came from, and
// each tile's level 0 is checked as a mesh: a polygon mesh without
// self-intersections whose border loops are the tile's edges, the outer rims
// of pieces or openings too long to be holes. The project stays in the
// chain's folder for the texture job.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "densestore/tin_levels/tin_surface_mesh.h"
#include "mesh_checks/mesh_checks.h"
#include "orientation/testing/local_mode.h"
#include "runtime/jobs/job_stages.h"
#include "mesh/testing/tin_judge.h"
#include "mesh/testing/tin_level_checks.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/runtime.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace {

namespace chain = varelto::test::chain;
namespace truth = varelto::truth;
using varelto::mesh::test::check_level_zero;
using varelto::mesh::test::describe;
using varelto::mesh::test::judge_tin;
using varelto::mesh::test::MeshFaults;
using varelto::mesh::test::TinFigures;
using varelto::mesh::test::tin_bounds;

// The job's stages with the mesher's own output of every tile checked
// before the crop and the levels change it.
MeshFaults g_mesher_faults;
int32_t checked_gen_tin(vexa_t *ctx, int32_t tile)
{
    const int32_t made = varelto::engine_job_stages().gen_tin(ctx, tile);
    if (made > 0) check_level_zero(ctx->tile[tile], g_mesher_faults);
    return made;
}

TEST(TinJobBlockSmall, LevelZeroMeetsTheTrueSurface)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    truth::Surface surface;
    std::string error;
    ASSERT_TRUE(truth::load_surface(varelto::test::shared_data_dir() / "block-small", surface, error)) << error;

    ASSERT_TRUE(chain::copy_step(chain::kDense, chain::folder(chain::kTin)));
    varelto::test::InstalledGeoids geoids;
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (chain::folder(chain::kTin) / "local.qva").string();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(c), 1);
    ASSERT_EQ(vexa_import_tile(c), 1);
    ASSERT_GT(c->ntile, 0);

    varelto::JobStages stages = varelto::engine_job_stages();
    stages.gen_tin = checked_gen_tin;
    varelto::set_job_stages(&stages);
    const auto start = std::chrono::steady_clock::now();
    const bool ran = varelto::orientation::test::run_job(c, VEXA_JOB_TIN);
    varelto::set_job_stages(nullptr);
    ASSERT_TRUE(ran) << c->prog.msg;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const TinFigures figures = judge_tin(surface, c);
    std::printf("block-small TIN job: %.1f s; %s", seconds, describe(figures).c_str());
    std::printf("mesher output: %d tile(s) not a polygon mesh, %zu intersecting triangle pairs, %d unfilled small "
                "holes\n",
                g_mesher_faults.not_a_mesh, g_mesher_faults.intersecting_pairs, g_mesher_faults.stray_loops);
    for (const truth::Bound &bound : tin_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;
    EXPECT_EQ(g_mesher_faults.not_a_mesh, 0);
    EXPECT_EQ(g_mesher_faults.intersecting_pairs, 0u);
    EXPECT_LE(g_mesher_faults.stray_loops, 3);
    if (!HasFailure()) chain::mark_done(chain::kTin);
}

}  // namespace
