// Rematching on block-small's true geometry (features/testing/rematch_block.h):
// a fifth of the tie points' observations are deleted before the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/testing/feature_project.h"
#include "features/testing/rematch_block.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/records.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

using varelto::test::RematchBlock;
using Key = varelto::test::ObservationKey;

TEST(SiftRematch, RestoresDeletedObservationsOnBlockSmall)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    RematchBlock b;
    ASSERT_TRUE(b.ok);
    vexa_t *ctx = b.ctx.get();

    // Deleted observations whose point lies strictly inside the photo's box.
    std::set<Key> eligible;
    for (int i = 0; i < ctx->npht; ++i) {
        const auto box = b.box(ctx->pht[i]);
        for (const Key &k : b.deleted) {
            if (k.second != ctx->pht[i].id) continue;
            const wpt_t *w = vexa_get_wpt(ctx, k.first);
            if (w->x > box[0] && w->x < box[1] && w->y > box[2] && w->y < box[3] && w->z > box[4] && w->z < box[5])
                eligible.insert(k);
        }
    }
    ASSERT_GT(eligible.size(), 200u);

    vexa_sift_rematch(ctx);

    const auto added = b.added();
    size_t restored = 0;
    for (const auto &[key, x] : added) {
        ASSERT_TRUE(b.deleted.count(key)) << "point " << key.first << " photo " << key.second;
        EXPECT_EQ(x.id, b.feature.at(key));
        xpt_t at{};
        at.iphoto = key.second;
        ASSERT_EQ(vexa_project(ctx, vexa_get_wpt(ctx, key.first), &at), 1);
        EXPECT_LT(std::hypot(at.u - x.u, at.v - x.v), 1.0);
        restored += eligible.count(key);
    }
    EXPECT_GE(restored, eligible.size() * 9 / 10) << restored << " of " << eligible.size();
    std::printf("rematch: %zu of %zu eligible deleted observations restored, %zu added\n", restored,
                eligible.size(), added.size());

    // One observation per photo and point; the track file holds the result.
    for (int i = 0; i < ctx->nwpt; ++i) {
        std::set<int> photos;
        for (int k = 0; k < ctx->wpt[i].nxpt; ++k) EXPECT_TRUE(photos.insert(ctx->wpt[i].xpt[k].iphoto).second);
    }
    EXPECT_EQ(b.stored_observations(), b.observations());
}

TEST(SiftRematch, NarrowPhotosAndCancelledRuns)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    {
        // Below 500 px the tolerance is 0 px: nothing is accepted there.
        RematchBlock b;
        ASSERT_TRUE(b.ok);
        const int narrow = b.ctx->pht[0].id;
        b.ctx->pht[0].width = 499;
        vexa_sift_rematch(b.ctx.get());
        int in_narrow = 0, elsewhere = 0;
        for (const auto &[key, x] : b.added()) (key.second == narrow ? in_narrow : elsewhere)++;
        EXPECT_EQ(in_narrow, 0);
        EXPECT_GT(elsewhere, 0);
    }
    {
        // Cancelled after the first photo: its observations are kept and written.
        RematchBlock b;
        ASSERT_TRUE(b.ok);
        const int n = b.ctx->npht;
        varelto::test::ProgressWatch watch(2 * n + 1);  // descriptors, boxes, first photo
        vexa_sift_rematch(b.ctx.get());
        const auto added = b.added();
        ASSERT_FALSE(added.empty());
        for (const auto &[key, x] : added) EXPECT_EQ(key.second, b.ctx->pht[0].id);
        EXPECT_EQ(b.stored_observations(), b.observations());
    }
}

}  // namespace
}  // namespace varelto
