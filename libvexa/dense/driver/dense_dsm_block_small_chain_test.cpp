// The dense points of the chain's dense step (block-small, level 2) against
// the true surface, judged by truth/dense_points_judge.h (the road benchmark
// judges the program's dense points with it too).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "truth/dense_points_judge.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace {

namespace chain = varelto::test::chain;
namespace truth = varelto::truth;

TEST(DenseJobBlockSmall, PointsMeetTheTrueSurface)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    truth::Surface surface;
    std::string error;
    ASSERT_TRUE(truth::load_surface(varelto::test::shared_data_dir() / "block-small", surface, error)) << error;

    // A copy, so that nothing of the step's project changes.
    varelto::test::ScratchDir scratch;
    ASSERT_TRUE(chain::copy_step(chain::kDense, scratch.path() / "p"));
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (scratch.path() / "p" / "local.qva").string();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_tile(c), 1);
    ASSERT_GT(c->ntile, 0);

    const truth::DensePointsFigures figures = truth::judge_dense_points(surface, c);
    std::printf("block-small dense level 2: %s", truth::describe(figures).c_str());
    for (const truth::Bound &bound : truth::dense_points_bounds(figures)) EXPECT_TRUE(bound.holds) << bound.what;
}

}  // namespace
