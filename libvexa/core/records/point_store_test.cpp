/*
 * Checks the tie-point store, its index and observations, the photos' visibility lists, control
 * points and scale bars. Each test builds its own context, either through the fixture's helpers or
 * the public functions, then compares returned values with the context's fields. Ids are expected
 * to count up from 1 in a new context, so many tests use literal ids and positions. The last test
 * inserts from several threads and inspects the array after they have joined.
 */
#include "vexa/records.h"

#include "core/testing/store_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using varelto::test::Context;

// Photo ids in stored order, so that a comparison checks the order of the observations as well as
// their presence.
std::vector<int> photos_of(const wpt_t *w)
{
    std::vector<int> out;
    for (int j = 0; j < w->nxpt; ++j) out.push_back(w->xpt[j].iphoto);
    return out;
}

TEST(PointStore, InsertionGivesIdsAndGrowsTwicePlusOne)
{
    Context ctx;
    // Growth to twice plus one: 0 to 1, 1 to 3, then 3 to 7 when the fourth point no longer fits.
    const int caps[] = {1, 3, 3, 7};
    for (int i = 0; i < 4; ++i) {
        wpt_t w{};
        // The address is made up and must never be read. Insertion has to overwrite the pointer
        // without following or freeing it.
        w.xpt = reinterpret_cast<xpt_t *>(0x1234); /* the caller's observations are not taken over */
        w.nxpt = 5;
        EXPECT_EQ(vexa_insert_wpt(ctx.get(), &w), i + 1);
        EXPECT_EQ(w.xpt, nullptr);
        EXPECT_EQ(w.nxpt, 0);
        EXPECT_EQ(ctx->cap_wpt, caps[i]);
    }
    // Removing the point with the highest id shows that ids follow last_wpt and not the highest id
    // present: the next one is 5, not 4.
    EXPECT_EQ(vexa_remove_wpt(ctx.get(), 4), 1);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), 4), nullptr);
    wpt_t w{};
    EXPECT_EQ(vexa_insert_wpt(ctx.get(), &w), 5);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), 5)->id, 5);
}

TEST(PointStore, ValidIndexStaysValidAcrossInsertions)
{
    Context ctx;
    ctx.add_point({});
    // This first lookup builds the index; the insertions that follow must then keep it valid.
    ASSERT_NE(vexa_get_wpt(ctx.get(), 1), nullptr);
    ASSERT_EQ(ctx->windex_valid, 1);
    // Ids run up to 101, so the index has to grow several times on the way: 1, 3, 7, 15, 31, 63,
    // 127.
    for (int i = 0; i < 100; ++i) {
        const int id = ctx.add_point({});
        ASSERT_EQ(ctx->windex_valid, 1);
        ASSERT_EQ(vexa_get_wpt(ctx.get(), id)->id, id);
    }
    EXPECT_GE(ctx->cap_windex, ctx->last_wpt);
}

TEST(PointStore, MergeKeepsObservationsSortedByPhoto)
{
    Context ctx;
    // Point a is sorted by photo and b is not, so the merge has to place 5 in the middle and 1 at
    // the front.
    const int a = ctx.add_point({2, 9});
    const int b = ctx.add_point({5, 1});
    ASSERT_EQ(vexa_merge_wpt(ctx.get(), a, b), 1);
    const wpt_t *pa = vexa_get_wpt(ctx.get(), a);
    EXPECT_EQ(photos_of(pa), (std::vector<int>{1, 2, 5, 9}));
    for (int j = 0; j < pa->nxpt; ++j) EXPECT_EQ(pa->xpt[j].iw, a);
    const wpt_t *pb = vexa_get_wpt(ctx.get(), b);
    ASSERT_NE(pb, nullptr) << "b stays in the array";
    EXPECT_EQ(pb->nxpt, 0);
    EXPECT_EQ(pb->xpt, nullptr);

    // Both points see photo 7, so the merge is refused. The unsorted 7, 3 must come back as it
    // was, since a refusal reorders nothing.
    const int c = ctx.add_point({7, 3});
    const int d = ctx.add_point({7});
    EXPECT_EQ(vexa_merge_wpt(ctx.get(), c, d), 0);
    EXPECT_EQ(photos_of(vexa_get_wpt(ctx.get(), c)), (std::vector<int>{7, 3}));
    EXPECT_EQ(photos_of(vexa_get_wpt(ctx.get(), d)), (std::vector<int>{7}));
    EXPECT_EQ(vexa_merge_wpt(ctx.get(), c, 99), 0);
    EXPECT_EQ(vexa_merge_wpt(ctx.get(), c, c), 0);
}

TEST(PointStore, GhostPointsAreDroppedUnlessControlOrScale)
{
    Context ctx;
    // The second argument is the point's type. Of the four points only id 2 has neither an
    // observation nor a type that is kept.
    const int control = ctx.add_point({}, 3);
    ctx.add_point({}, 5);
    const int seen = ctx.add_point({4}, 5);
    const int scale_end = ctx.add_point({}, 4);
    vexa_clear_ghost_wpt(ctx.get());
    ASSERT_EQ(ctx->nwpt, 3);
    EXPECT_EQ(ctx->wpt[0].id, control);
    EXPECT_EQ(ctx->wpt[1].id, seen);
    EXPECT_EQ(ctx->wpt[2].id, scale_end);
    // Dropping points doesn't lower the last id, so id 2 is still in range and has to be answered
    // by the rebuilt index.
    EXPECT_EQ(ctx->last_wpt, 4);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), 2), nullptr);
}

TEST(PointStore, ObservationsOnePerPhotoUnlessAddedInBulk)
{
    Context ctx;
    const int id = ctx.add_point({3});
    wpt_t *w = vexa_get_wpt(ctx.get(), id);
    xpt_t x{};
    x.iphoto = 3;
    // Adding singly is refused because photo 3 is already there; the bulk call below takes the
    // same record without that test.
    EXPECT_EQ(vexa_add_xpt2wpt(w, &x), 0);
    EXPECT_EQ(vexa_add_xpts2wpt(w, 1, &x), 1);
    EXPECT_EQ(x.iw, id) << "the caller's record gets the owner";
    EXPECT_EQ(w->nxpt, 2);
    EXPECT_EQ(w->xcap, 2) << "bulk growth is exact";
    // Removal takes the first match only, so one of the two observations in photo 3 remains and
    // moves to position 0.
    EXPECT_EQ(vexa_remove_xpt2wpt(w, 3), 1);
    EXPECT_EQ(w->nxpt, 1);
    EXPECT_EQ(vexa_remove_xpt2wpt(w, 8), 0);
    EXPECT_EQ(vexa_get_xpt(w, 3), &w->xpt[0]);
}

TEST(PointStore, VisibilityListsFollowPointOrder)
{
    Context ctx;
    for (int i = 0; i < 3; ++i) ctx.add_photo();
    const int p1 = ctx.add_point({1, 3});
    // The observation in photo 42 must be skipped both in counting and in filling, while the one
    // in photo 3 still counts.
    const int p2 = ctx.add_point({3, 42}); /* photo 42 does not exist */
    vexa_update_vis(ctx.get());
    const pht_t *ph1 = vexa_get_pht(ctx.get(), 1);
    const pht_t *ph2 = vexa_get_pht(ctx.get(), 2);
    const pht_t *ph3 = vexa_get_pht(ctx.get(), 3);
    ASSERT_EQ(ph1->nvis, 1);
    EXPECT_EQ(ph1->vis[0], p1);
    EXPECT_EQ(ph2->nvis, 0);
    ASSERT_EQ(ph3->nvis, 2);
    EXPECT_EQ(ph3->vis[0], p1);
    EXPECT_EQ(ph3->vis[1], p2);

    // Removing p1 has to update the lists at once, without another vexa_update_vis: photo 3 keeps
    // p2, moved to the front, and photo 1 is left with none.
    EXPECT_EQ(vexa_remove_wpt(ctx.get(), p1), 1);
    ASSERT_EQ(ph3->nvis, 1);
    EXPECT_EQ(ph3->vis[0], p2);
    EXPECT_EQ(ph1->nvis, 0);
}

TEST(PointStore, RemoveSeveralIgnoresUnknownIds)
{
    Context ctx;
    for (int i = 0; i < 5; ++i) ctx.add_point({});
    // 77 lies above the last id and -1 below the first, so both lookups give null and are passed
    // over. Only positions 1 and 3 are marked.
    const int ids[] = {2, 77, 4, -1};
    EXPECT_EQ(vexa_remove_wpts(ctx.get(), 4, ids), 1);
    ASSERT_EQ(ctx->nwpt, 3);
    EXPECT_EQ(ctx->wpt[0].id, 1);
    EXPECT_EQ(ctx->wpt[1].id, 3);
    EXPECT_EQ(ctx->wpt[2].id, 5);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), 4), nullptr);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), 5)->id, 5);
}

TEST(PointStore, ControlPointsAndScaleBars)
{
    Context ctx;
    // The results are positions, not ids. The third call repeats wid 12, so it overwrites position
    // 0 and the count stays at 2.
    EXPECT_EQ(vexa_insert_ctrl(ctx.get(), 12, "A", 0, 1, 2, 3), 0);
    EXPECT_EQ(vexa_insert_ctrl(ctx.get(), 13, "B", 1, 4, 5, 6), 1);
    EXPECT_EQ(vexa_insert_ctrl(ctx.get(), 12, "C", 2, 7, 8, 9), 0);
    ASSERT_EQ(ctx->nctrl, 2);
    EXPECT_STREQ(ctx->ctrl[0].name, "C");
    EXPECT_EQ(ctx->ctrl[0].type, 2);
    EXPECT_EQ(ctx->ctrl[0].z, 9);

    // A name must fit its 64-byte field whole.
    const std::string longest(63, 'n');
    EXPECT_EQ(vexa_insert_ctrl(ctx.get(), 20, longest.c_str(), 0, 0, 0, 0), 2);
    EXPECT_EQ(std::string(ctx->ctrl[2].name), longest);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_insert_ctrl(ctx.get(), 21, (longest + "x").c_str(), 0, 0, 0, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 63 bytes"), std::string::npos);
    EXPECT_EQ(ctx->nctrl, 3);

    EXPECT_EQ(vexa_remove_ctrl(ctx.get(), 12), 1);
    EXPECT_EQ(vexa_remove_ctrl(ctx.get(), 12), 0);
    // Removing position 0 moved the definition of 13 down into its place.
    EXPECT_EQ(ctx->ctrl[0].wid, 13);
    EXPECT_EQ(vexa_clear_ctrl(ctx.get()), 1);
    EXPECT_EQ(ctx->nctrl, 0);
    EXPECT_EQ(ctx->ctrl, nullptr);

    // Insertion returns the new count, while removal takes a zero-based index. With two bars,
    // index 2 is therefore just out of range.
    EXPECT_EQ(vexa_insert_scale(ctx.get(), 1, 2, 10.0), 1);
    EXPECT_EQ(vexa_insert_scale(ctx.get(), 3, 4, 20.0), 2);
    EXPECT_EQ(vexa_remove_scale(ctx.get(), 2), 0);
    EXPECT_EQ(vexa_remove_scale(ctx.get(), -1), 0);
    EXPECT_EQ(vexa_remove_scale(ctx.get(), 0), 1);
    ASSERT_EQ(ctx->nscale, 1);
    // The bar of length 20 has moved to index 0 after the first was removed.
    EXPECT_EQ(ctx->scale[0].length, 20.0);
}

// Track building adds points from several threads; the point lock keeps ids
// distinct and the array whole.
TEST(PointStore, ParallelInsertionsGiveDistinctIds)
{
    Context ctx;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    std::atomic<long> id_sum{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                wpt_t w{};
                id_sum += vexa_insert_wpt(ctx.get(), &w);
            }
        });
    }
    // The threads must have finished before the counts and the array are read without the lock.
    for (auto &t : threads) t.join();
    const long n = kThreads * kEach;
    EXPECT_EQ(ctx->nwpt, n);
    EXPECT_EQ(ctx->last_wpt, n);
    // Ids 1 to 8000 add up to 8000 * 8001 / 2 = 32004000; an id given twice or a failed insertion
    // returning 0 would normally change the sum.
    EXPECT_EQ(id_sum.load(), n * (n + 1) / 2);
    // Id and position are taken under the same lock, so the array is in id order whichever thread
    // inserted each point.
    for (int i = 0; i < n; ++i) ASSERT_EQ(ctx->wpt[i].id, i + 1);
}

}  // namespace
