// The overlapping-image search: a synthetic strip whose photos share scene
// descriptors with their two neighbours on each side, the rules for earlier
// pairs, cancellation and memory failure at every stage, and the callback
// entry. The ranking of block-small's truly overlapping photos is a step of
// the block-small chain (bow_pair_search_block_small_chain_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bow_pair_search.h"
#include "core/testing/store_fixture.h"
#include "features/testing/feature_project.h"
#include "core/util/mutex_lock.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;
using varelto::test::Descriptor;
using varelto::test::SearchProject;
using varelto::test::strip;

using BowPairRow = std::tuple<int, int, int, int, double>;  // left, right, ntest, nfeat, f1

std::vector<BowPairRow> rows(const pair_t *p, int n)
{
    std::vector<BowPairRow> out;
    for (int i = 0; i < n; ++i) out.emplace_back(p[i].left, p[i].right, p[i].ntest, p[i].nfeat, p[i].f1);
    return out;
}

std::vector<BowPairRow> listed_bow_pairs(const vexa_t *ctx) { return rows(ctx->pair, ctx->npair); }

// The project's pair table as a fresh context reads it.
std::vector<BowPairRow> stored_bow_pairs(const vexa_t *ctx)
{
    Context c;
    std::strcpy(c->path, ctx->path);
    vexa_import_pair(c.get());
    return listed_bow_pairs(c.get());
}

// Every candidate that the callback entry reports, by reporting photo id.
struct Reported {
    std::map<int, std::vector<std::pair<int, int>>> lists;  // photo -> (other, score)
    int calls = 0;
    static void cb(void *user, int32_t photo, int32_t other, int32_t score)
    {
        auto *r = static_cast<Reported *>(user);
        r->lists[photo].emplace_back(other, score);
        ++r->calls;
    }
};

using varelto::test::ProgressWatch;

class StripSearch : public ::testing::Test {
protected:
    static constexpr int kPhotos = 30;
    void SetUp() override { ASSERT_TRUE(project_.ok); }
    SearchProject project_{strip(kPhotos, 40, 60, 7)};
};

TEST_F(StripSearch, NeighboursRankFirstAndPairsMergeTheirScores)
{
    vexa_t *ctx = project_.ctx.get();
    std::vector<uint8_t> mask(kPhotos, 1);
    Reported r;
    ASSERT_EQ(vexa_find_more_bow_pairs(ctx, mask.data(), 4, Reported::cb, &r), 1);
    EXPECT_EQ(ctx->npair, 0);  // the callback entry leaves the list alone
    for (int id = 1; id <= kPhotos; ++id) {
        std::set<int> truth;
        for (int d : {-2, -1, 1, 2})
            if (id + d >= 1 && id + d <= kPhotos) truth.insert(id + d);
        const auto &list = r.lists[id];
        ASSERT_GE(list.size(), truth.size()) << id;
        std::set<int> top;
        for (size_t k = 0; k < truth.size(); ++k) top.insert(list[k].first);
        EXPECT_EQ(top, truth) << "photo " << id;
        EXPECT_LE(list.size(), 4u);
        // Two shared units weigh more than one.
        for (size_t k = 1; k < list.size(); ++k) EXPECT_LE(list[k].second, list[k - 1].second);
        if (id > 2 && id < kPhotos - 1) {
            EXPECT_GT(std::min(list[0].second, list[1].second), std::max(list[2].second, list[3].second));
        }
    }

    // The pair list: each proposed pair once, ntest the root mean square of
    // the scores of the photos that proposed it.
    ctx->featcfg.npair = 4;
    ASSERT_EQ(vexa_gen_pair(ctx), 1);
    std::map<std::pair<int, int>, std::vector<int>> proposals;
    for (const auto &[photo, list] : r.lists)
        for (auto [other, score] : list) proposals[{std::min(photo, other), std::max(photo, other)}].push_back(score);
    ASSERT_EQ(ctx->npair, static_cast<int>(proposals.size()));
    int both = 0;
    for (int k = 0; k < ctx->npair; ++k) {
        const pair_t &p = ctx->pair[k];
        if (k > 0) {
            EXPECT_LT(std::make_pair(ctx->pair[k - 1].left, ctx->pair[k - 1].right), std::make_pair(p.left, p.right));
        }
        const auto &s = proposals[{p.left, p.right}];
        ASSERT_FALSE(s.empty());
        const int expect = s.size() == 1 ? s[0] : static_cast<int>(std::sqrt((s[0] * s[0] + s[1] * s[1]) / 2));
        EXPECT_EQ(p.ntest, expect) << p.left << "-" << p.right;
        both += s.size() == 2;
    }
    EXPECT_GE(both, 2 * kPhotos - 3);  // every true neighbour pair

    // The table holds the list, and a second run gives the same table.
    const auto first = stored_bow_pairs(ctx);
    EXPECT_EQ(first, listed_bow_pairs(ctx));
    ASSERT_EQ(vexa_gen_pair(ctx), 1);
    EXPECT_EQ(stored_bow_pairs(ctx), first);
}

TEST_F(StripSearch, EarlierPairsKeptOnlyWithMatches)
{
    vexa_t *ctx = project_.ctx.get();
    ctx->featcfg.npair = 4;
    project_.add_pair(1, 2, 40, 3, 0.5);     // matched, proposed again
    project_.add_pair(1, 30, 50, 7, 0.25);   // matched, no longer proposed
    project_.add_pair(5, 20, 0, 9);          // unmatched: dropped
    project_.add_pair(10, 11, 0, 9);         // unmatched but proposed: a new record
    ASSERT_EQ(vexa_gen_pair(ctx), 1);

    std::map<std::pair<int, int>, BowPairRow> by_pair;
    for (const auto &row : listed_bow_pairs(ctx)) by_pair[{std::get<0>(row), std::get<1>(row)}] = row;
    EXPECT_EQ(by_pair.count({5, 20}), 0u);
    ASSERT_EQ(by_pair.count({1, 30}), 1u);
    EXPECT_EQ(by_pair[std::make_pair(1, 30)], BowPairRow(1, 30, 0, 50, 0.25));
    const BowPairRow kept = by_pair[{1, 2}];
    EXPECT_EQ(std::get<3>(kept), 40);
    EXPECT_EQ(std::get<4>(kept), 0.5);
    EXPECT_GT(std::get<2>(kept), 100);  // the new test score
    const BowPairRow fresh = by_pair[{10, 11}];
    EXPECT_EQ(std::get<3>(fresh), 0);
    EXPECT_GT(std::get<2>(fresh), 100);
    EXPECT_EQ(stored_bow_pairs(ctx), listed_bow_pairs(ctx));
}

TEST_F(StripSearch, CancelOrMissingMemoryKeepsListAndTable)
{
    vexa_t *ctx = project_.ctx.get();
    project_.add_pair(1, 2, 40, 3, 0.5);
    project_.add_pair(5, 20, 0, 9);
    ASSERT_EQ(vexa_export_pair(ctx), 1);
    const auto before = listed_bow_pairs(ctx);
    ASSERT_EQ(stored_bow_pairs(ctx), before);

    // Loading, database, scoring, and (after the last scoring step) the
    // averaging of the score matrix.
    for (int step : {1, kPhotos + 3, 2 * kPhotos + 3, 3 * kPhotos + 1}) {
        ProgressWatch watch(step);
        EXPECT_EQ(vexa_gen_pair(ctx), 0) << step;
        EXPECT_EQ(listed_bow_pairs(ctx), before) << step;
        EXPECT_EQ(stored_bow_pairs(ctx), before) << step;
        MutexLock lock(ctx->prog.lock);
        ctx->prog.cancel = 0;
    }

    // Memory for the descriptors, or for the score matrix, cannot be had.
    const uint64_t descriptors = uint64_t{kPhotos} * 1024 * 128;
    for (uint64_t budget : {uint64_t{1}, descriptors + 100}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(bow_pair_search(ctx, nullptr, 0, nullptr, nullptr, BowSearchLimits{budget}), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("not enough memory"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(listed_bow_pairs(ctx), before);
        EXPECT_EQ(stored_bow_pairs(ctx), before);
    }
    EXPECT_EQ(bow_pair_search(ctx, nullptr, 0, nullptr, nullptr, BowSearchLimits{descriptors + 8 * kPhotos * kPhotos}), 1);
    EXPECT_NE(listed_bow_pairs(ctx), before);
}

TEST_F(StripSearch, CallbackEntryArgumentsAndMask)
{
    vexa_t *ctx = project_.ctx.get();
    project_.add_pair(5, 20, 0, 9);
    const auto before = listed_bow_pairs(ctx);
    std::vector<uint8_t> mask(kPhotos, 0);
    Reported r;
    {
        ProgressWatch watch;
        EXPECT_EQ(vexa_find_more_bow_pairs(ctx, mask.data(), 0, Reported::cb, &r), 0);
        EXPECT_EQ(vexa_find_more_bow_pairs(ctx, nullptr, 4, Reported::cb, &r), 0);
        EXPECT_EQ(vexa_find_more_bow_pairs(ctx, mask.data(), 4, nullptr, &r), 0);
        EXPECT_EQ(vexa_find_more_bow_pairs(nullptr, mask.data(), 4, Reported::cb, &r), 0);
        EXPECT_EQ(watch.begins, 0);  // no work at all
    }
    mask[2] = mask[17] = 1;
    EXPECT_EQ(vexa_find_more_bow_pairs(ctx, mask.data(), 2, Reported::cb, &r), 1);
    ASSERT_EQ(r.lists.size(), 2u);
    EXPECT_EQ(r.lists[3].size(), 2u);
    EXPECT_EQ(r.lists[18].size(), 2u);
    EXPECT_TRUE(r.lists[3][0].first == 2 || r.lists[3][0].first == 4);
    EXPECT_EQ(listed_bow_pairs(ctx), before);
}

TEST(BowPairSearch, CandidatesFromOneRow)
{
    const int32_t ids[] = {11, 12, 13, 14, 15, 16};
    struct Case {
        std::vector<double> row;
        int32_t i, limit;
        std::vector<int32_t> others, scores;
    };
    const Case cases[] = {
        // 0.01 exactly is accepted, 0.0099 is not; the photo itself never.
        {{1.0, 0.01, 0.0099, 0.5, 0.0, 0.02}, 0, 10, {14, 16, 12}, {512, 20, 10}},
        // Equal similarities by ascending index; the limit cuts.
        {{0.3, 0.3, 0.9, 0.3, 0.3, 0.3}, 2, 3, {11, 12, 14}, {307, 307, 307}},
        {{0.3, 0.3, 0.9, 0.3, 0.3, 0.3}, 2, 0, {}, {}},
        {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 1, 5, {}, {}},
    };
    for (const Case &c : cases) {
        const auto got = bow_candidates(c.row.data(), 6, c.i, c.limit, ids);
        std::vector<int32_t> others, scores;
        for (const BowCandidate &b : got) {
            others.push_back(b.other);
            scores.push_back(b.score);
            EXPECT_EQ(b.left, std::min(ids[c.i], b.other));
            EXPECT_EQ(b.right, std::max(ids[c.i], b.other));
        }
        EXPECT_EQ(others, c.others);
        EXPECT_EQ(scores, c.scores);
    }
}

TEST(BowPairSearch, TrainingPhotosAreAFixedShuffle)
{
    const auto a = bow_training_marks(1500);
    EXPECT_EQ(a, bow_training_marks(1500));
    EXPECT_EQ(std::count(a.begin(), a.end(), 1), 1000);
    // Not simply the first photos.
    EXPECT_LT(std::count(a.begin(), a.begin() + 1000, 1), 800);
    const auto b = bow_training_marks(12);
    EXPECT_EQ(std::count(b.begin(), b.end(), 1), 12);
    EXPECT_TRUE(bow_training_marks(0).empty());
}

TEST(BowPairSearch, OnePhotoOrNoFeatures)
{
    SearchProject one({strip(1, 20, 10, 3)[0]});
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(vexa_gen_pair(one.ctx.get()), 1);
    EXPECT_EQ(one.ctx->npair, 0);

    // Photos without features take part empty and find no partner.
    SearchProject bare({{}, {}, {}});
    ASSERT_TRUE(bare.ok);
    bare.add_pair(1, 3, 12);
    EXPECT_EQ(vexa_gen_pair(bare.ctx.get()), 1);
    EXPECT_EQ(listed_bow_pairs(bare.ctx.get()), (std::vector<BowPairRow>{{1, 3, 0, 12, 0.0}}));
}

}  // namespace
}  // namespace varelto
