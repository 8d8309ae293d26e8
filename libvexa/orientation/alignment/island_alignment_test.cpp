// Island alignment to the POS and its small measures.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/alignment/island_alignment.h"
#include "orientation/alignment/pose_transfer.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;

// Displaces a synthetic strip block by a known similarity and checks that the alignment brings it
// back onto noisy positions. DisplacedBlock keeps the undisturbed truth in block and the altered
// copy in ctx, so a result can be measured against the truth as well as the POS. The tests cover
// the full alignment with points, a block that has nothing to gain, the similarity alone, and the
// small measures with hand-worked numbers.
double centre_distance(const exori_t &a, const exori_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

// A strip block whose orientation and points sit in a frame displaced by a
// similarity, with POS = truth + noise.
struct DisplacedBlock {
    Block block;
    varelto::test::Context ctx;
    double noise = 0.05;

    explicit DisplacedBlock(bool displace = true)
    {
        geometry::test::StripBlockSpec spec;
        spec.strips = 3, spec.per_strip = 6, spec.points = 1500;
        block = geometry::test::make_strip_block(spec);
        geometry::test::load_block(ctx.get(), block);
        // The fixed seed repeats the same noise on every run, so the bounds in the tests do not
        // fail by chance.
        std::mt19937 rng(3);
        std::normal_distribution<double> gauss(0.0, noise);
        exori_t S{};
        S.xs = 350.0, S.ys = -120.0, S.zs = 40.0, S.phi = 0.05, S.omega = -0.03, S.kapa = 0.7;
        for (int i = 0; i < ctx->npht; ++i) {
            pht_t &p = ctx->pht[i];
            // The POS gets its noise whether or not the block is displaced, and S is not applied
            // to it: it stays in the true frame while the orientation leaves it.
            p.pos.xs += gauss(rng), p.pos.ys += gauss(rng), p.pos.zs += gauss(rng);
            if (displace)
                transform_exori(0.4, &S, &p.ori);
        }
        // Points take the same similarity as the photos; otherwise the photos would no longer look
        // at their own points.
        if (displace)
            for (int i = 0; i < ctx->nwpt; ++i)
                transform_point(0.4, &S, &ctx->wpt[i]);
        ctx->poscfg.usepos = 1;
        // The sigmas equal the noise put into the POS, so a horizontal or vertical error of one
        // sigma costs 1 in the prior.
        ctx->sbacfg.gpsh = ctx->sbacfg.gpsv = noise;
    }
    // Lower is better: a photo one sigma off horizontally and two vertically adds 1 + 4 = 5.
    double score()
    {
        double s = 0.0;
        for (int i = 0; i < ctx->npht; ++i)
            s += gps_prior_cost(&ctx->pht[i].ori, &ctx->pht[i].pos, noise, noise);
        return s;
    }
};

TEST(AlignIsland, BringsDisplacedBlockOntoPos)
{
    DisplacedBlock d;
    const double before = d.score();
    sfm_recon_t rec = sfm_recon_create(d.ctx.get());
    // slot is indexed by point id minus one and holds the index of that point in ctx->wpt.
    for (int i = 0; i < d.ctx->nwpt; ++i)
        rec.slot[size_t(d.ctx->wpt[i].id - 1)] = i;
    ASSERT_EQ(align_island(d.ctx.get(), &rec, 0), 1);
    EXPECT_LT(d.score(), before);
    // Centres on the POS within the (3D) noise, and never far from the truth.
    double sum2 = 0.0;
    for (int i = 0; i < d.ctx->npht; ++i) {
        const exori_t &o = d.ctx->pht[i].ori;
        sum2 += std::pow(centre_distance(o, d.ctx->pht[i].pos), 2);
        EXPECT_LT(centre_distance(o, d.block.exts[size_t(i)]), 4.0 * d.noise) << i;
    }
    // Noise of 0.05 on three axes gives an RMS distance of about 0.087; a fit to the noisy POS
    // should stay below it.
    EXPECT_LT(std::sqrt(sum2 / d.ctx->npht), std::sqrt(3.0) * d.noise);
    // The structure came along.
    double worst = 0.0;
    // Points are paired by index, so ctx->wpt has to keep the order of block.points.
    for (int i = 0; i < d.ctx->nwpt; ++i) {
        const wpt_t &w = d.ctx->wpt[i];
        const wpt_t &t = d.block.points[size_t(i)];
        worst = std::max(worst, std::sqrt((w.x - t.x) * (w.x - t.x) + (w.y - t.y) * (w.y - t.y) +
                                          (w.z - t.z) * (w.z - t.z)));
    }
    EXPECT_LT(worst, 0.2);
}

TEST(AlignIsland, NoImprovementOrNoPositionsChangesNothing)
{
    DisplacedBlock d(false);
    // Already on the POS within the noise: the score cannot drop much; the
    // photos on exact POS give a score of 0, which cannot improve.
    for (int i = 0; i < d.ctx->npht; ++i)
        d.ctx->pht[i].pos = d.ctx->pht[i].ori;
    const exori_t first = d.ctx->pht[0].ori;
    EXPECT_EQ(align_island(d.ctx.get(), nullptr, 0), 0);
    // Compared exactly: a refused alignment must not even leave rounding differences behind.
    EXPECT_EQ(d.ctx->pht[0].ori.xs, first.xs);
    d.ctx->poscfg.usepos = 0;
    EXPECT_EQ(align_island(d.ctx.get(), nullptr, 0), 0);
}

TEST(RobustInitialGpsAlignment, MovesFlaggedPhotosOnly)
{
    DisplacedBlock d;
    // All photos are flagged here, so what has to stay put is the structure; the first point's x
    // stands for it.
    std::vector<uint8_t> flags(size_t(d.ctx->npht), 1);
    const double x0 = d.ctx->wpt[0].x;
    ASSERT_EQ(robust_initial_gps_alignment(d.ctx.get(), flags.data()), 1);
    for (int i = 0; i < d.ctx->npht; ++i)
        EXPECT_LT(centre_distance(d.ctx->pht[i].ori, d.block.exts[size_t(i)]), 4.0 * d.noise) << i;
    EXPECT_EQ(d.ctx->wpt[0].x, x0);
    // Without a horizontal sigma above 0 the similarity is refused.
    d.ctx->sbacfg.gpsh = 0.0;
    EXPECT_EQ(robust_initial_gps_alignment(d.ctx.get(), flags.data()), 0);
}

TEST(AlignmentMeasures, PriorCostAndQuantile)
{
    exori_t a{}, b{};
    b.xs = 3.0, b.ys = 4.0, b.zs = 1.0;  // 5 m horizontally, 1 m vertically
    EXPECT_NEAR(gps_prior_cost(&a, &b, 10.0, 1.0), 0.25 + 1.0, 1e-12);
    // The horizontal distance is 5 sigma and costs 18.75 instead of 25; the vertical sigma of 0
    // drops the other term.
    EXPECT_NEAR(gps_prior_cost(&a, &b, 1.0, 0.0), 5.0 * 5.0 - 6.25, 1e-12);  // linear beyond 2.5
    EXPECT_NEAR(gps_prior_cost(&a, &b, 0.0, 0.0), 0.0, 1e-12);
    const int v[] = {70, 64, 200, 90, 65};
    // Sorted the values are 64, 65, 70, 90, 200, and floor(4 * 0.95) = 3 picks 90. A q outside 0
    // to 1 is clamped to the smallest or largest value.
    EXPECT_EQ(int_quantile(v, 5, 0.95), 90);
    EXPECT_EQ(int_quantile(v, 5, 1.5), 200);
    EXPECT_EQ(int_quantile(v, 5, -1.0), 64);
    EXPECT_EQ(int_quantile(v, 0, 0.5), 0.0);
}

}  // namespace
}  // namespace varelto::orientation
