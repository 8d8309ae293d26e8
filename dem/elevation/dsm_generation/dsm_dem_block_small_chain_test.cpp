// The products after the chain's dense step (block-small, level 2): the DSM
// gridded from the dense points at the default cell and the DEM filtered
// from it, both against the true surface and terrain; then a filter run
// cancelled part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "testing/elevation_judge.h"
#include "testing/progress_hook.h"
#include "testing/truth_terrain.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;

// The chain's dense project, copied, loaded with its tiles.
struct DenseProject {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    bool load()
    {
        if (!chain::copy_step(chain::kDense, scratch.path() / "p")) return false;
        const std::string project = (scratch.path() / "p" / "local.qva").string();
        return vexa_import(ctx, project.c_str(), 0) > 0 && vexa_import_tile(ctx) == 1 && ctx->ntile > 0 &&
               (ctx->nwpt > 0 || vexa_import_wpt(ctx) > 0);
    }
    prd_job_t job(dsm_t *dsm, dsm_t *dem) const
    {
        prd_job_t j{};
        j.ctx = ctx;
        j.dsm_source = 1;  // dense points, inverse distance, default cell and radius
        j.grid_method = 1;
        j.proj3 = 1;
        j.proj5 = 1;
        j.dsm = dsm;
        j.dem = dem;
        return j;
    }
};

TEST(ProductsBlockSmall, DsmAndDemFromTheDensePoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    const auto data = varelto::test::shared_data_dir() / "block-small";
    std::string error;
    double gsd = 0;
    ASSERT_TRUE(truth::read_gsd(data, gsd, error)) << error;
    test::TruthTerrain truth;
    ASSERT_TRUE(truth.load(data));
    DenseProject p;
    ASSERT_TRUE(p.load());
    vexa_t *ctx = p.ctx;

    dsm_t dsm{}, dem{};
    prd_job_t job = p.job(&dsm, &dem);
    testing::internal::CaptureStdout();
    const int tiles = vexa_gen_dsm(ctx, &job);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(tiles, 0);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 0);

    // DEM filtered from it.
    ASSERT_EQ(vexa_set_filter_param(0.5, 0.7, 3, 129), 1);
    testing::internal::CaptureStdout();
    const int filtered = vexa_filter_dem(ctx, &job);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(filtered, 1);
    EXPECT_EQ(vexa_prog_cancelled(ctx), 0);

    // Both against the true surface and terrain (testing/elevation_judge.h).
    const test::ElevationFigures figures = test::judge_elevation(data, ctx);
    std::printf("%s", test::describe(figures).c_str());
    for (const truth::Bound &bound : test::dsm_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;
    for (const truth::Bound &bound : test::dem_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;

    // The tie points' TIN of the same project, sampled at the cell corners:
    // figures only.
    {
        dsm_t tin{};
        prd_job_t tin_job = p.job(&tin, nullptr);
        tin_job.dsm_source = 0;
        ASSERT_GT(vexa_gen_dsm(ctx, &tin_job), 0);
        int64_t in_extent = 0, valued = 0;
        std::vector<double> tin_ground_err;
        const bool read = test::each_stored_cell(ctx, false, [&](double E, double N, float h, int, size_t) {
            E -= tin.cell / 2, N -= tin.cell / 2;  // the corner
            const int64_t px = truth.pixel(E, N);
            double surface;
            if (px < 0 || !truth::raster_height(truth.dsm, E, N, surface)) return;
            ++in_extent;
            if (h <= DEM_NO_DATA) return;
            ++valued;
            if (truth.open_ground[static_cast<size_t>(px)]) tin_ground_err.push_back(h - surface);
        });
        ASSERT_TRUE(read);
        std::printf("tie-point TIN DSM: %.4f of %lld cells valued, open-ground RMSE %.3f GSD (%zu)\n",
                    double(valued) / double(std::max<int64_t>(in_extent, 1)), static_cast<long long>(in_extent),
                    test::rmse(tin_ground_err) / gsd, tin_ground_err.size());
        vexa_free_dsm(&tin);
    }

    // A cancel part-way: the filter stops before its tile loop, still gives
    // 1 (the caller tells a cancel by the flag) and leaves the flag set.
    {
        test::ProgressHook hook;
        hook.on_step = [](vexa_t *c) {
            if (test::ProgressHook::in_phase(c, "Filtering DEM")) c->prog.cancel = 1;
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(vexa_filter_dem(ctx, &job), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(vexa_prog_cancelled(ctx), 1);
        EXPECT_EQ(hook.shown.find("Updating dem"), std::string::npos) << "the tile loop ran after the cancel";
    }
    vexa_free_dsm(&dsm);
    vexa_free_dsm(&dem);
}

}  // namespace
}  // namespace varelto::dem
