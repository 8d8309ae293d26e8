// Un-coded target matching on a synthetic oriented coded-target block.
#include "uncoded_matching.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"

#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace {

using namespace varelto::targets;

using varelto::test::Context;

// Points a, b, c form a triangle with sides of 2: cosine 0.5, angle pi / 3, score 1.5 - 0.5 = 1.
// Points a, b, d give sides 2, 3, 5 and cosine -1, so the score is 1.5 - 1.5 = 0.
TEST(UncodedMatching, TripleScores)
{
    const double a[3] = {0, 0, 0}, b[3] = {2, 0, 0}, c[3] = {1, std::sqrt(3.0), 0};
    EXPECT_NEAR(triple_score(a, b, c), 1.0, 1e-9);
    const double d[3] = {5, 0, 0};
    EXPECT_NEAR(triple_score(a, b, d), 0.0, 1e-9);  // on a line: theta = pi
    EXPECT_EQ(triple_score(a, a, b), 0.0);          // coincident centres
}

TEST(UncodedMatching, CandidatePairChoice)
{
    struct Case {
        std::vector<double> distances;  // one B candidate, C candidates in order
        int accepted;
        int best_c;
    };
    const Case cases[] = {
        {{1.0, 0.4}, 1, 1},  // second 1.0, best 0.4: ratio 2.5
        {{0.4, 1.0}, 1, 0},  // second never changes from 1e10
        {{0.6, 0.4}, 0, 1},  // ratio 1.5
        {{0.3}, 1, 0},       // a single pair
        {{7.0}, 0, -1},      // beyond the tolerance
    };
    for (const Case &k : cases) {
        // Starting at -1 matches the case beyond the tolerance, where the function leaves both
        // indices untouched.
        int b = -1, c = -1;
        EXPECT_EQ(pick_candidate_pair(k.distances, 1, int(k.distances.size()), 6.0, b, c), k.accepted);
        // The index is compared only for accepted pairs, since a rejected choice has no meaning to
        // callers.
        if (k.accepted) {
            EXPECT_EQ(c, k.best_c);
        }
    }
}

// Point a is seen in photos 2 and 6, b in 4 and 9, c in 6. Merging a with c must change neither,
// while merging a with b must interleave the photos and rewrite the owner id iw of the moved
// observations.
TEST(UncodedMatching, MergeKeepsPhotoOrderAndRefusesSharedPhotos)
{
    Context ctx;
    wpt_t w{};
    const int a = vexa_insert_wpt(ctx.get(), &w), b = vexa_insert_wpt(ctx.get(), &w), c = vexa_insert_wpt(ctx.get(), &w);
    for (auto [id, photo] : {std::pair{a, 2}, {a, 6}, {b, 4}, {b, 9}, {c, 6}}) {
        xpt_t o{};
        o.iphoto = photo;
        vexa_add_xpt2wpt(vexa_get_wpt(ctx.get(), id), &o);
    }
    merge_points(ctx.get(), a, c);  // both in photo 6
    EXPECT_EQ(vexa_get_wpt(ctx.get(), a)->nxpt, 2);
    EXPECT_EQ(vexa_get_wpt(ctx.get(), c)->nxpt, 1);
    merge_points(ctx.get(), a, b);
    const wpt_t *pa = vexa_get_wpt(ctx.get(), a);
    ASSERT_EQ(pa->nxpt, 4);
    const int order[] = {2, 4, 6, 9};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pa->xpt[i].iphoto, order[i]);
        EXPECT_EQ(pa->xpt[i].iw, a);
    }
    // The source point keeps its record and id but holds no observations, which is why later loops
    // over points have to skip empty ones.
    EXPECT_EQ(vexa_get_wpt(ctx.get(), b)->nxpt, 0);
    merge_points(ctx.get(), a, 99);  // missing: nothing
    EXPECT_EQ(vexa_get_wpt(ctx.get(), a)->nxpt, 4);
}

// A 3 x 3 block of nadir photos over targets on rough ground: 6 coded points
// (oriented, observed with zero residuals) and 80 un-coded targets. Target
// ids encode the true point: 1000 + index for un-coded ones.
struct TargetBlock {
    // The camera is also used to compute the target positions, so the observations fit the stored
    // orientation without noise. An entry of uncoded at index i is the true position of the target
    // with id 1000 + i.
    cam_param_t cam{};
    std::vector<std::array<double, 3>> uncoded;
};

// Fills an empty context; photo ids are taken to be 1 to 9 in insertion order. seed_views_cap
// limits the observations stored with a coded point, not the targets stored with the photos, so a
// test can starve the seeds while leaving the targets in place.
TargetBlock load_target_block(vexa_t *ctx, int seed_views_cap = 99)
{
    TargetBlock tb;
    tb.cam.width = 3000;
    tb.cam.height = 2000;
    tb.cam.fx = tb.cam.fy = 2500;
    cam_t cam{};
    std::snprintf(cam.name, sizeof cam.name, "targets");
    // The matcher reads the nominal parameters, so these must equal the ones used for projecting
    // the targets.
    cam.nominal = cam.calib = tb.cam;
    const int icam = vexa_insert_cam_direct(ctx, &cam);
    std::vector<exori_t> poses;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/targets/%d.jpg", r * 3 + c + 1);
            // The nonzero scale is what makes the matcher regard the photo as oriented.
            p.width = 3000, p.height = 2000, p.icam = icam, p.scale = 1;
            // With a focal length of 2500 and a height near 40, an image spans about 48 by 32
            // ground units, while the centres spread over only 12 by 10. The photos thus overlap
            // heavily and a target is usually seen in many of them.
            p.ori = exori_t{6.0 * c, 5.0 * r, 40.0 + 0.5 * c, 0.01 * (c - 1), -0.01 * (r - 1), 0.02 * r, 0};
            poses.push_back(p.ori);
            vexa_insert_pht(ctx, &p);
        }
    // The fixed seed keeps the layout repeatable. Coded positions are drawn before un-coded ones
    // from the same generator, so changing either count also changes positions drawn later.
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> ux(-8, 20), uy(-6, 16), uz(-1.5, 1.5);
    std::vector<std::array<double, 3>> coded;
    for (int k = 0; k < 6; ++k)
        coded.push_back({ux(rng), uy(rng), uz(rng)});
    for (int k = 0; k < 80; ++k)
        tb.uncoded.push_back({ux(rng), uy(rng), uz(rng)});
    std::vector<std::vector<xpt_t>> coded_obs(coded.size());
    for (int i = 0; i < 9; ++i) {
        const int id = i + 1;
        auto add_target = [&](const std::array<double, 3> &X, int tid, int code) {
            wpt_t w{};
            w.x = X[0], w.y = X[1], w.z = X[2];
            xpt_t o{};
            projection(&tb.cam, &poses[i], &w, &o);
            // Projections outside the image or within 5 pixels of its border yield no target, so
            // target counts differ between photos and an index in one photo says nothing about
            // another.
            if (o.u < 5 || o.v < 5 || o.u > 2995 || o.v > 1995) return;
            tpt_t t{};
            t.id = tid, t.code = code, t.u = o.u, t.v = o.v;
            vexa_insert_tpt(ctx, id, &t);
            if (code > 0 && int(coded_obs[code - 1].size()) < seed_views_cap) {
                // The residuals stay zero, so these views pass the matcher's residual check.
                xpt_t x{};
                x.id = tid, x.code = code, x.iphoto = id, x.u = o.u, x.v = o.v;
                coded_obs[code - 1].push_back(x);
            }
        };
        for (size_t k = 0; k < coded.size(); ++k)
            add_target(coded[k], int(k) + 1, int(k) + 1);
        for (size_t k = 0; k < tb.uncoded.size(); ++k)
            add_target(tb.uncoded[k], 1000 + int(k), 0);
    }
    for (size_t k = 0; k < coded.size(); ++k) {
        wpt_t w{};
        // Setting coord marks the position as known; a seed without it would be skipped.
        w.type = 1, w.code = int(k) + 1, w.coord = 1;
        w.x = coded[k][0], w.y = coded[k][1], w.z = coded[k][2];
        const int wid = vexa_insert_wpt(ctx, &w);
        for (xpt_t &o : coded_obs[k])
            vexa_add_xpt2wpt(vexa_get_wpt(ctx, wid), &o);
    }
    vexa_update_vis(ctx);
    return tb;
}

// Uses the ids as ground truth: the matcher copies them into observations but does not match by
// them, so a point mixing two ids is a false match.
TEST(UncodedMatching, EveryMatchedPointIsOneTrueTarget)
{
    Context ctx;
    const TargetBlock tb = load_target_block(ctx.get());
    const int seeds = ctx->nwpt;
    const int added = vexa_uncode_match(ctx.get());
    EXPECT_GT(added, 20);
    std::set<std::pair<int, int>> used;  // (photo, target)
    int observed = 0;
    // New points are appended after the seeds, so this range covers exactly what the run created.
    for (int i = seeds; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (w.nxpt == 0) continue;  // merged away
        EXPECT_EQ(w.type, 2);
        std::set<int> truth;
        for (int j = 0; j < w.nxpt; ++j) {
            truth.insert(w.xpt[j].id);
            // insert reports false for a pair already present, which reveals a target claimed by
            // two points.
            EXPECT_TRUE(used.insert({w.xpt[j].iphoto, w.xpt[j].id}).second) << "target in two points";
        }
        EXPECT_EQ(truth.size(), 1u) << "point " << w.id << " mixes targets";
        EXPECT_GE(*truth.begin(), 1000);
        observed += w.nxpt;
        ASSERT_EQ(w.coord, 1);
        // Id 1037, for example, leads back to uncoded[37].
        const auto &X = tb.uncoded[size_t(*truth.begin() - 1000)];
        EXPECT_NEAR(w.x, X[0], 1e-3);
        EXPECT_NEAR(w.z, X[2], 1e-3);
    }
    // A triple alone gives three observations, so the total can exceed 3 * added only if extend
    // found more. Points emptied by merging count in added but contribute no observations, which
    // makes the check stricter.
    EXPECT_GT(observed, 3 * added);  // extended beyond the triples
}

// With a cap of 2 the seeds fall short of the three observations the matcher requires, although
// the photos still hold their un-coded targets. The empty context returns 0 from the entry checks,
// before a matcher is constructed.
TEST(UncodedMatching, SeedsWithTwoObservationsOrNothingToMatchCreateNothing)
{
    Context ctx;
    load_target_block(ctx.get(), 2);
    EXPECT_EQ(vexa_uncode_match(ctx.get()), 0);
    Context empty;
    EXPECT_EQ(vexa_uncode_match(empty.get()), 0);
}

}  // namespace
