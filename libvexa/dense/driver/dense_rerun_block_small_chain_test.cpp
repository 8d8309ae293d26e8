// The dense driver again on a copy of the chain's dense step: the final maps
// come from the depth cache, the stored grid is used as it is, a second run
// stores the same points, and a cancel during fusion fails the run but keeps
// what was stored.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace {

namespace chain = varelto::test::chain;
using testing::HasSubstr;
using testing::Not;

// The stored points of every tile, sorted.
std::vector<std::array<double, 4>> stored_points(vexa_t *c)
{
    std::vector<std::array<double, 4>> out;
    if (vexa_begin_import_dpt(c) != 1) return out;
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_import_dpt(c, t) != 1) continue;
        for (int i = 0; i < c->tile[t].ndpt; ++i) {
            const dpoint_t &p = c->tile[t].dpt[i];
            out.push_back({p.x, p.y, p.z, double(p.support)});
        }
        vexa_free_dpt(c, t);
    }
    vexa_end_import_dpt(c);
    std::sort(out.begin(), out.end());
    return out;
}

// What the progress callbacks saw of the fusion progress.
struct FusionProgress {
    int total = 0;
    int cancel_after = 0;  // > 0: cancel at that fusion step
    bool fusing = false;
    int steps = 0;
};
FusionProgress *watched = nullptr;

int32_t on_begin(vexa_t *ctx, void *)
{
    if (!watched) return 0;
    watched->fusing = std::string(ctx->prog.msg) == "Fusing point cloud...";
    if (watched->fusing) watched->total = ctx->prog.total;
    return 0;
}

int32_t on_step(vexa_t *ctx, void *)
{
    if (!watched || !watched->fusing) return 0;
    if (++watched->steps == watched->cancel_after) ctx->prog.cancel = 1;
    return 0;
}

struct DenseRun {
    int result = 0;
    std::string log;
    FusionProgress progress;
};

DenseRun run_dense(vexa_t *c, int cancel_after = 0)
{
    DenseRun r;
    r.progress.cancel_after = cancel_after;
    watched = &r.progress;
    vexa_set_prog_cb(on_begin, on_step, nullptr);
    c->prog.cancel = 0;
    testing::internal::CaptureStderr();
    r.result = vexa_gen_dense(c);
    r.log = testing::internal::GetCapturedStderr();
    vexa_set_prog_cb(nullptr, nullptr, nullptr);
    watched = nullptr;
    c->prog.cancel = 0;
    return r;
}

TEST(DenseJobBlockSmall, RerunReusesTheDepthMapsAndStoresTheSamePoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kDense);
    varelto::test::ScratchDir scratch;
    ASSERT_TRUE(chain::copy_step(chain::kDense, scratch.path() / "p"));
    varelto::test::InstalledGeoids geoids;
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (scratch.path() / "p" / "local.qva").string();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(c), 1);
    ASSERT_EQ(vexa_import_tile(c), 1);
    ASSERT_GT(c->ntile, 0);

    const DenseRun first = run_dense(c);
    EXPECT_EQ(first.result, 1) << first.log;
    EXPECT_THAT(first.log, HasSubstr("Tessio-like dense: cache load hit"));
    EXPECT_THAT(first.log, Not(HasSubstr("phase 1")));
    EXPECT_THAT(first.log, Not(HasSubstr("importing tiles")));
    EXPECT_THAT(first.log, Not(HasSubstr("generating tiles")));
    EXPECT_EQ(first.progress.total, c->ntile + c->npht);  // a step per tile and per view
    const auto points = stored_points(c);
    ASSERT_GT(points.size(), 0u);

    const DenseRun second = run_dense(c);
    EXPECT_EQ(second.result, 1);
    EXPECT_THAT(second.log, HasSubstr("Tessio-like dense: cache load hit"));
    EXPECT_EQ(stored_points(c), points);

    // Cancelled after five views: 0, and the points of those views stay.
    const DenseRun cancelled = run_dense(c, 5);
    EXPECT_EQ(cancelled.result, 0);
    EXPECT_THAT(cancelled.log, HasSubstr("fused_views=5"));
    const auto partial = stored_points(c);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), points.size());
}

}  // namespace
