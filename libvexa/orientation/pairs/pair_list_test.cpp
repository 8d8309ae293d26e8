// The sorted pair list: placement, score merging, removal, capacity, coded
// pairs and insertion from several threads.
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "vexa/orientation.h"

namespace varelto {
namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Only the first npair slots are read, in storage order, so comparing the result checks the
// sorting as well as the content.
Pairs listed(const vexa_t *ctx)
{
    Pairs out;
    for (int i = 0; i < ctx->npair; ++i) out.emplace_back(ctx->pair[i].left, ctx->pair[i].right);
    return out;
}

TEST(PairList, InsertKeepsOrderAndFindsExisting)
{
    varelto::test::Context ctx;
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 1, 3, 7), 0);
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 2, 4, 0), 1);
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 3, 1, 0), 2);
    // The return value is the position taken: (2, 5) sorts before (3, 1), so it gets index 2 and
    // pushes (3, 1) to 3. Both (1, 3) and (3, 1) stay in the list, so insertion keeps the two
    // directions apart.
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 2, 5, 9), 2);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{1, 3}, {2, 4}, {2, 5}, {3, 1}}));
    EXPECT_EQ(ctx->pair[2].overlap, 9);
    EXPECT_EQ(ctx->cap_pair, 4);  // one record at a time

    // The marker shows that a repeated insert returns the existing index and leaves the record
    // alone: the new overlap of 55 is dropped and nfeat survives.
    ctx->pair[1].nfeat = 40;
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 2, 4, 55), 1);
    EXPECT_EQ(ctx->npair, 4);
    EXPECT_EQ(ctx->pair[1].overlap, 0);
    EXPECT_EQ(ctx->pair[1].nfeat, 40);

    // Out-of-order arrivals land in place; a smaller right of the same left
    // goes before the larger ones.
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 0, 9, 0), 0);
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 2, 3, 0), 2);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{0, 9}, {1, 3}, {2, 3}, {2, 4}, {2, 5}, {3, 1}}));

    // A photo paired with itself is refused with -1 by both insert functions, and the count stays
    // at six.
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 4, 4, 0), -1);
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 4, 4, 3), -1);
    EXPECT_EQ(ctx->npair, 6);
}

TEST(PairList, TestScoresMergeAsRootMeanSquare)
{
    varelto::test::Context ctx;
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 1, 2, 10), 0);
    EXPECT_EQ(ctx->pair[0].ntest, 10);
    EXPECT_EQ(ctx->pair[0].overlap, 0);
    // Unlike vexa_insert_pair, this call returns -1 when the pair exists, because it merged the
    // score and added nothing.
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 1, 2, 20), -1);
    EXPECT_EQ(ctx->pair[0].ntest, 15);  // sqrt(250) truncated
    // The merge starts from the stored, truncated 15: 225 / 2 is about 112, whose root truncates
    // to 10. Keeping the fraction would have given sqrt(125), so 11.
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 1, 2, 0), -1);
    EXPECT_EQ(ctx->pair[0].ntest, 10);  // sqrt(112)
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 0, 5, 3), 0);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{0, 5}, {1, 2}}));
    // Large scores do not overflow the sum of squares.
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 7, 8, 40000), 2);
    // One square, 1.6e9, fits a signed 32-bit integer, but the sum of two, 3.2e9, does not.
    EXPECT_EQ(vexa_insert_pair_test(ctx.get(), 7, 8, 40000), -1);
    EXPECT_EQ(ctx->pair[2].ntest, 40000);
}

TEST(PairList, RemoveReserveAndClear)
{
    varelto::test::Context ctx;
    for (auto [l, r] : Pairs{{1, 3}, {2, 4}, {2, 5}, {3, 6}}) vexa_insert_pair(ctx.get(), l, r, 0);
    // Removal accepts the photos in either order: (5, 2) takes out the stored (2, 5).
    vexa_remove_pair(ctx.get(), 5, 2);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{1, 3}, {2, 4}, {3, 6}}));
    // Removing a pair that is not listed changes nothing.
    vexa_remove_pair(ctx.get(), 7, 8);
    vexa_remove_pair(ctx.get(), 2, 4);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{1, 3}, {3, 6}}));

    // Only slots from the old capacity upwards are checked for zeros; slots vacated by the
    // removals above lie below it.
    const int old_cap = ctx->cap_pair;
    vexa_reserve_pair(ctx.get(), 10);
    EXPECT_EQ(ctx->cap_pair, 10);
    for (int i = old_cap; i < 10; ++i) {
        EXPECT_EQ(ctx->pair[i].left, 0);
        EXPECT_EQ(ctx->pair[i].nfeat, 0);
    }
    vexa_reserve_pair(ctx.get(), 5);  // never shrinks
    EXPECT_EQ(ctx->cap_pair, 10);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{1, 3}, {3, 6}}));
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 4, 5, 0), 2);
    EXPECT_EQ(ctx->cap_pair, 10);

    // Clearing drops the array as well as the count, and the next insert has to start again from a
    // null pointer.
    vexa_clear_pair(ctx.get());
    EXPECT_EQ(ctx->npair, 0);
    EXPECT_EQ(ctx->cap_pair, 0);
    EXPECT_EQ(ctx->pair, nullptr);
    EXPECT_EQ(vexa_insert_pair(ctx.get(), 1, 2, 0), 0);
}

TEST(PairList, CodedPointsMakePairsCountingSharedCodes)
{
    varelto::test::Context ctx;
    vexa_insert_pair(ctx.get(), 8, 9, 0);  // replaced by the rebuild
    const int a = ctx.add_point({3, 1, 2}, 1);
    const int b = ctx.add_point({2, 1}, 1);
    const int c = ctx.add_point({4, 1}, 5);  // not coded
    ctx.add_point({5}, 1);                   // one photo: no pair
    vexa_get_wpt(ctx.get(), a)->code = 11;
    vexa_get_wpt(ctx.get(), b)->code = 12;
    vexa_get_wpt(ctx.get(), c)->code = -1;
    // A second observation in one photo makes no pair with itself.
    xpt_t twin{};
    twin.iphoto = 3;
    wpt_t *pb = vexa_get_wpt(ctx.get(), b);
    // The array is grown by hand for two more observations, and xcap is then set to match the new
    // size.
    pb->xpt = static_cast<xpt_t *>(safe_realloc(pb->xpt, sizeof(xpt_t) * (pb->nxpt + 2)));
    pb->xpt[pb->nxpt++] = twin;
    pb->xpt[pb->nxpt++] = twin;
    pb->xcap = pb->nxpt;

    // Point b now has photos 2, 1, 3, 3. Pair (1, 3) gets one count from a and two from b, which
    // makes 3. Point c would have added (1, 4), but its code is -1.
    EXPECT_EQ(vexa_gen_pair_code(ctx.get()), 3);
    EXPECT_EQ(listed(ctx.get()), (Pairs{{1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(ctx->pair[0].ncoin, 2);  // points a and b
    EXPECT_EQ(ctx->pair[1].ncoin, 3);  // a, and b's two observations in photo 3
    EXPECT_EQ(ctx->pair[2].ncoin, 3);
    EXPECT_EQ(ctx->pair[0].ntest, 0);
}

TEST(PairList, ConcurrentInsertionStaysSortedAndComplete)
{
    varelto::test::Context ctx;
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ctx, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own range of right photos, so all 800 pairs differ, while
                // the lefts 0 to 36 are shared and make the threads insert among each other's
                // records.
                const int left = i % 37, right = 100 + t * kPerThread + i;
                vexa_insert_pair(ctx.get(), left, right, 0);
                // The pair already exists with a test score of 0, so this call takes the merge
                // path.
                vexa_insert_pair_test(ctx.get(), left, right, 4);
            }
        });
    for (auto &th : threads) th.join();
    ASSERT_EQ(ctx->npair, kThreads * kPerThread);
    for (int i = 1; i < ctx->npair; ++i) {
        const pair_t &p = ctx->pair[i - 1], &q = ctx->pair[i];
        // The strict comparison rules out duplicates as well as disorder.
        EXPECT_TRUE(p.left < q.left || (p.left == q.left && p.right < q.right)) << i;
    }
    for (int i = 0; i < ctx->npair; ++i) EXPECT_EQ(ctx->pair[i].ntest, 2);  // sqrt((16 + 0) / 2)
}

}  // namespace
}  // namespace varelto
