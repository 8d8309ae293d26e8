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
// before the crop and the levels change it, and every level of every tile
// checked after each later stage (the border crop, the levels, the skirts).
MeshFaults g_mesher_faults;
int32_t checked_gen_tin(vexa_t *ctx, int32_t tile)
{
    const int32_t made = varelto::engine_job_stages().gen_tin(ctx, tile);
    if (made > 0) check_level_zero(ctx->tile[tile], g_mesher_faults);
    return made;
}
enum Stage { kCrop, kLevels, kSkirts, kStages };
const char *const kStageNames[kStages] = {"border crop", "levels", "skirts"};
std::vector<MeshFaults> g_stage_faults[kStages];  // per stage, per level
template <Stage stage>
int32_t checked_stage(vexa_t *ctx, int32_t tile)
{
    const varelto::JobStages engine = varelto::engine_job_stages();
    const int32_t made = (stage == kCrop     ? engine.tin_crop_cgal
                          : stage == kLevels ? engine.tin_simplify_meshopt
                                             : engine.tin_add_lod_skirts)(ctx, tile);
    if (ctx->tile[tile].ntri > 0) varelto::mesh::test::check_levels(ctx->tile[tile], g_stage_faults[stage]);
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
    stages.tin_crop_cgal = checked_stage<kCrop>;
    stages.tin_simplify_meshopt = checked_stage<kLevels>;
    stages.tin_add_lod_skirts = checked_stage<kSkirts>;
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
    for (int stage = 0; stage < kStages; ++stage)
        for (size_t level = 0; level < g_stage_faults[stage].size(); ++level) {
            const MeshFaults &f = g_stage_faults[stage][level];
            std::printf("after the %s, level %zu: %d tile(s) not a polygon mesh, %zu intersecting triangle pairs\n",
                        kStageNames[stage], level, f.not_a_mesh, f.intersecting_pairs);
            EXPECT_EQ(f.not_a_mesh, 0) << kStageNames[stage] << ", level " << level;
            EXPECT_EQ(f.intersecting_pairs, 0u) << kStageNames[stage] << ", level " << level;
        }
    for (const truth::Bound &bound : tin_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;
    EXPECT_EQ(g_mesher_faults.not_a_mesh, 0);
    EXPECT_EQ(g_mesher_faults.intersecting_pairs, 0u);
    EXPECT_LE(g_mesher_faults.stray_loops, 3);
    if (!HasFailure()) chain::mark_done(chain::kTin);
}

// The TIN as the step stored it: every level of every tile a polygon mesh
// without self-intersections.
TEST(TinJobBlockSmall, EveryStoredLevelIsAPolygonMeshWithoutSelfIntersections)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    varelto::test::ScratchDir scratch;
    ASSERT_TRUE(chain::copy_step(chain::kTin, scratch.path() / "p"));
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    ASSERT_GT(vexa_import(c, (scratch.path() / "p" / "local.qva").string().c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(c), 1);
    std::vector<MeshFaults> per_level;
    std::vector<size_t> triangles;  // per level
    int meshed = 0;
    vexa_begin_import_tin(c);
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_tin_count(c, t) < 1) continue;
        ASSERT_EQ(vexa_import_tin(c, t), 1) << t;
        ++meshed;
        varelto::mesh::test::check_levels(c->tile[t], per_level);
        for (int k = 0; k < c->tile[t].ntri; ++k) {
            const size_t level = size_t(std::max(c->tile[t].tri[k].level, 0));
            if (triangles.size() <= level) triangles.resize(level + 1);
            ++triangles[level];
        }
        vexa_free_tin(c, t);
    }
    vexa_end_import_tin(c);
    ASSERT_GT(meshed, 0);
    EXPECT_GT(per_level.size(), 1u) << "the job stores levels of detail";
    for (size_t level = 0; level < per_level.size(); ++level) {
        std::printf("stored level %zu of %d tiles: %zu triangles, %d tile(s) not a polygon mesh, %zu intersecting "
                    "triangle pairs\n",
                    level, meshed, level < triangles.size() ? triangles[level] : 0, per_level[level].not_a_mesh,
                    per_level[level].intersecting_pairs);
        EXPECT_EQ(per_level[level].not_a_mesh, 0) << "level " << level;
        EXPECT_EQ(per_level[level].intersecting_pairs, 0u) << "level " << level;
    }
}

}  // namespace
