// The pairwise orientation and the seed on real features of block-small:
// six photos of two strips, extracted and matched at small settings, merged
// into tracks; the chosen seed pair must carry the true relative pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "geometry/testing/synthetic_pair.h"
#include "orientation/seeds/seeds.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

// Photos 1-3 of the first strip and 12-14 of the second, which overlaps them.
constexpr int kPhotos[] = {1, 2, 3, 12, 13, 14};

std::string image_path(int k)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", k);
    return (varelto::test::shared_data_dir() / "block-small" / "images" / name).string();
}

// The engine orientation of a truth image (projection centre, angles).
exori_t true_pose(const truth::Image &image)
{
    return exori_t{image.centre[0], image.centre[1], image.centre[2], image.phi, image.omega, image.kapa, 0.0};
}

TEST(SeedBlockSmall, SeedPairCarriesTheTrueRelativePose)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;

    varelto::test::ScratchDir dir;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    for (int k : kPhotos)
        ASSERT_GT(context.add_photo(image_path(k).c_str()), 0);
    // The true camera; the features carry OpenCV's pixel origin (the centre
    // of the first pixel), half a pixel from the engine's.
    cam_t cam = truth::camera_record(block);
    cam.nominal.cx -= 0.5, cam.nominal.cy += 0.5;
    cam.calib = cam.nominal;
    const int cam_id = vexa_insert_cam_direct(ctx, &cam);
    for (int i = 0; i < ctx->npht; ++i)
        ctx->pht[i].icam = cam_id;
    ctx->featcfg.nfeat = 2000;
    ASSERT_EQ(vexa_export(ctx, dir.file("seed.qva").c_str()), 1);
    ASSERT_EQ(vexa_feat_all(ctx), 1);

    // Every pair of photos is a candidate; accepted pairs keep their matches.
    for (int a = 0; a < ctx->npht; ++a)
        for (int b = a + 1; b < ctx->npht; ++b)
            context.add_pair(ctx->pht[a].id, ctx->pht[b].id);
    ASSERT_EQ(vexa_begin_import_fpt(ctx), 1);
    ASSERT_EQ(vexa_begin_export_match(ctx), 1);
    int matched = 0;
    for (int i = 0; i < ctx->npair; ++i) {
        std::vector<mpt_t> out;
        const int n = sift_match_pair(ctx, &ctx->pair[i], -1, nullptr, -1, out, nullptr, nullptr);
        if (n > 0) {
            ASSERT_EQ(vexa_export_match(ctx, ctx->pair[i].left, ctx->pair[i].right, n, out.data()), 1);
            ++matched;
        }
    }
    vexa_end_export_match(ctx);
    vexa_end_import_fpt(ctx);
    ASSERT_GE(matched, 6);
    testing::internal::CaptureStderr();
    const int merged = vexa_merge_sift_match(ctx, ctx->npair, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(merged, 1);
    ASSERT_GT(ctx->nwpt, 500);

    // The pairwise stage as the orientation runs it.
    std::vector<pair_t> list;
    const int n = build_track_pairs(ctx, list);
    ASSERT_GE(n, matched);
    estimate_track_pair_geometry(ctx, list.data(), n);
    std::vector<ori_pair_stats_t> stats;
    const int maxnx = read_working_pair_matches(ctx, list.data(), n, stats);
    int coin = 0;
    for (const pair_t &p : list)
        coin += p.ncoin;
    const int min_track = std::clamp(coin / n, 10, 50);
    const PairwiseSummary summary = pairwise_relative_orientation(ctx, list.data(), n, &stats, min_track, maxnx);
    ASSERT_GT(summary.max_ncheck, 100);

    // Every pair with enough check points carries its true relative pose,
    // not only the one chosen: on this nearly flat ground the refinement
    // has a second minimum near the true pose, reached from some starts.
    auto truth_between = [&](const pair_t &p) {
        const exori_t l = true_pose(block.images[size_t(kPhotos[p.left - 1] - 1)]);
        const exori_t r = true_pose(block.images[size_t(kPhotos[p.right - 1] - 1)]);
        sim3_t s;
        seq_from_ext2(&l, &r, &s);
        exori_t t{};
        ext_from_sim3(&s, &t);
        return t;
    };
    for (const pair_t &p : list) {
        if (p.ncheck < 100) continue;
        const exori_t e{p.xs, p.ys, p.zs, p.phi, p.omega, p.kapa, 0.0}, t = truth_between(p);
        EXPECT_LT(geometry::test::rotation_error_deg(e, t), 0.1) << p.left << "-" << p.right;
        EXPECT_LT(geometry::test::baseline_error_deg(e, t), 0.5) << p.left << "-" << p.right;
    }

    sfm_recon_t rec = sfm_recon_create(ctx);
    reset_recon(ctx, rec);
    const std::vector<int> strong = count_strong_pairs(ctx, list.data(), n);
    std::vector<uint8_t> used;
    const int seed = select_seed(ctx, list.data(), n, used, &stats, &strong);
    ASSERT_GE(seed, 0);
    const pair_t &pair = list[size_t(seed)];

    // Photo ids are positions in kPhotos + 1; the truth images are in order.
    const exori_t left = true_pose(block.images[size_t(kPhotos[pair.left - 1] - 1)]);
    const exori_t right = true_pose(block.images[size_t(kPhotos[pair.right - 1] - 1)]);
    sim3_t rel;
    seq_from_ext2(&left, &right, &rel);
    exori_t truth_ro{};
    ext_from_sim3(&rel, &truth_ro);
    const exori_t ro{pair.xs, pair.ys, pair.zs, pair.phi, pair.omega, pair.kapa, 0.0};
    EXPECT_LT(geometry::test::rotation_error_deg(ro, truth_ro), 0.1) << pair.left << "-" << pair.right;
    EXPECT_LT(geometry::test::baseline_error_deg(ro, truth_ro), 0.5) << pair.left << "-" << pair.right;
    EXPECT_GE(pair.ncheck, 100);

    // The seed, adjusted, keeps that pose.
    testing::internal::CaptureStderr();
    const int built = build_seed(ctx, rec, pair, &stats[size_t(seed)]);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(built, 1);
    EXPECT_EQ(rec.ndir, 2);
    sim3_t adjusted;
    seq_from_ext2(&vexa_get_pht(ctx, pair.left)->ori, &vexa_get_pht(ctx, pair.right)->ori, &adjusted);
    exori_t seed_ro{};
    ext_from_sim3(&adjusted, &seed_ro);
    EXPECT_LT(geometry::test::rotation_error_deg(seed_ro, truth_ro), 0.1);
    EXPECT_LT(geometry::test::baseline_error_deg(seed_ro, truth_ro), 0.5);
}

}  // namespace
}  // namespace varelto::orientation
