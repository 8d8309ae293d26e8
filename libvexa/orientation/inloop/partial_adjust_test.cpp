// The local adjustment of a new photo with its neighbours.
#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/testing/bundle_solver_fakes.h"
#include "orientation/testing/recon_fixture.h"

namespace varelto::orientation {
namespace {

using test::ReconBlock;
using test::ScriptedSolvers;
using test::SolverCall;

geometry::test::StripBlockSpec spec()
{
    geometry::test::StripBlockSpec s;
    s.strips = 3, s.per_strip = 6, s.points = 1500, s.min_views = 2;
    return s;
}

// Photo ids by the number of observations they share with photo id P's points.
std::vector<int> by_shared(vexa_t *ctx, int P)
{
    // Recounts the shared observations straight from the context's points, independently of the
    // ranking under test. One extra element lets photo ids index the array directly.
    std::vector<int> shared(size_t(ctx->last_pht) + 1, 0);
    for (int i = 0; i < ctx->nwpt; ++i)
        if (vexa_get_xpt(&ctx->wpt[i], P))
            for (int k = 0; k < ctx->wpt[i].nxpt; ++k)
                ++shared[size_t(ctx->wpt[i].xpt[k].iphoto)];
    std::vector<int> ids;
    for (int id = 1; id <= ctx->last_pht; ++id)
        if (id != P && shared[size_t(id)] > 0)
            ids.push_back(id);
    // The ids were gathered in ascending order, so the stable sort leaves equal counts in id
    // order.
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return shared[size_t(a)] > shared[size_t(b)]; });
    return ids;
}

TEST(StripPartadjustNeibWide, FreesThePhotoItsNearestNeighboursAndASecondRing)
{
    ReconBlock b(spec());
    vexa_t *ctx = b.ctx.get();
    const int P = ctx->pht[7].id;
    ScriptedSolvers solvers;
    std::set<int> free_ids, held_ids;
    solvers.otherwise.rms = 0.4;
    // Stands in for the solver: it sorts the packed photos into free and held by the fixed flags
    // and moves just the free ones. The shift of 0.01 makes the write-back visible in the context.
    solvers.otherwise.effect = [&](const SolverCall &c) {
        for (int id = 1; id <= ctx->last_pht; ++id) {
            const int e = c.photo_index[id - 1];
            if (e < 0)
                continue;
            (c.fixed[e] ? held_ids : free_ids).insert(id);
            if (!c.fixed[e])
                c.exts[e].zs += 0.01;
        }
    };
    const double zs = ctx->pht[7].ori.zs;
    ASSERT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 2, 4), 1);
    ASSERT_EQ(solvers.entries(), std::vector<std::string>{"adjust_fixed"});
    EXPECT_EQ(solvers.calls[0].cfg.iter, 10);
    // Near 2 and wide 4 give two direct neighbours and two of the second ring, 4 in all, plus the
    // target.
    EXPECT_EQ(free_ids.size(), 5u);  // the photo and four neighbours
    EXPECT_TRUE(free_ids.count(P));
    const std::vector<int> ranked = by_shared(ctx, P);
    EXPECT_TRUE(free_ids.count(ranked[0]) && free_ids.count(ranked[1])) << "the two nearest are free";
    EXPECT_FALSE(held_ids.empty());
    for (int id : held_ids)
        EXPECT_FALSE(free_ids.count(id));
    EXPECT_NEAR(ctx->pht[7].ori.zs, zs + 0.01, 1e-12);
    // The target's rms must be the one the scripted solver reported, not the value it had before.
    EXPECT_EQ(ctx->pht[7].ori.rms, 0.4);
    // The effect leaves held entries alone, so these photos must still have the pose the block was
    // generated with.
    for (int id : held_ids)
        EXPECT_EQ(vexa_get_pht(ctx, id)->ori.zs, b.block.exts[size_t(id - 1)].zs) << "held photos keep their pose";

    // Every oriented photo that shares points with the set comes in.
    solvers.calls.clear(), free_ids.clear(), held_ids.clear();
    ASSERT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 12, 36), 1);
    // Free and held together must cover the whole block: a photo that does not fit in the free set
    // has to come in as held.
    EXPECT_EQ(free_ids.size() + held_ids.size(), size_t(ctx->npht));
}

TEST(StripPartadjustNeibWide, RefusalsAndFailuresChangeNothing)
{
    ReconBlock b(spec());
    vexa_t *ctx = b.ctx.get();
    const int P = ctx->pht[7].id;
    ScriptedSolvers solvers;
    // This step fails after moving the first packed orientation by 5. The state comparison below
    // shows that the change stays in the packed copy.
    solvers.otherwise = test::SolverStep{0, 2, 0.0, [](const SolverCall &c) { c.exts[0].xs += 5; }};
    const test::BlockState before = test::capture(ctx);
    EXPECT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 0, 36), 0);
    EXPECT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 12, 0), 0);
    // A near or wide of 0 is refused before any solver call, so nothing has been recorded yet.
    EXPECT_TRUE(solvers.calls.empty());
    EXPECT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 12, 36), 0);
    // The failed adjustment is not tried again: one call to the function gives one solver call.
    EXPECT_EQ(solvers.calls.size(), 1u);
    test::expect_same_state(before, test::capture(ctx));
    // A scale of 0 makes the target count as not oriented. Both entry points must then refuse, and
    // the number of solver calls stays at 1.
    ctx->pht[7].scale = 0;
    EXPECT_EQ(strip_partadjust_neib_wide(ctx, &b.rec, P, 12, 36), 0);
    EXPECT_EQ(partial_adjust(ctx, &b.rec, P, nullptr), 0);
    EXPECT_EQ(solvers.calls.size(), 1u);
}

TEST(PartialAdjust, PositionsGoFirstIntoAFixedPointAdjustment)
{
    ReconBlock b(spec());
    vexa_t *ctx = b.ctx.get();
    ctx->poscfg.usepos = 1;
    ScriptedSolvers solvers;
    std::vector<uint8_t> flags(size_t(ctx->npht), 0);
    // One neighbour is flagged by its position in the context, not by its photo id.
    flags[8] = 1;
    ASSERT_EQ(partial_adjust(ctx, &b.rec, ctx->pht[7].id, flags.data()), 1);
    ASSERT_EQ(solvers.entries(), (std::vector<std::string>{"adjust_fix_point", "adjust_fixed"}));
    EXPECT_EQ(solvers.calls[0].cfg.iter, 2);
    // Each packed photo, held ones included, hands its position to the first step.
    EXPECT_EQ(solvers.calls[0].npos, solvers.calls[0].nphoto);
}

}  // namespace
}  // namespace varelto::orientation
