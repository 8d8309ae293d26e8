/*
 * Checks the photo store by driving its insertion, lookup, removal and list calls, then reading
 * counts, capacities and pointers straight from the context's fields. Direct access is what lets a
 * test tell a rebuilt index from an untouched one, or an unloaded list from an emptied one. The
 * expected capacities follow the store's growth rules, so changing those rules means changing the
 * numbers here.
 */
#include "vexa.h"

#include "store_fixture.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using varelto::test::Context;

TEST(PhotoStore, InsertionGivesIdsAndDoublesCapacity)
{
    Context ctx;
    // Doubling starts at 1: the third insertion finds two records in a capacity of 2 and raises it
    // to 4.
    const int expected_cap[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        pht_t p{};
        p.width = 100 + i;
        EXPECT_EQ(vexa_insert_pht(ctx.get(), &p), i + 1);
        EXPECT_EQ(p.id, i + 1) << "the caller's record carries the id";
        EXPECT_EQ(ctx->cap_pht, expected_cap[i]);
    }
    EXPECT_EQ(ctx->last_pht, 3);
    EXPECT_EQ(vexa_get_pht(ctx.get(), 2)->width, 101);
}

TEST(PhotoStore, LookupOutsideTheIdRangeLeavesTheIndexAlone)
{
    Context ctx;
    ctx.add_photo();
    ctx.add_photo();
    ASSERT_EQ(ctx->pindex_valid, 0);
    EXPECT_EQ(vexa_get_pht(ctx.get(), 0), nullptr);
    // Two photos leave last_pht at 2, so 3 is turned away by the range check before the index is
    // built, just as 0 is.
    EXPECT_EQ(vexa_get_pht(ctx.get(), 3), nullptr);
    EXPECT_EQ(ctx->pindex_valid, 0);
    EXPECT_NE(vexa_get_pht(ctx.get(), 1), nullptr);
    EXPECT_EQ(ctx->pindex_valid, 1);
}

TEST(PhotoStore, RemovedIdsAreNotHandedOutAgain)
{
    Context ctx;
    for (int i = 0; i < 3; ++i) ctx.add_photo();
    // Removing the highest id is the telling case: last_pht stays 3, so the next photo gets 4 and
    // not 3 again.
    EXPECT_EQ(vexa_remove_pht(ctx.get(), 3), 1);
    EXPECT_EQ(ctx.add_photo(), 4) << "a new photo would inherit the removed one's side files";

    Context other;
    for (int i = 0; i < 3; ++i) other.add_photo();
    EXPECT_EQ(vexa_remove_pht(other.get(), 2), 1);
    EXPECT_EQ(vexa_get_pht(other.get(), 2), nullptr);
    EXPECT_EQ(other.add_photo(), 4);
    EXPECT_EQ(vexa_remove_pht(other.get(), 2), 0) << "already gone";
}

TEST(PhotoStore, RemovalCascadesOverPairsAndObservations)
{
    Context ctx;
    for (int i = 0; i < 4; ++i) ctx.add_photo();
    ctx.add_pair(1, 2);
    ctx.add_pair(2, 3);
    ctx.add_pair(1, 3);
    ctx.add_pair(3, 4);
    // This pair names photo 2 on its right side, so both sides must be compared; of the five pairs
    // only (1, 3) and (3, 4) stay.
    ctx.add_pair(4, 2);
    const int w = ctx.add_point({1, 2, 3});
    // Two observations in the removed photo: both go.
    xpt_t again{};
    again.iphoto = 2;
    ASSERT_EQ(vexa_add_xpts2wpt(vexa_get_wpt(ctx.get(), w), 1, &again), 1);

    ASSERT_EQ(vexa_remove_pht(ctx.get(), 2), 1);
    ASSERT_EQ(ctx->npair, 2);
    // The rebuilt block is allocated for the old count of five pairs, although only two are kept.
    EXPECT_EQ(ctx->cap_pair, 5);
    EXPECT_EQ(std::make_pair(ctx->pair[0].left, ctx->pair[0].right), std::make_pair(1, 3));
    EXPECT_EQ(std::make_pair(ctx->pair[1].left, ctx->pair[1].right), std::make_pair(3, 4));
    const wpt_t *pw = vexa_get_wpt(ctx.get(), w);
    ASSERT_EQ(pw->nxpt, 2);
    EXPECT_EQ(pw->xpt[0].iphoto, 1);
    EXPECT_EQ(pw->xpt[1].iphoto, 3);
    // Photo 3 has moved from slot 2 to slot 1; a stale index would return photo 4 here.
    EXPECT_EQ(vexa_get_pht(ctx.get(), 3)->id, 3);
}

TEST(PhotoStore, OverlongImagePathIsRefused)
{
    Context ctx;
    pht_t p{};
    std::memset(p.path, 'a', sizeof p.path); /* no terminator within the field */
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_insert_pht(ctx.get(), &p), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("image path longer than 259 bytes"), std::string::npos);
    EXPECT_EQ(ctx->npht, 0);
    EXPECT_EQ(ctx->last_pht, 0);
}

TEST(PhotoStore, FeatureAndTargetLists)
{
    Context ctx;
    const int id = ctx.add_photo();
    pht_t *p = vexa_get_pht(ctx.get(), id);
    // Growth is twice the capacity plus one, and happens only when the list is full: 0 to 1, 1 to
    // 3, then 3 to 7 at the fourth item.
    const int caps[] = {1, 3, 3, 7};
    for (int i = 0; i < 4; ++i) {
        fpt_t f{};
        f.id = i + 1;
        f.desc[127] = static_cast<uint8_t>(i);
        ASSERT_EQ(vexa_insert_fpt(ctx.get(), id, &f), 1);
        EXPECT_EQ(p->fcap, caps[i]);
    }
    EXPECT_EQ(p->nf, 4);
    EXPECT_EQ(p->fpt[3].desc[127], 3);
    vexa_unload_fpt(ctx.get(), id);
    EXPECT_EQ(p->nf, 4) << "the count survives the unload";
    EXPECT_EQ(p->fcap, 0);
    EXPECT_EQ(p->fpt, nullptr);
    // A list that is not held whole is refused instead of written past its end.
    fpt_t f{};
    EXPECT_EQ(vexa_insert_fpt(ctx.get(), id, &f), 0);
    EXPECT_EQ(vexa_reserve_fpt(ctx.get(), id, 6), 1);
    EXPECT_EQ(p->fcap, 6);
    // Reserving features keeps the count, while reserving targets below resets it to 0.
    EXPECT_EQ(p->nf, 4);

    tpt_t t{};
    ASSERT_EQ(vexa_insert_tpt(ctx.get(), id, &t), 1);
    EXPECT_EQ(vexa_reserve_tpt(ctx.get(), id, 10), 1);
    EXPECT_EQ(p->nt, 0);
    EXPECT_EQ(p->tcap, 10);
    vexa_unload_tpt(ctx.get(), id);
    EXPECT_EQ(p->tcap, 0);

    EXPECT_EQ(vexa_insert_fpt(ctx.get(), 99, &f), 0);
    EXPECT_EQ(vexa_reserve_tpt(ctx.get(), 99, 1), 0);
}

TEST(PhotoStore, CameraLookupReturnsTheFirstMatch)
{
    Context ctx;
    ctx->cam = static_cast<cam_t *>(safe_calloc(3, sizeof(cam_t)));
    ctx->ncam = 3;
    ctx->cam[0].id = 4;
    ctx->cam[1].id = 2;
    ctx->cam[2].id = 2;
    EXPECT_EQ(vexa_get_cam(ctx.get(), 2), &ctx->cam[1]);
    EXPECT_EQ(vexa_get_cam(ctx.get(), 4), &ctx->cam[0]);
    EXPECT_EQ(vexa_get_cam(ctx.get(), 0), nullptr);
    EXPECT_EQ(vexa_get_cam(ctx.get(), 3), nullptr);
}

}  // namespace
