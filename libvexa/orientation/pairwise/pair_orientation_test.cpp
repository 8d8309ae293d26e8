// Pairwise relative orientation: the working list from the tracks, the
// geometry estimated from the tracks, the pose and check points of one pair
// on synthetic two-views, and the parallel stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "geometry/testing/synthetic_pair.h"
#include "orientation/log/ori_log_capture.h"
#include "orientation/pairwise/pairwise.h"

namespace varelto::orientation {
namespace {

using geometry::test::PairOptions;
using geometry::test::SyntheticPair;
using varelto::test::Context;

// A context with the pair's two photos (ids 1, 2), its tracks and one
// working pair; the statistics hold the matches when asked.
struct TwoView {
    Context ctx;
    SyntheticPair truth;
    pair_t pair{};
    ori_pair_stats_t stats;

    TwoView(const PairOptions &opt, bool with_matches = true) : truth(geometry::test::make_pair(opt))
    {
        geometry::test::load_block(ctx.get(), geometry::test::pair_block(truth));
        pair.left = 1, pair.right = 2;
        pair.ncoin = pair.nfeat = int(truth.points.size());
        if (with_matches) {
            stats.matches = geometry::test::pair_matches(truth);
            stats.nmatch = int(stats.matches.size());
        }
    }
    int orient() { return pair_relative_orientation(ctx.get(), &pair, nullptr, &stats); }
};

PairOptions clean_pair(double dx, double dy, double dz)
{
    PairOptions opt;
    opt.n = 500;
    opt.noise = 0.3;
    opt.outliers = 0.0;
    opt.direction[0] = dx, opt.direction[1] = dy, opt.direction[2] = dz;
    return opt;
}

// The intersection angle (degrees) of a true point seen from both photos.
double true_angle(const SyntheticPair &p, const wpt_t &w)
{
    const double a[3] = {w.x - p.ext1.xs, w.y - p.ext1.ys, w.z - p.ext1.zs};
    const double b[3] = {w.x - p.ext2.xs, w.y - p.ext2.ys, w.z - p.ext2.zs};
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) /
                     (std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / M_PI;
}

TEST(PairRelativeOrientation, TwoViewGivesTheTruePoseAndCheckPoints)
{
    struct Case {
        double dx, dy, dz;
        int disp;
    };
    // Horizontal, vertical and 45 degrees: (1 - z^2) 1000 / (1 + z^2).
    for (const Case c : {Case{1, 0.3, 0, 1000}, Case{0, 0, 1, 0}, Case{1, 0, 1, 333}}) {
        SCOPED_TRACE(c.disp);
        TwoView v(clean_pair(c.dx, c.dy, c.dz));
        ASSERT_EQ(v.orient(), 1);
        const exori_t ro{v.pair.xs, v.pair.ys, v.pair.zs, v.pair.phi, v.pair.omega, v.pair.kapa, 0};
        EXPECT_LT(geometry::test::baseline_error_deg(ro, v.truth.ext2), 0.05);
        EXPECT_LT(geometry::test::rotation_error_deg(ro, v.truth.ext2), 0.05);
        EXPECT_NEAR(std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs), 1.0, 1e-12);
        EXPECT_EQ(v.pair.disp, c.disp);
        EXPECT_GT(v.pair.rms, 0.0);
        EXPECT_LT(v.pair.rms, 1.0);

        // Every correspondence is an inlier; nearly all become check points,
        // and their feature ids come back in the kept matches.
        const int n = int(v.truth.points.size());
        EXPECT_GE(v.pair.ncheck, n * 9 / 10);
        EXPECT_LE(v.pair.ncheck, n);
        ASSERT_EQ(v.stats.nkept, v.pair.ncheck);
        for (int k = 0; k < v.stats.nkept; ++k)
            ASSERT_EQ(v.stats.matches[size_t(k)].left, v.stats.matches[size_t(k)].right);
        EXPECT_GT(v.pair.overlap, 0);
        EXPECT_LE(v.pair.overlap, 2000 * 1500);

        // The median angle is the centre of the quarter-degree bin that holds
        // the true median; the mean is close to the true mean.
        std::vector<double> angles;
        double sum = 0;
        for (const wpt_t &w : v.truth.points)
            angles.push_back(true_angle(v.truth, w)), sum += angles.back();
        std::sort(angles.begin(), angles.end());
        const double true_median = angles[(angles.size() - 1) / 2];
        EXPECT_DOUBLE_EQ(std::fmod(v.stats.median_ang * 4.0, 1.0), 0.5) << v.stats.median_ang;
        EXPECT_NEAR(v.stats.median_ang, true_median, 0.25 + 0.02);
        EXPECT_NEAR(v.stats.mean_ang, sum / double(angles.size()), 0.05);
    }
}

TEST(PairRelativeOrientation, TracksAloneNeedAGivenMatrix)
{
    // Without matches the shared tracks are the correspondences; the pose
    // needs a fundamental or essential matrix of the pair.
    TwoView v(clean_pair(1, 0, 0), false);
    EXPECT_EQ(v.orient(), 0);
    EXPECT_EQ(v.pair.ncheck, 0);

    double E[9];
    geometry::test::true_essential(v.truth, E);
    set_pair_matrix(v.pair, PairMatrix::essential, E);
    EXPECT_EQ(v.orient(), 2);
    EXPECT_GT(v.pair.ncheck, 450);
    EXPECT_EQ(v.stats.nkept, 0);  // nothing to keep without matches

    double F[9];
    ext2fund(&v.truth.cam1, &v.truth.cam2, &v.truth.ext1, &v.truth.ext2, F);
    set_pair_matrix(v.pair, PairMatrix::fundamental, F);
    EXPECT_EQ(v.orient(), 1);
    EXPECT_GT(v.pair.ncheck, 450);
}

TEST(PairRelativeOrientation, FailuresAreLoggedWithTheirReason)
{
    struct Case {
        const char *name;
        PairOptions opt;
        const char *expect;
    };
    // A base of 0.05 at depths 4..8 puts the 25th-percentile depth beyond
    // 50 baselines; 90 matches cannot give 100 inliers (the 90 tracks alone
    // would do, with a matrix given).
    PairOptions short_base = clean_pair(1, 0, 0);
    short_base.baseline = 0.05, short_base.noise = 0.0;
    PairOptions few = clean_pair(1, 0, 0);
    few.n = 90;
    for (const Case &c : {Case{"short base", short_base, "pose=1 short_base=1 base_ratio=0.0083 ncheck=0"},
                          Case{"few inliers", few, "pose=0 short_base=0 base_ratio=-1.0000 ncheck=0"}}) {
        SCOPED_TRACE(c.name);
        test::OriLogCapture log;
        TwoView v(c.opt);
        double F[9];
        ext2fund(&v.truth.cam1, &v.truth.cam2, &v.truth.ext1, &v.truth.ext2, F);
        set_pair_matrix(v.pair, PairMatrix::fundamental, F);
        v.pair.ncheck = 7, v.pair.disp = 9, v.pair.overlap = 11;  // stale values are cleared
        EXPECT_EQ(v.orient(), 0);
        EXPECT_EQ(v.pair.ncheck, 0);
        EXPECT_EQ(v.pair.disp, 0);
        EXPECT_EQ(v.pair.overlap, 0);
        EXPECT_EQ(v.stats.nkept, 0);
        EXPECT_EQ(v.stats.median_ang, 0.0);
        const std::string text = log.text();
        EXPECT_NE(text.find("[ORI] RO left=1 right=2"), std::string::npos) << text;
        EXPECT_NE(text.find(c.expect), std::string::npos) << text;
        EXPECT_NE(text.find("min_ang=-1.00 mean_ang=-1.00"), std::string::npos) << text;

        // The few-inlier pair orients from its tracks once no matches are given.
        if (c.opt.n == 90) {
            v.stats = ori_pair_stats_t{};
            EXPECT_EQ(v.orient(), 1);
        }
    }
}

TEST(PairRelativeOrientation, MissingPhotoOrCameraFailsSilently)
{
    test::OriLogCapture log;
    TwoView v(clean_pair(1, 0, 0));
    v.pair.right = 9;
    EXPECT_EQ(v.orient(), 0);
    v.pair.right = 2;
    v.ctx->pht[1].icam = 77;
    EXPECT_EQ(v.orient(), 0);
    EXPECT_EQ(log.text(), "");
}

TEST(BuildTrackPairs, OneSortedEntryPerLinkedPhotoPair)
{
    Context ctx;
    for (int i = 0; i < 4; ++i)
        ctx.add_photo();
    ctx.add_point({3, 1, 2});
    ctx.add_point({2, 3});
    ctx.add_point({4});           // a single observation links nothing
    ctx.add_point({1, 3});
    ctx.add_pair(1, 3);
    ctx->pair[0].nfeat = 321, ctx->pair[0].f1 = 0.5, ctx->pair[0].ncheck = 9, ctx->pair[0].disp = 4;
    ctx.add_pair(1, 2);  // not sorted: found all the same
    ctx->pair[1].nfeat = 123;

    std::vector<pair_t> list;
    ASSERT_EQ(build_track_pairs(ctx.get(), list), 3);
    struct Want {
        int left, right, ncoin, nfeat;
    };
    const Want want[] = {{1, 2, 1, 123}, {1, 3, 2, 321}, {2, 3, 2, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].left, want[i].left);
        EXPECT_EQ(list[i].right, want[i].right);
        EXPECT_EQ(list[i].ncoin, want[i].ncoin) << i;
        EXPECT_EQ(list[i].nfeat, want[i].nfeat) << i;
        EXPECT_EQ(list[i].ncheck, 0);
        EXPECT_EQ(list[i].disp, 0);
    }
    EXPECT_EQ(list[1].f1, 0.5);

    Context lonely;
    lonely.add_photo();
    lonely.add_point({1});
    EXPECT_EQ(build_track_pairs(lonely.get(), list), 0);
    EXPECT_TRUE(list.empty());
}

// A strip block (a camera without distortion) loaded as tracks with 0.3 px
// noise, no photo oriented; `exact` keeps the noise-free observations.
struct StripTracks {
    Context ctx;
    geometry::test::Block exact;

    explicit StripTracks(int points = 1500)
    {
        geometry::test::StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 5, spec.points = points, spec.seed = 11;
        cam_param_t cam = geometry::test::strip_camera();
        cam.k1 = cam.k2 = cam.p1 = cam.p2 = 0.0;
        exact = geometry::test::make_strip_block(spec, cam);
        geometry::test::Block noisy = exact;
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0.0, 0.3);
        for (auto &obs : noisy.observations)
            for (xpt_t &o : obs)
                o.u += noise(rng), o.v += noise(rng);
        geometry::test::load_block(ctx.get(), noisy);
        for (int i = 0; i < ctx->npht; ++i)
            ctx->pht[i].scale = 0;
    }
};

TEST(TrackPairGeometry, EstimatesMatricesOfTheStrongestPairs)
{
    StripTracks s;
    std::vector<pair_t> list;
    const int n = build_track_pairs(s.ctx.get(), list);
    ASSERT_GT(n, 10);
    // One pair keeps a given matrix.
    const double given[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    set_pair_matrix(list[0], PairMatrix::fundamental, given);

    test::OriLogCapture log;
    const int estimated = estimate_track_pair_geometry(s.ctx.get(), list.data(), n);
    EXPECT_GT(estimated, 5);
    double F[9];
    pair_matrix(list[0], PairMatrix::fundamental, F);
    EXPECT_TRUE(std::equal(F, F + 9, given));

    // The estimated matrices fit the exact observations of their pairs.
    int with_f = 0;
    for (int i = 1; i < n; ++i) {
        const pair_t &p = list[size_t(i)];
        if (!pair_matrix_present(p, PairMatrix::fundamental))
            continue;
        ++with_f;
        EXPECT_GE(p.ncoin, 50);
        pair_matrix(p, PairMatrix::fundamental, F);
        std::vector<double> errors;
        for (size_t k = 0; k < s.exact.points.size(); ++k) {
            const auto &ph = s.exact.photos[k];
            const auto l = std::find(ph.begin(), ph.end(), p.left - 1), r = std::find(ph.begin(), ph.end(), p.right - 1);
            if (l != ph.end() && r != ph.end())
                errors.push_back(std::sqrt(sampson_error(&s.exact.observations[k][size_t(l - ph.begin())],
                                                         &s.exact.observations[k][size_t(r - ph.begin())], F)));
        }
        ASSERT_FALSE(errors.empty());
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors[errors.size() / 2], 2.0) << p.left << "-" << p.right;
    }
    EXPECT_EQ(with_f, estimated);
    EXPECT_NE(log.text().find("[ORI] track geometry: pairs=" + std::to_string(n)), std::string::npos) << log.text();

    // With no photo seeing 50 tracks nothing is done and nothing logged.
    StripTracks sparse(40);
    std::vector<pair_t> few;
    test::OriLogCapture quiet;
    const int m = build_track_pairs(sparse.ctx.get(), few);
    EXPECT_EQ(estimate_track_pair_geometry(sparse.ctx.get(), few.data(), m), 0);
    EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace varelto::orientation

namespace varelto::orientation {
namespace {

TEST(TrackPairGeometry, AtMostEightPairsPerPhoto)
{
    // Twelve photos over the same ground: all 66 pairs share their tracks.
    geometry::test::StripBlockSpec spec;
    spec.strips = 1, spec.per_strip = 12, spec.base = 2.0, spec.points = 400, spec.seed = 3;
    cam_param_t cam = geometry::test::strip_camera();
    cam.k1 = cam.k2 = cam.p1 = cam.p2 = 0.0;
    Context ctx;
    geometry::test::load_block(ctx.get(), geometry::test::make_strip_block(spec, cam));
    std::vector<pair_t> list;
    const int n = build_track_pairs(ctx.get(), list);
    ASSERT_EQ(n, 66);
    test::OriLogCapture log;
    const int estimated = estimate_track_pair_geometry(ctx.get(), list.data(), n);
    // Two metres of base at 100 m: the homographies explain the tracks.
    const std::string text = log.text();
    int selected = 0, fund = 0, homo = 0;
    const size_t at = text.find("pairs=66 eligible=66 selected=");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "pairs=66 eligible=66 selected=%d estimated_fund=%d estimated_homo=%d",
                          &selected, &fund, &homo),
              3);
    EXPECT_LE(selected, 48);  // four per photo
    EXPECT_GT(selected, 40);
    EXPECT_EQ(fund, estimated);
    EXPECT_EQ(homo, selected);
    std::vector<int> degree(13, 0);
    int with_h = 0;
    for (const pair_t &p : list)
        if (pair_matrix_present(p, PairMatrix::homography))
            ++degree[size_t(p.left)], ++degree[size_t(p.right)], ++with_h;
    EXPECT_EQ(with_h, selected);
    for (int id = 1; id <= 12; ++id) {
        EXPECT_GE(degree[size_t(id)], 2) << id;
        EXPECT_LE(degree[size_t(id)], 8) << id;
    }
}

TEST(PairwiseStage, SameResultsOnOneAndFourThreads)
{
    StripTracks s;
    std::vector<pair_t> list;
    const int n = build_track_pairs(s.ctx.get(), list);
    estimate_track_pair_geometry(s.ctx.get(), list.data(), n);
    const int min_track = 20;

    struct Run {
        std::vector<pair_t> list;
        PairwiseSummary summary;
        int steps = 0;
    };
    auto run = [&](int threads) {
        Run r;
        r.list = list;
        vexa_begin_prog(s.ctx.get(), n, "Relative orientation...");
        r.summary = pairwise_relative_orientation(s.ctx.get(), r.list.data(), n, nullptr, min_track, 0, threads);
        vexa_prog_t prog{};
        vexa_get_prog(s.ctx.get(), &prog);
        r.steps = prog.step;
        vexa_end_prog(s.ctx.get());
        return r;
    };
    const Run one = run(1), four = run(4);
    ASSERT_EQ(one.list.size(), four.list.size());
    EXPECT_EQ(std::memcmp(one.list.data(), four.list.data(), sizeof(pair_t) * one.list.size()), 0);
    EXPECT_EQ(std::memcmp(&one.summary, &four.summary, sizeof one.summary), 0);
    EXPECT_EQ(one.steps, n);
    EXPECT_EQ(four.steps, n);

    // Counters: every pair skipped or tried; buckets over the tried pairs.
    const PairwiseSummary &c = four.summary;
    int below = 0, best = 0;
    for (const pair_t &p : four.list)
        below += p.ncoin < min_track, best = std::max(best, p.ncheck);
    EXPECT_EQ(c.skip, below);
    EXPECT_EQ(c.skip + c.tried, n);
    EXPECT_GT(c.pose_ok, 5);
    EXPECT_EQ(c.tri_killed, 0);
    EXPECT_EQ(c.buckets[0] + c.buckets[1] + c.buckets[2] + c.buckets[3] + c.buckets[4], c.tried);
    EXPECT_EQ(c.max_ncheck, best);

    test::OriLogCapture log;
    log_pairwise_summary(four.list.data(), n, c, min_track);
    const std::string text = log.text();
    EXPECT_NE(text.find("[ORI] RO summary skip=" + std::to_string(c.skip) + " tried=" + std::to_string(c.tried)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ncheck=" + std::to_string(best)), std::string::npos) << text;
}

}  // namespace
}  // namespace varelto::orientation
