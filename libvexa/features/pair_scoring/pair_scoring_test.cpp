// The match test and the visual-index pairs on synthetic strips (photos
// sharing scene descriptors with their neighbours); the match test on
// block-small is a step of the block-small chain
// (match_test_block_small_chain_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/testing/feature_project.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::Descriptor;
using varelto::test::ProgressWatch;
using varelto::test::ScratchDir;
using varelto::test::SearchProject;
using varelto::test::strip;

using PairRow = std::tuple<int, int, int>;  // left, right, ntest

std::vector<PairRow> listed(const vexa_t *ctx)
{
    std::vector<PairRow> out;
    for (int i = 0; i < ctx->npair; ++i) out.emplace_back(ctx->pair[i].left, ctx->pair[i].right, ctx->pair[i].ntest);
    return out;
}

// The project's pair table as a fresh context reads it.
std::vector<PairRow> stored(const vexa_t *ctx)
{
    Context c;
    std::strcpy(c->path, ctx->path);
    vexa_import_pair(c.get());
    return listed(c.get());
}

int ntest_of(const vexa_t *ctx, int left, int right)
{
    for (int i = 0; i < ctx->npair; ++i)
        if (ctx->pair[i].left == left && ctx->pair[i].right == right) return ctx->pair[i].ntest;
    return -99;
}

// Photos 1..5 of SIFT-like descriptors (sparse, length 512): photo i sees
// scene descriptors 100 (i - 1) .. 100 (i - 1) + 199 with noise, so
// neighbours share half their scene.
std::vector<std::vector<Descriptor>> sift_strip()
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto make = [](std::array<double, 128> raw) {
        double norm = 0;
        for (double x : raw) norm += x * x;
        Descriptor d{};
        for (int k = 0; k < 128; ++k) d[k] = static_cast<uint8_t>(std::min(255.0, 512.0 * raw[k] / std::sqrt(norm)));
        return d;
    };
    std::vector<std::array<double, 128>> scene(600);
    for (auto &raw : scene)
        for (double &x : raw) x = unit(rng) < 0.6 ? 0.0 : unit(rng);
    std::vector<std::vector<Descriptor>> photos(5);
    for (int i = 0; i < 5; ++i)
        for (int k = 100 * i; k < 100 * i + 200; ++k) {
            auto raw = scene[static_cast<size_t>(k)];
            for (double &x : raw) x = std::max(0.0, x + 0.03 * (unit(rng) - 0.5));
            photos[static_cast<size_t>(i)].push_back(make(raw));
        }
    return photos;
}

TEST(MatchTest, ScoresOnlyUntestedPairsOfKnownPhotos)
{
    auto photos = sift_strip();
    // Photo 6 holds every descriptor of photo 1 twice: no match passes the
    // ratio test. Photo 7 has no features.
    std::vector<Descriptor> twice;
    for (const Descriptor &d : photos[0]) twice.insert(twice.end(), {d, d});
    photos.push_back(twice);
    photos.push_back({});
    SearchProject p(photos);
    ASSERT_TRUE(p.ok);
    p.add_pair(1, 2, 0);
    p.add_pair(2, 3, 0);
    p.add_pair(1, 3, 0, 7);   // tested before
    p.add_pair(3, 4, 0, -1);  // tested before, no match
    p.add_pair(1, 6, 0);
    p.add_pair(1, 4, 0);
    p.add_pair(1, 7, 0);      // no features in 7
    p.add_pair(2, 99, 0);     // unknown photo
    vexa_t *ctx = p.ctx.get();
    ASSERT_EQ(vexa_export_pair(ctx), 1);

    {
        ProgressWatch watch;
        vexa_test_match(ctx);
        EXPECT_EQ(watch.begins, 1);
    }
    // Neighbours share 100 scene descriptors, photos 1 and 4 none.
    EXPECT_GT(ntest_of(ctx, 1, 2), 25);
    EXPECT_LE(ntest_of(ctx, 1, 2), 100);
    EXPECT_GT(ntest_of(ctx, 2, 3), 25);
    EXPECT_LT(ntest_of(ctx, 1, 4), 5);
    EXPECT_NE(ntest_of(ctx, 1, 4), 0);
    EXPECT_EQ(ntest_of(ctx, 1, 3), 7);
    EXPECT_EQ(ntest_of(ctx, 3, 4), -1);
    EXPECT_EQ(ntest_of(ctx, 1, 6), -1);
    EXPECT_EQ(ntest_of(ctx, 1, 7), 0);
    EXPECT_EQ(ntest_of(ctx, 2, 99), 0);
    EXPECT_EQ(stored(ctx), listed(ctx));

    // Only the untestable pairs are left with ntest 0; a context whose pairs
    // all carry a score starts no progress phase.
    for (int i = 0; i < ctx->npair; ++i)
        if (ctx->pair[i].ntest == 0) ctx->pair[i].ntest = 1;
    const auto before = listed(ctx);
    ProgressWatch watch;
    vexa_test_match(ctx);
    EXPECT_EQ(watch.begins, 0);
    EXPECT_EQ(listed(ctx), before);
}

// block-small with OpenCV SIFT features: pairs whose true footprints overlap
// by more than 30 % score far above pairs that do not overlap.
class VisualIndex : public ::testing::Test {
protected:
    static constexpr int kPhotos = 24;
    void SetUp() override
    {
        auto photos = strip(kPhotos, 300, 400, 9);
        photos.push_back({});  // photo 25 has no features
        project_ = std::make_unique<SearchProject>(photos);
        ASSERT_TRUE(project_->ok);
        project_->add_pair(1, 20, 500);  // matched, still dropped
        project_->ctx->featcfg.npair = 4;
    }
    std::unique_ptr<SearchProject> project_;
};

TEST_F(VisualIndex, NeighboursBecomePairsAndRunsAgree)
{
    vexa_t *ctx = project_->ctx.get();
    ASSERT_EQ(vexa_sift_match_visual_index(ctx), 1);
    const auto first = listed(ctx);
    EXPECT_EQ(stored(ctx), first);

    std::map<int, int> degree;
    std::set<std::pair<int, int>> pairs;
    for (const auto &[l, r, ntest] : first) {
        EXPECT_LT(l, r);
        EXPECT_GE(ntest, 10);  // trunc(similarity x 1024) of at least 0.01
        pairs.insert({l, r});
        ++degree[l];
        ++degree[r];
    }
    EXPECT_FALSE(pairs.count({1, 20}));
    EXPECT_EQ(degree.count(kPhotos + 1), 0u);  // the photo without features
    // At most 4 proposals per photo; a pair proposed from both sides counts once.
    EXPECT_LE(first.size(), 4u * kPhotos);
    for (const auto &[photo, d] : degree) EXPECT_LE(d, 8) << photo;
    // Each photo's two nearest neighbours on either side.
    for (int id = 1; id <= kPhotos; ++id)
        for (int d : {1, 2}) {
            if (id + d <= kPhotos) {
                EXPECT_TRUE(pairs.count({id, id + d})) << id << "-" << id + d;
            }
        }

    ASSERT_EQ(vexa_sift_match_visual_index(ctx), 1);
    EXPECT_EQ(listed(ctx), first);

    // One proposal per photo: its nearest neighbour alone.
    ctx->featcfg.npair = 1;
    ASSERT_EQ(vexa_sift_match_visual_index(ctx), 1);
    EXPECT_LE(ctx->npair, kPhotos);
    for (const auto &[l, r, ntest] : listed(ctx)) EXPECT_EQ(r - l, 1) << l << "-" << r;
}

TEST(VisualIndexEmpty, NoPairsOrNoFeaturesChangeNothing)
{
    SearchProject p(strip(4, 20, 10, 3));
    ASSERT_TRUE(p.ok);
    {
        ProgressWatch watch;
        EXPECT_EQ(vexa_sift_match_visual_index(p.ctx.get()), 0);
        EXPECT_EQ(watch.begins, 0);
        EXPECT_EQ(p.ctx->npair, 0);
    }
    SearchProject bare({{}, {}, {}});
    ASSERT_TRUE(bare.ok);
    bare.add_pair(1, 3, 12);
    EXPECT_EQ(vexa_sift_match_visual_index(bare.ctx.get()), 0);
    EXPECT_EQ(listed(bare.ctx.get()), (std::vector<PairRow>{{1, 3, 0}}));
}

}  // namespace
}  // namespace varelto
