// The tile pool: the slot rule with its loads and releases, on the store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/points/tile_pool.h"

namespace varelto::test {
namespace {

// The callbacks only write to a log, so the order of calls is tested along with the final slots.
// In the first case 3 is released, 5 is swapped from slot 2 into slot 0, and only 7 is loaded. In
// the second, 7 moves from slot 0 to the empty slot 1, which is where it is wanted, so 2 is the
// only load.
TEST(TilePool, SlotRule)
{
    struct Case {
        const char *name;
        std::vector<int32_t> slots, wanted, expect;
        std::vector<std::string> calls;
    } cases[] = {
        {"swap, release and one load", {3, 0, 5}, {5, 7}, {5, 7, 0}, {"release 3", "load 7"}},
        {"held tile parked after its slot", {7, 0, 0}, {2, 7}, {2, 7, 0}, {"load 2"}},
        {"nothing wanted", {1, 2}, {}, {0, 0}, {"release 1", "release 2"}},
        {"all held already", {2, 1}, {1, 2}, {1, 2}, {}},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> calls;
        hold_tile_slots(
            k.slots.data(), static_cast<int>(k.slots.size()), k.wanted.data(), static_cast<int>(k.wanted.size()),
            [&](int32_t id) { calls.push_back("load " + std::to_string(id)); },
            [&](int32_t id) { calls.push_back("release " + std::to_string(id)); });
        EXPECT_EQ(k.slots, k.expect);
        EXPECT_EQ(calls, k.calls);
    }
}

TEST(TilePool, LoadsAndReleasesTiles)
{
    Project pr(1, 0);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    lay_grid(ctx, 8, 1, 1);
    vexa_begin_export_dpt(ctx);
    for (int t = 0; t < 8; ++t) {
        // Tile index t gets t + 1 points, so a point count alone shows which tile is loaded: index
        // 4 must give 5 and index 6 must give 7.
        ASSERT_EQ(vexa_reserve_dpt(ctx, t, t + 1), 1);
        for (int k = 0; k <= t; ++k) {
            dpoint_t p{};
            ASSERT_EQ(vexa_insert_dpt(ctx, t, &p), 1);
        }
        ASSERT_EQ(vexa_export_dpt(ctx, t), 1);
        vexa_free_dpt(ctx, t);
    }
    vexa_end_export_dpt(ctx);
    vexa_begin_import_dpt(ctx);
    // Slots hold ids, one above the tile index, so ids 3 and 5 stand for the imports of indices 2
    // and 4 that follow.
    int32_t slots[3] = {3, 0, 5};
    ASSERT_EQ(vexa_import_dpt(ctx, 2), 1);
    ASSERT_EQ(vexa_import_dpt(ctx, 4), 1);
    const int32_t wanted[] = {5, 7};
    read_dpt_pool(ctx, 3, slots, 2, wanted);
    EXPECT_EQ(std::vector<int32_t>(slots, slots + 3), (std::vector<int32_t>{5, 7, 0}));
    EXPECT_EQ(ctx->tile[2].ndpt, 0);  // tile 3 released
    EXPECT_EQ(ctx->tile[4].ndpt, 5);
    EXPECT_EQ(ctx->tile[6].ndpt, 7);
    // Refused lists change nothing.
    const int32_t twice[] = {1, 1};
    read_dpt_pool(ctx, 3, slots, 2, twice);
    // Four distinct ids for three slots, where the list before failed on a repeated id.
    const int32_t four[] = {1, 2, 3, 4};
    read_dpt_pool(ctx, 3, slots, 4, four);
    EXPECT_EQ(std::vector<int32_t>(slots, slots + 3), (std::vector<int32_t>{5, 7, 0}));
    release_dpt_pool(ctx, 3, slots);
    EXPECT_EQ(ctx->tile[4].ndpt, 0);
    EXPECT_EQ(ctx->tile[6].ndpt, 0);
    // Releasing the pool drops the points but leaves the ids in the slots, so afterwards the array
    // no longer tells what is loaded.
    EXPECT_EQ(slots[0], 5);
    vexa_end_import_dpt(ctx);
}

}  // namespace
}  // namespace varelto::test
