// The dense job (job 6) on block-small as the program runs it after the
// aerial triangulation: the oriented project of the chain's first step,
// copied, the default level 2, the threads the chain gives every step. The
// project stays in the chain's folder for the steps after it (meshes,
// elevation models, orthophotos); dense_dsm_block_small_chain_test.cpp
// measures its points against the true surface.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "dense/gpu/device_pool.h"
#include "orientation/testing/local_mode.h"
#include "vexa/densestore.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace {

namespace chain = varelto::test::chain;
namespace local = varelto::orientation::test;

TEST(DenseJobBlockSmall, FusesDensePointsIntoTheTilesOfTheOrientedProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    ASSERT_TRUE(chain::copy_step(chain::kOriented, chain::folder(chain::kDense)));
    varelto::test::InstalledGeoids geoids;

    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (chain::folder(chain::kDense) / "local.qva").string();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(c), 1);
    EXPECT_EQ(c->featcfg.level, 2);

    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const bool ran = local::run_job(c, VEXA_JOB_DENSE);
    const std::string log = testing::internal::GetCapturedStderr();
    std::fputs(log.c_str(), stderr);
    ASSERT_TRUE(ran) << c->prog.msg;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The job asks for the GPU and says so; without a device it says that
    // once and the processor does the work.
    const size_t options = log.find("Tessio-like dense: pmvs_level=2 ");
    ASSERT_NE(options, std::string::npos);
    EXPECT_NE(log.substr(options, log.find('\n', options) - options).find(" cuda=1 "), std::string::npos);
    size_t no_device = 0;
    for (size_t at = log.find("CUDA depth: no CUDA devices found\n"); at != std::string::npos;
         at = log.find("CUDA depth: no CUDA devices found\n", at + 1))
        ++no_device;
    EXPECT_EQ(no_device, varelto::mvs::cuda::cuda_depth_available() ? 0u : 1u);

    ASSERT_GT(c->ntile, 0);
    ASSERT_EQ(vexa_begin_import_dpt(c), 1);
    long long points = 0;
    int filled = 0;
    for (int t = 0; t < c->ntile; ++t) {
        const int n = vexa_dpt_count(c, t);
        points += n;
        filled += n > 0;
    }
    vexa_end_import_dpt(c);
    EXPECT_GT(points, 20000);
    std::printf("block-small dense job at level 2: %.1f s, %lld points in %d/%d tiles\n", seconds, points, filled,
                c->ntile);
    if (!HasFailure()) chain::mark_done(chain::kDense);
}

}  // namespace
