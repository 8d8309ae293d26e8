// The overlapping-image search on block-small, from the features that the
// chain's features step extracted.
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

// block-small with up to 1024 features per photo: the test score
// ranks the pairs whose true footprints overlap by more than 30 % above
// those overlapping by less than 5 %.
TEST(BowPairSearch, BlockSmallRanksOverlappingPairs)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(test::chain::kFeatures);
    test::BlockSmallWithFeatures copy;
    ASSERT_TRUE(copy.ok) << copy.error;
    const truth::Block &block = copy.block;
    Context &ctx = copy.ctx;
    ASSERT_EQ(ctx->featcfg.npair, 64);
    ASSERT_EQ(vexa_gen_pair(ctx.get()), 1);

    const int n = static_cast<int>(block.images.size());
    std::map<std::pair<int, int>, int> ntest;
    for (int k = 0; k < ctx->npair; ++k) ntest[{ctx->pair[k].left, ctx->pair[k].right}] = ctx->pair[k].ntest;
    std::vector<int> wide, slight;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double o = truth::footprint_overlap(block, i, j);
            const auto it = ntest.find({ctx->pht[i].id, ctx->pht[j].id});
            const int score = it == ntest.end() ? 0 : it->second;
            if (o > 0.3) wide.push_back(score);
            if (o < 0.05) slight.push_back(score);
        }
    // Of block-small's 378 pairs 187 overlap widely and 64 slightly.
    ASSERT_FALSE(wide.empty());
    ASSERT_FALSE(slight.empty());
    double wins = 0;
    for (int a : wide)
        for (int b : slight) wins += a > b ? 1.0 : a == b ? 0.5 : 0.0;
    const double auc = wins / (static_cast<double>(wide.size()) * slight.size());
    EXPECT_GE(auc, 0.95);
    std::printf("block-small: %d candidate pairs, ROC area %.4f over %zu wide and %zu slight overlaps\n", ctx->npair,
                auc, wide.size(), slight.size());
}

}  // namespace
}  // namespace varelto
