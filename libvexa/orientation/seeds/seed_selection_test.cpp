// Seeds: the pair score, the check against a third photo, the passes of the
// seed choice and the reconstruction reset, on a synthetic strip block.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/log/ori_log_capture.h"
#include "orientation/seeds/seeds.h"

namespace varelto::orientation {
namespace {

using varelto::test::Context;

// Two strips of five photos with exact observations, nothing oriented, the
// working list from the tracks; every working pair gets the true relative
// orientation (unit baseline) and statistics that make it eligible.
struct SeedBlock {
    Context ctx;
    geometry::test::Block block;
    std::vector<pair_t> list;
    std::vector<ori_pair_stats_t> stats;

    SeedBlock()
    {
        geometry::test::StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 5, spec.points = 2000, spec.seed = 21;
        block = geometry::test::make_strip_block(spec);
        geometry::test::load_block(ctx.get(), block);
        for (int i = 0; i < ctx->npht; ++i)
            ctx->pht[i].scale = 0;
        build_track_pairs(ctx.get(), list);
        stats.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            pair_t &p = list[i];
            sim3_t rel;
            seq_from_ext2(&block.exts[size_t(p.left - 1)], &block.exts[size_t(p.right - 1)], &rel);
            exori_t ro{};
            ext_from_sim3(&rel, &ro);
            const double len = std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs);
            p.xs = ro.xs / len, p.ys = ro.ys / len, p.zs = ro.zs / len;
            p.phi = ro.phi, p.omega = ro.omega, p.kapa = ro.kapa, p.rms = 0.0;
            p.nfeat = p.ncheck = p.ncoin;
            p.overlap = p.ncoin >= 100 ? ctx->pht[0].width * ctx->pht[0].height / 2 : 0;
            p.disp = 1000;
            stats[i].nmatch = stats[i].nkept = p.ncoin;
            stats[i].median_ang = 10.0;
        }
    }
    // List position of the working pair (left, right).
    int at(int left, int right) const
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].left == left && list[i].right == right)
                return int(i);
        return -1;
    }
    // A project pair matched well enough to offer a third photo.
    void match(int left, int right)
    {
        ctx.add_pair(left, right);
        pair_t &p = ctx->pair[ctx->npair - 1];
        p.nfeat = 200;
        p.f9 = 1.0;
    }
};

TEST(SeedPairScore, AngleFactorAndEligibility)
{
    Context ctx;
    pht_t photo{};
    photo.width = 1000, photo.height = 800;
    vexa_insert_pht(ctx.get(), &photo);
    vexa_insert_pht(ctx.get(), &photo);
    pair_t pair{};
    pair.left = 1, pair.right = 2;
    pair.nfeat = 400, pair.ncheck = 300, pair.ncoin = 400;
    pair.overlap = 400000;  // half the photo
    pair.disp = 100, pair.rms = 0.5;
    ori_pair_stats_t stats;
    stats.nmatch = 400, stats.nkept = 300, stats.median_ang = 5.0;

    // sqrt(0.5) 300 0.75 fa (0.7 + 0.3 0.5) / 1.25 (1 + 0.2 ln 2), one strong pair each.
    const double base = std::sqrt(0.5) * 300 * 0.75 * 0.85 / 1.25 * (1 + 0.2 * std::log(2.0));
    struct Angle {
        double median, factor;
    };
    for (const Angle a : {Angle{5, 1.0}, Angle{20, 0.5}, Angle{1, 0.25}, Angle{3, 0.625}}) {
        stats.median_ang = a.median;
        EXPECT_NEAR(seed_pair_score(ctx.get(), pair, &stats, nullptr), base * a.factor, 1e-9) << a.median;
    }
    // Strong-pair counts by photo id: the smaller one counts.
    const std::vector<int> strong{0, 7, 3};
    stats.median_ang = 5.0;
    EXPECT_NEAR(seed_pair_score(ctx.get(), pair, &stats, &strong),
                base / (1 + 0.2 * std::log(2.0)) * (1 + 0.2 * std::log(4.0)), 1e-9);

    struct Spoil {
        const char *name;
        void (*apply)(pair_t &, ori_pair_stats_t &);
    };
    const Spoil spoils[] = {
        {"nfeat", [](pair_t &p, ori_pair_stats_t &) { p.nfeat = 99; }},
        {"nmatch", [](pair_t &, ori_pair_stats_t &s) { s.nmatch = 99; }},
        {"nkept", [](pair_t &, ori_pair_stats_t &s) { s.nkept = 99; }},
        {"median", [](pair_t &, ori_pair_stats_t &s) { s.median_ang = 0.99; }},
        {"ncheck", [](pair_t &p, ori_pair_stats_t &) { p.ncheck = 99; }},
        {"share", [](pair_t &p, ori_pair_stats_t &) { p.ncoin = 1201; }},
        {"overlap", [](pair_t &p, ori_pair_stats_t &) { p.overlap = 39999; }},
        {"photo", [](pair_t &p, ori_pair_stats_t &) { p.right = 5; }},
    };
    for (const Spoil &s : spoils) {
        pair_t p = pair;
        ori_pair_stats_t st = stats;
        s.apply(p, st);
        EXPECT_EQ(seed_pair_score(ctx.get(), p, &st, nullptr), -1.0) << s.name;
    }
    EXPECT_EQ(seed_pair_score(ctx.get(), pair, nullptr, nullptr), -1.0);
}

TEST(ValidateSeedTriplet, PassesAGoodThirdPhotoAndFailsAThinOne)
{
    SeedBlock b;
    const int pos = b.at(1, 2);
    ASSERT_GE(pos, 0);
    seed_check_t check;
    // No photo is matched with the pair's photos: no candidate.
    EXPECT_EQ(validate_seed_triplet(b.ctx.get(), b.list[size_t(pos)], &check), -1.0);

    b.match(1, 3);
    {
        test::OriLogCapture log;
        const double score = validate_seed_triplet(b.ctx.get(), b.list[size_t(pos)], &check);
        EXPECT_GT(score, 0.0);
        EXPECT_EQ(check.third, 3);
        EXPECT_EQ(check.n_aligned, 1);
        EXPECT_GE(check.inliers, 48);
        EXPECT_GT(check.ratio, 0.95);
        EXPECT_LT(check.rms, 0.5);
        EXPECT_NEAR(score, std::sqrt(std::max(check.coverage, 0.01)) * check.inliers * check.ratio /
                               (check.rms * check.rms + 1), 1e-9);
        EXPECT_NE(log.text().find("[ORI] seed validate left=1 right=2 third=3"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(" pass\n"), std::string::npos);
    }

    // Photo 3 keeps 40 of the tracks it shares with the pair: too few inliers.
    int kept = 0;
    for (int i = 0; i < b.ctx->nwpt; ++i) {
        wpt_t &w = b.ctx->wpt[i];
        if (vexa_get_xpt(&w, 1) && vexa_get_xpt(&w, 2) && vexa_get_xpt(&w, 3) && ++kept > 40)
            vexa_remove_xpt2wpt(&w, 3);
    }
    vexa_update_vis(b.ctx.get());
    test::OriLogCapture log;
    EXPECT_EQ(validate_seed_triplet(b.ctx.get(), b.list[size_t(pos)], &check), -1.0);
    EXPECT_EQ(check.third, 0);
    EXPECT_NE(log.text().find("third=3 shared=40 p3p=40/40"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" fail\n"), std::string::npos);

    // Too few check points of the pair: not validated at all.
    pair_t weak = b.list[size_t(pos)];
    weak.ncheck = 99;
    EXPECT_EQ(validate_seed_triplet(b.ctx.get(), weak, &check), -1.0);
}

TEST(SelectSeed, RelaxesTheGateAndFallsBackToTheBest16DegreePair)
{
    SeedBlock b;
    const int a = b.at(1, 2), c = b.at(2, 3), o = b.at(3, 4);
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    ASSERT_GE(o, 0);
    for (auto &s : b.stats)
        s.median_ang = 0.5;  // below every gate
    b.stats[size_t(a)].median_ang = 17.0;
    b.stats[size_t(c)].median_ang = 9.0;
    b.stats[size_t(o)].median_ang = 30.0;
    b.ctx->pht[3].scale = 1;  // photo 4 oriented: its pairs are used up
    std::vector<uint8_t> used;

    {
        // Nothing is matched to offer a third photo: every gate fails.
        test::OriLogCapture log;
        EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), int(b.list.size()), used, &b.stats, nullptr), a);
        const std::string text = log.text();
        EXPECT_NE(text.find("seed angle gate: min=16.0 candidates=1 best=" + std::to_string(a)), std::string::npos)
            << text;
        EXPECT_NE(text.find("seed angle gate: min=8.0 candidates=2"), std::string::npos) << text;
        EXPECT_NE(text.find("no stable seed at 16.0 deg; relaxing angle gate"), std::string::npos);
        EXPECT_NE(text.find("no stable seed at 8.0 deg"), std::string::npos);
        EXPECT_EQ(text.find("no stable seed at 4.0 deg"), std::string::npos);
        EXPECT_NE(text.find("using 16-degree pair-only fallback"), std::string::npos);
        EXPECT_EQ(used[size_t(o)], 1);
        EXPECT_EQ(used[size_t(a)], 0);
    }

    // Photo 3 matched to photo 1 offers a third photo: pair 1-2 passes at
    // 16 degrees.
    b.match(1, 3);
    {
        test::OriLogCapture log;
        EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), int(b.list.size()), used, &b.stats, nullptr), a);
        EXPECT_NE(log.text().find("seed triplet selected min_angle=16.0 left=1 right=2 n_aligned=1 third=3"),
                  std::string::npos)
            << log.text();
    }

    // No pair reaches 16 degrees: no seed, whatever passes lower.
    b.stats[size_t(a)].median_ang = 15.0;
    std::vector<uint8_t> fresh;
    b.ctx->npair = 0;
    EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), int(b.list.size()), fresh, &b.stats, nullptr), -1);
}

TEST(SelectSeed, LaterIslandsNeedPositionsOnBothPhotos)
{
    SeedBlock b;
    const int a = b.at(1, 2), c = b.at(6, 7);
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    for (auto &s : b.stats)
        s.median_ang = 0.5;
    b.stats[size_t(a)].median_ang = 2.0;  // above the one-degree gate of later islands
    b.stats[size_t(c)].median_ang = 1.5;
    b.ctx->norient = 2;
    std::vector<uint8_t> used;
    const int n = int(b.list.size());
    b.ctx->poscfg.usepos = 0;
    EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), n, used, &b.stats, nullptr), -1);
    b.ctx->poscfg.usepos = 1;
    EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), n, used, &b.stats, nullptr), a);
    b.ctx->pht[1].pos.xs = 0.0;  // photo 2 without a valid position
    EXPECT_EQ(select_seed(b.ctx.get(), b.list.data(), n, used, &b.stats, nullptr), c);
}

// The kept matches of a working pair: the feature ids of the tracks both
// photos see, every other one left out.
void keep_every_other_track(vexa_t *ctx, const pair_t &pair, ori_pair_stats_t &stats)
{
    stats.matches.clear();
    int k = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const xpt_t *l = vexa_get_xpt(&ctx->wpt[i], pair.left), *r = vexa_get_xpt(&ctx->wpt[i], pair.right);
        if (l && r && k++ % 2 == 0) {
            mpt_t m{};
            m.left = l->id, m.right = r->id;
            stats.matches.push_back(m);
        }
    }
    stats.nmatch = stats.nkept = int(stats.matches.size());
}

TEST(BuildSeed, PlacesTheFirstIslandFromItsOwnCheckPoints)
{
    SeedBlock b;
    vexa_t *ctx = b.ctx.get();
    const int pos = b.at(1, 2);
    ASSERT_GE(pos, 0);
    const pair_t &pair = b.list[size_t(pos)];
    ori_pair_stats_t &stats = b.stats[size_t(pos)];
    keep_every_other_track(ctx, pair, stats);
    sfm_recon_t rec = sfm_recon_create(ctx);
    reset_recon(ctx, rec);

    test::OriLogCapture log;
    ASSERT_EQ(build_seed(ctx, rec, pair, &stats), 1);
    EXPECT_EQ(rec.nisland, 1);
    EXPECT_EQ(rec.island, 1);
    EXPECT_EQ(rec.ndir, 2);
    EXPECT_EQ(ctx->norient, 2);
    EXPECT_EQ(rec.island_of[0], 1);
    EXPECT_EQ(rec.island_of[1], 1);
    EXPECT_EQ(ctx->pht[0].scale, 1);
    EXPECT_EQ(ctx->pht[1].scale, 1);
    EXPECT_TRUE(rec.seedmap.empty());
    // Only the kept tracks were triangulated, in the frame of the left photo
    // with the base as unit: the right photo stays about one unit away.
    int with_coord = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        with_coord += ctx->wpt[i].coord;
    EXPECT_GT(with_coord, 50);
    EXPECT_LE(with_coord, stats.nkept);
    const exori_t &l = ctx->pht[0].ori, &r = ctx->pht[1].ori;
    EXPECT_NEAR(std::sqrt((r.xs - l.xs) * (r.xs - l.xs) + (r.ys - l.ys) * (r.ys - l.ys) + (r.zs - l.zs) * (r.zs - l.zs)),
                1.0, 0.05);
    const std::string text = log.text();
    EXPECT_NE(text.find("[ORI] seed island=1 left=1 right=2 nfeat=" + std::to_string(pair.nfeat)), std::string::npos)
        << text;
    EXPECT_NE(text.find("ndir=0 gps=0"), std::string::npos) << text;
    EXPECT_NE(text.find("[ORI] seed BA left=1 right=2 direct=" + std::to_string(stats.nmatch) + " accepted=" +
                        std::to_string(stats.nkept) + " result="),
              std::string::npos)
        << text;

    // Both photos oriented now: not again.
    EXPECT_EQ(build_seed(ctx, rec, pair, &stats), 0);
}

TEST(BuildSeed, LaterIslandsStartOnThePositions)
{
    SeedBlock b;
    vexa_t *ctx = b.ctx.get();
    const int pos = b.at(6, 7);
    ASSERT_GE(pos, 0);
    const pair_t &pair = b.list[size_t(pos)];
    sfm_recon_t rec = sfm_recon_create(ctx);
    reset_recon(ctx, rec);
    rec.nisland = 1;  // an island exists already

    {
        test::OriLogCapture log;
        EXPECT_EQ(build_seed(ctx, rec, pair, nullptr), 0);
        EXPECT_NE(log.text().find("seed skip left=6 right=7 (need GPS for later island)"), std::string::npos);
    }
    ctx->poscfg.usepos = 1;
    {
        // Both positions at one place: no similarity.
        const exori_t keep = ctx->pht[6].pos;
        ctx->pht[6].pos = ctx->pht[5].pos;
        test::OriLogCapture log;
        EXPECT_EQ(build_seed(ctx, rec, pair, nullptr), 0);
        EXPECT_NE(log.text().find("seed alignment failed"), std::string::npos);
        EXPECT_EQ(ctx->pht[5].ori.xs, 0.0);
        EXPECT_EQ(ctx->pht[6].ori.xs, 0.0);
        EXPECT_EQ(ctx->pht[5].scale, 0);
        ctx->pht[6].pos = keep;
    }
    // The POS are the truth: the seed lands on it.
    ASSERT_EQ(build_seed(ctx, rec, pair, nullptr), 1);
    EXPECT_EQ(rec.nisland, 2);
    EXPECT_EQ(rec.island_of[5], 2);
    for (int i : {5, 6}) {
        const exori_t &o = ctx->pht[i].ori, &t = b.block.exts[size_t(i)];
        EXPECT_NEAR(o.xs, t.xs, 0.05) << i;
        EXPECT_NEAR(o.ys, t.ys, 0.05) << i;
        EXPECT_NEAR(o.zs, t.zs, 0.05) << i;
    }
}

TEST(ResetRecon, ClearsTheStateAndRestoresNominalCameras)
{
    SeedBlock b;
    vexa_t *ctx = b.ctx.get();
    sfm_recon_t rec = sfm_recon_create(ctx);
    rec.npt = 5, rec.ndir = 3, rec.nisland = 2;
    rec.ipt.assign(rec.ipt.size(), 4);
    rec.island_of.assign(rec.island_of.size(), 1);
    rec.slot.assign(rec.slot.size(), 0);
    ctx->norient = 3;
    ctx->pht[0].scale = 1, ctx->pht[1].scale = -1;
    ctx->wpt[0].coord = 0, ctx->wpt[0].m = -2.0;
    ctx->wpt[1].coord = 1, ctx->wpt[1].m = -3.0;  // had coordinates: m kept
    ctx->cam[0].calib.fx += 10.0;

    reset_recon(ctx, rec);
    EXPECT_EQ(rec.npt + rec.ndir + rec.nisland + ctx->norient, 0);
    for (int i = 0; i < rec.nphoto; ++i) {
        EXPECT_EQ(rec.ipt[size_t(i)], 0);
        EXPECT_EQ(rec.island_of[size_t(i)], 0);
        EXPECT_EQ(ctx->pht[i].scale, 0);
    }
    for (int s : rec.slot)
        ASSERT_EQ(s, -1);
    for (int i = 0; i < ctx->nwpt; ++i)
        ASSERT_EQ(ctx->wpt[i].coord, 0);
    EXPECT_EQ(ctx->wpt[0].m, 0.0);
    EXPECT_EQ(ctx->wpt[1].m, -3.0);
    EXPECT_EQ(ctx->cam[0].calib.fx, ctx->cam[0].nominal.fx);
}

}  // namespace
}  // namespace varelto::orientation
