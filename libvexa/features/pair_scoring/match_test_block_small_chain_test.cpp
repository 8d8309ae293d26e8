// The match test on every pair of block-small's photos, from the features
// that the chain's features step extracted: pairs whose true footprints
// overlap widely score far above those that do not overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "features/testing/feature_project.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using test::Context;

int ntest_of(const vexa_t *ctx, int left, int right)
{
    for (int i = 0; i < ctx->npair; ++i)
        if (ctx->pair[i].left == left && ctx->pair[i].right == right) return ctx->pair[i].ntest;
    // Marks an absent pair, distinct from 0 for untested and -1 for tested without matches.
    return -99;
}

TEST(MatchTest, BlockSmallOverlapScoresHigh)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(test::chain::kFeatures);
    test::BlockSmallWithFeatures copy;
    ASSERT_TRUE(copy.ok) << copy.error;
    const truth::Block &block = copy.block;
    Context &ctx = copy.ctx;
    const int n = static_cast<int>(block.images.size());
    // Pairs are inserted with the earlier photo on the left, the order in which ntest_of looks
    // them up.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) vexa_insert_pair(ctx.get(), ctx->pht[i].id, ctx->pht[j].id, 0);
    vexa_test_match(ctx.get());

    double wide = 0, none = 0;
    int nwide = 0, nnone = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int score = ntest_of(ctx.get(), ctx->pht[i].id, ctx->pht[j].id);
            // 0 would mean that the match test skipped the pair.
            ASSERT_NE(score, 0);
            const double o = truth::footprint_overlap(block, i, j);
            // Pairs with an overlap above 0 and up to 0.3 count in neither group, which keeps the
            // two groups clearly apart. A score of -1 enters the mean as 0 matches.
            if (o > 0.3) wide += std::max(score, 0), ++nwide;
            if (o <= 0) none += std::max(score, 0), ++nnone;
        }
    ASSERT_GT(nwide, 0);
    ASSERT_GT(nnone, 0);
    wide /= nwide;
    none /= nnone;
    std::printf("match test: mean ntest %.1f over %d overlapping pairs, %.1f over %d others\n", wide, nwide, none,
                nnone);
    // Written as a product, not a quotient, so it also works when the pairs without overlap have a
    // mean of 0.
    EXPECT_GE(wide, 5 * none);
}

}  // namespace
}  // namespace varelto
