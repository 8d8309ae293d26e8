// Tie points from pair matches: pair by pair, and the sweep over the stored
// matches of a project, checked against the true tracks of block-small.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "track_merge.h"
#include "truth/truth.h"

namespace varelto {
namespace {

using varelto::test::Context;

mpt_t match(int32_t a, int32_t b)
{
    mpt_t m{};
    m.left = a;
    m.right = b;
    m.u1 = a;
    m.v1 = 1;
    m.u2 = b;
    m.v2 = 2;
    m.red = static_cast<int8_t>(200);
    return m;
}

struct Maps {
    explicit Maps(vexa_t *ctx, int32_t length)
        : storage(static_cast<size_t>(ctx->npht), std::vector<int32_t>(static_cast<size_t>(length), 0)),
          merged(static_cast<size_t>(ctx->npht), 0)
    {
        for (auto &s : storage) maps.push_back(s.data());
    }
    std::vector<std::vector<int32_t>> storage;
    std::vector<int32_t *> maps;
    std::vector<int32_t> merged;
};

TEST(MergePair, NewTracksJoinsAndRefusedObservations)
{
    Context ctx;
    for (int i = 0; i < 3; ++i) ctx.add_photo();
    ctx->featcfg.nfeat = 400;
    for (int i = 0; i < 3; ++i) ctx->pht[i].nf = 400;
    Maps m(ctx.get(), 400);
    pair_t p12{}, p13{}, p23{};
    p12.left = 1, p12.right = 2;
    p13.left = 1, p13.right = 3;
    p23.left = 2, p23.right = 3;

    // Nothing merged yet: no shared observations.
    EXPECT_EQ(get_pair_numx(ctx.get(), m.maps.data(), m.merged.data(), &p12), 0);
    // 300 matches 1-2: past what a byte counter holds.
    std::vector<mpt_t> ms;
    for (int k = 1; k <= 300; ++k) ms.push_back(match(k, k));
    merge_pair(ctx.get(), m.maps.data(), m.merged.data(), &p12, 300, ms.data());
    EXPECT_EQ(ctx->nwpt, 300);
    EXPECT_EQ(m.merged[0], 300);
    EXPECT_EQ(m.merged[1], 300);
    EXPECT_EQ(get_pair_numx(ctx.get(), m.maps.data(), m.merged.data(), &p12), 300);
    const wpt_t *w = vexa_get_wpt(ctx.get(), m.maps[0][0]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type, 5);
    EXPECT_EQ(w->code, -1);
    EXPECT_EQ(w->red, 200);
    ASSERT_EQ(w->nxpt, 2);
    EXPECT_EQ(w->xpt[1].iphoto, 2);
    EXPECT_EQ(w->xpt[1].u, 1.0);
    EXPECT_EQ(w->xpt[1].v, 2.0);
    // Photo 3 has nothing merged: 0 although photo 1's points exist.
    EXPECT_EQ(get_pair_numx(ctx.get(), m.maps.data(), m.merged.data(), &p13), 0);

    // 2-3: right features new, left ones tracked -> observations added.
    const mpt_t a = match(1, 1);
    merge_pair(ctx.get(), m.maps.data(), m.merged.data(), &p23, 1, &a);
    EXPECT_EQ(m.maps[2][0], m.maps[1][0]);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), m.maps[2][0])->nxpt, 3);
    // 1-3 where feature 2 of photo 1 has its track (id t2) and feature 1 of
    // photo 3 belongs to track t1, which already sees photo 3: the right
    // entry becomes t2 and the merged count rises, the observation is refused.
    const int32_t t2 = m.maps[0][1];
    const mpt_t b = match(2, 1);
    merge_pair(ctx.get(), m.maps.data(), m.merged.data(), &p13, 1, &b);
    EXPECT_EQ(m.maps[2][0], t2);
    EXPECT_EQ(m.merged[2], 2);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), t2)->nxpt, 3);  // accepted: t2 had no photo 3
    const mpt_t c = match(3, 1);                      // t3 gets photo 3 feature 1 (now mapped to t2)
    merge_pair(ctx.get(), m.maps.data(), m.merged.data(), &p13, 1, &c);
    EXPECT_EQ(m.maps[2][0], m.maps[0][2]);
    // Left feature new, right tracked: the left observation joins.
    const mpt_t d = match(350, 1);
    merge_pair(ctx.get(), m.maps.data(), m.merged.data(), &p13, 1, &d);
    EXPECT_EQ(m.maps[0][349], m.maps[2][0]);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), m.maps[0][2])->nxpt, 3);  // refused: photo 1 already there
    EXPECT_EQ(m.merged[0], 301);
}

TEST(UniqueRightMatches, FirstPositiveScoreClaimsTheRightFeature)
{
    IndexMatch ms[] = {{0, 5, 0.7f}, {1, 5, 0.9f}, {2, 3, 0.0f}, {3, 3, 0.8f}, {4, 6, -1.0f}, {5, 3, 0.5f}};
    ASSERT_EQ(unique_right_matches(nullptr, nullptr, ms, 6), 3);
    EXPECT_EQ(ms[0].left, 0);
    EXPECT_EQ(ms[1].left, 2);
    EXPECT_EQ(ms[2].left, 3);
    EXPECT_EQ(unique_right_matches(nullptr, nullptr, ms, 0), 0);
}

// Pair matches made from the true tracks (every two observations of a
// track, except in one pair of photos, which holds a single match joining
// two tracks that both see it): the sweep rebuilds the tracks and refuses
// the conflicting match.
TEST(MergeSiftMatch, RebuildsTrueTracksAndRejectsConflicts)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    varelto::test::ScratchDir dir;
    Context ctx;
    ASSERT_GT(truth::fill_oriented_project(ctx.get(), block, 3, 150), 100);
    vexa_t *c = ctx.get();

    // Feature ids per photo, in tie-point order; the true tracks as sets of
    // (photo id, feature id).
    std::map<int, int> next;
    std::set<std::set<std::pair<int, int>>> truth_tracks;
    std::map<std::pair<int, int>, std::vector<mpt_t>> pairs;
    for (int i = 0; i < c->nwpt; ++i) {
        const wpt_t &w = c->wpt[i];
        std::vector<std::pair<int, int>> obs;
        for (int j = 0; j < w.nxpt; ++j) obs.emplace_back(w.xpt[j].iphoto, ++next[w.xpt[j].iphoto]);
        std::sort(obs.begin(), obs.end());
        truth_tracks.insert(std::set<std::pair<int, int>>(obs.begin(), obs.end()));
        for (size_t a = 0; a < obs.size(); ++a)
            for (size_t b = a + 1; b < obs.size(); ++b) {
                mpt_t m = match(obs[a].second, obs[b].second);
                pairs[{obs[a].first, obs[b].first}].push_back(m);
            }
    }
    vexa_clear_wpt(c);
    for (int i = 0; i < c->npht; ++i) c->pht[i].nf = next[c->pht[i].id];
    c->featcfg.nmatch = 1;

    // The conflicting pair: the busiest one, replaced by one match between
    // two of its tracks (both keep their links through third photos).
    auto busiest = std::max_element(pairs.begin(), pairs.end(),
                                     [](const auto &x, const auto &y) { return x.second.size() < y.second.size(); });
    const std::pair<int, int> conflict_key = busiest->first;
    const std::vector<mpt_t> both = busiest->second;
    ASSERT_GE(both.size(), 2u);
    pairs.erase(busiest);

    std::vector<pair_t> list;
    for (const auto &[key, ms] : pairs) {
        pair_t p{};
        p.left = key.first;
        p.right = key.second;
        p.nfeat = static_cast<int>(ms.size());
        list.push_back(p);
    }
    pair_t conflict{};
    conflict.left = conflict_key.first;
    conflict.right = conflict_key.second;
    conflict.nfeat = 1;
    list.push_back(conflict);
    c->pair = static_cast<pair_t *>(safe_calloc(list.size(), sizeof(pair_t)));
    std::copy(list.begin(), list.end(), c->pair);
    c->npair = c->cap_pair = static_cast<int>(list.size());
    ASSERT_EQ(vexa_export(c, dir.file("tracks.qva").c_str()), 1);
    ASSERT_EQ(vexa_begin_export_match(c), 1);
    for (const auto &[key, ms] : pairs)
        ASSERT_EQ(vexa_export_match(c, key.first, key.second, static_cast<int>(ms.size()), ms.data()), 1);
    const mpt_t joining = match(both[0].left, both[1].right);
    ASSERT_EQ(vexa_export_match(c, conflict.left, conflict.right, 1, &joining), 1);
    vexa_end_export_match(c);

    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_merge_sift_match(c, c->npair, nullptr), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("merged_components="), std::string::npos) << log;
    EXPECT_NE(log.find("rejected_conflicting_edges=1 tracks=" + std::to_string(truth_tracks.size())),
              std::string::npos)
        << log;
    std::set<std::set<std::pair<int, int>>> built;
    for (int i = 0; i < c->nwpt; ++i) {
        std::set<std::pair<int, int>> obs;
        for (int j = 0; j < c->wpt[i].nxpt; ++j) obs.emplace(c->wpt[i].xpt[j].iphoto, c->wpt[i].xpt[j].id);
        built.insert(obs);
        EXPECT_EQ(c->wpt[i].type, 5);
    }
    EXPECT_EQ(built, truth_tracks);

    // Pairs below the match minimum are left out: nothing merges.
    vexa_clear_wpt(c);
    c->featcfg.nmatch = 1 << 20;
    testing::internal::CaptureStderr();
    vexa_merge_sift_match(c, c->npair, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("merged_components=0 rejected_conflicting_edges=0 tracks=0"),
              std::string::npos);
    EXPECT_EQ(c->nwpt, 0);
}

}  // namespace
}  // namespace varelto
