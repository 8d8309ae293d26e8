// The pile panel's altitude range: the extra vertices' lowest and highest z,
// or without them the outline points'.

#include <gtest/gtest.h>

#include <vexa.h>

#include "measure/measure_pile_panel.h"

namespace {

TEST(PileAltitudeRange, ExtraVerticesFirstThenTheOutline)
{
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    int ids[3];
    // The lowest height is in the middle and the highest at the end, so a result taken from the
    // first point alone would fail.
    const double heights[3] = {12.5, 9.25, 15.0};
    for (int i = 0; i < 3; ++i) {
        wpt_t w{};
        w.x = i, w.y = i * i, w.z = heights[i];
        ids[i] = vexa_insert_gpt(ctx, &w);
    }
    const int id = vexa_insert_pile(ctx, 3, ids);
    geo_t *pile = vexa_get_pile(ctx, id);
    ASSERT_NE(pile, nullptr);
    double low = 0, high = 0;
    ASSERT_TRUE(PileAltitudeRange(ctx, *pile, &low, &high));
    EXPECT_EQ(low, 9.25);
    EXPECT_EQ(high, 15.0);

    double extra[6] = {0, 0, 3.0, 1, 1, -2.5};
    // A shallow copy: the stack array is attached to it and not to the engine's own pile, which
    // vexa_final cleans up later.
    geo_t withVertices = *pile;
    withVertices.nex = 2;
    withVertices.exs = extra;
    // The outline still reaches 15.0, so a high of 3.0 proves that the two sources are not mixed.
    ASSERT_TRUE(PileAltitudeRange(ctx, withVertices, &low, &high));
    EXPECT_EQ(low, -2.5);
    EXPECT_EQ(high, 3.0);

    geo_t empty{};
    EXPECT_FALSE(PileAltitudeRange(ctx, empty, &low, &high));
    vexa_final(ctx);
    safe_free(ctx);
}

}  // namespace
