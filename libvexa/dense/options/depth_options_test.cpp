// Configuration of the depth settings from the project's dense level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/testing/store_fixture.h"
#include "dense/options/depth_options.h"

namespace varelto::mvs {
namespace {

// Several fields start away from their defaults, so a value that matches afterwards was written by
// configure_depth_options and not just left as constructed.
TEST(DepthOptions, LevelGivesTheStepAndTheLogLine)
{
    struct Case {
        int level, pmvs_level, step;
    };
    // The step is 2 to the power of the clamped level: 2 gives 4 and 5 gives 32. Levels -1 and 7
    // lie outside the range and land on 0 and 5.
    for (const Case &c : {Case{-1, 0, 1}, Case{0, 0, 1}, Case{2, 2, 4}, Case{5, 5, 32}, Case{7, 5, 32}}) {
        SCOPED_TRACE(c.level);
        varelto::test::Context ctx;
        ctx->featcfg.level = c.level;
        ctx->featcfg.gpu = 0;  // the project's GPU switch does not reach the options
        DepthOptions o;
        // No case expects 3, so a step left untouched fails at every level.
        o.sample_step = 3;
        o.max_neighbors = 2;
        o.use_cuda = false;
        o.cuda_devices = "1";
        // A kept setting: 7 differs from the default 1337, so a reset to the default would show.
        o.random_seed = 7;
        ::testing::internal::CaptureStderr();
        configure_depth_options(ctx.get(), &o);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "Tessio-like dense: pmvs_level=" + std::to_string(c.pmvs_level) + " step=" +
                           std::to_string(c.step) +
                           " iter=3 pyramid=3 neighbors=12 fusion_neighbors=32 geo=2 ncc=0.90 cuda=1 "
                           "image_cache=512MB\n");
        EXPECT_EQ(o.sample_step, c.step);
        EXPECT_EQ(o.max_neighbors, 12);
        EXPECT_TRUE(o.use_cuda);
        EXPECT_TRUE(o.cuda_devices.empty());
        EXPECT_EQ(o.random_seed, 7);
    }
}

TEST(DepthOptions, PinnedAndKeptSettings)
{
    DepthOptions o;
    // Read before configuring, because the default 0.03 and the pinned 0.02 differ.
    EXPECT_FLOAT_EQ(o.geometric_depth_tolerance, 0.03f);
    EXPECT_FALSE(o.cuda_disabled);
    o.cuda_disabled = true;
    o.geometric_cache_mb = 9;
    o.geometric_weight = 0.5f;
    // This cap and the speckle size below are pinned, so they must return to 0 and 100, unlike the
    // three settings above them.
    o.max_reference_views = 4;
    o.speckle_min_region = 1;
    varelto::test::Context ctx;
    ::testing::internal::CaptureStderr();
    configure_depth_options(ctx.get(), &o);
    configure_depth_options(nullptr, &o);  // nothing happens, no line
    configure_depth_options(ctx.get(), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Three calls but one newline: the two with a null argument print nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_FLOAT_EQ(o.geometric_depth_tolerance, 0.02f);
    EXPECT_TRUE(o.cuda_disabled);
    EXPECT_TRUE(o.use_cuda);
    EXPECT_EQ(o.geometric_cache_mb, 9);
    EXPECT_FLOAT_EQ(o.geometric_weight, 0.5f);
    EXPECT_EQ(o.max_reference_views, 0);
    EXPECT_EQ(o.speckle_min_region, 100);
}

}  // namespace
}  // namespace varelto::mvs
