// The batch (features, matching, orientation) run twice on block-small with
// the same thread count: the stored matches and tie-point observations come
// out the same (the store files themselves differ: each project encrypts
// with a key of its own). The adjusted cameras and centres agree to well
// below the noise but not bit for bit: the solver's threads add their parts
// of the cost in the order they finish.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/matching/pair_matching.h"
#include "core/testing/generated_block.h"
#include "orientation/testing/local_mode.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace {

using varelto::test::Context;
namespace local = varelto::orientation::test;

// Every stored match of every pair, in pair order, as plain numbers.
std::vector<double> stored_matches(vexa_t *c)
{
    std::vector<double> all;
    if (vexa_begin_import_match(c) != 1) return all;
    for (int k = 0; k < c->npair; ++k) {
        std::vector<mpt_t> matches;
        varelto::sift_load_stored_matches(c, k, matches);
        all.push_back(c->pair[k].left), all.push_back(c->pair[k].right), all.push_back(double(matches.size()));
        for (const mpt_t &m : matches) all.insert(all.end(), {double(m.left), double(m.right), m.u1, m.v1, m.u2, m.v2});
    }
    vexa_end_import_match(c);
    return all;
}

// The tie points' observations as stored (photo, feature, position).
std::vector<double> tie_point_observations(const vexa_t *c)
{
    std::vector<double> all;
    for (int i = 0; i < c->nwpt; ++i) {
        const wpt_t &w = c->wpt[i];
        all.push_back(w.nxpt);
        for (int k = 0; k < w.nxpt; ++k) all.insert(all.end(), {double(w.xpt[k].iphoto), double(w.xpt[k].id), w.xpt[k].u, w.xpt[k].v});
    }
    return all;
}

// OpenMP's thread count for the lifetime of the object.
struct OmpThreads {
    int kept = omp_get_max_threads();
    explicit OmpThreads(int n) { omp_set_num_threads(n); }
    ~OmpThreads() { omp_set_num_threads(kept); }
};

struct BatchRun {
    varelto::test::GeneratedBlock block;
    Context ctx;
    std::vector<double> matches, tracks;

    void run()
    {
        vexa_t *c = ctx.get();
        ASSERT_EQ(block.generate(c, "generated"), 28);
        c->featcfg.peakThreshold = static_cast<double>(0.12f);
        c->featcfg.nfeat = 4096;
        ASSERT_EQ(local::enter_local_mode(c, block.project("local"), varelto::test::kUtm32, true), "");
        const vexa_batch_param_t stages{1, 1, 1, 0, 0, 0};
        ASSERT_TRUE(local::run_job(c, VEXA_JOB_BATCH, &stages)) << c->prog.msg;
        matches = stored_matches(c);
        tracks = tie_point_observations(c);
    }
};

TEST(AerialTriangulationRepeat, TwoBatchesOnTwoThreadsStoreTheSameMatchesAndTiePoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    OmpThreads threads(2);
    BatchRun first, second;
    ASSERT_NO_FATAL_FAILURE(first.run());
    ASSERT_NO_FATAL_FAILURE(second.run());
    const vexa_t *a = first.ctx.get(), *b = second.ctx.get();

    ASSERT_FALSE(first.matches.empty());
    ASSERT_FALSE(first.tracks.empty());
    EXPECT_TRUE(first.matches == second.matches) << "stored matches differ";
    EXPECT_TRUE(first.tracks == second.tracks) << "tie-point observations differ";
    ASSERT_EQ(a->npair, b->npair);
    for (int i = 0; i < a->npair; ++i) EXPECT_EQ(a->pair[i].nfeat, b->pair[i].nfeat) << i;
    ASSERT_EQ(a->nwpt, b->nwpt);

    ASSERT_EQ(a->ncam, b->ncam);
    for (int i = 0; i < a->ncam; ++i) {
        const cam_param_t &p = a->cam[i].calib, &q = b->cam[i].calib;
        const double x[] = {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.k4, p.p1, p.p2};
        const double y[] = {q.fx, q.fy, q.cx, q.cy, q.k1, q.k2, q.k3, q.k4, q.p1, q.p2};
        double largest = 0;
        for (size_t k = 0; k < std::size(x); ++k) largest = std::max(largest, std::fabs(x[k] - y[k]));
        EXPECT_LT(largest, 0.02) << "camera " << i;
    }
    ASSERT_EQ(a->npht, b->npht);
    int oriented = 0;
    for (int i = 0; i < a->npht; ++i) {
        oriented += a->pht[i].scale != 0;
        EXPECT_EQ(a->pht[i].scale, b->pht[i].scale) << i;
        const exori_t &p = a->pht[i].ori, &q = b->pht[i].ori;
        EXPECT_LT(std::hypot(p.xs - q.xs, p.ys - q.ys, p.zs - q.zs), 0.01) << "photo " << i;
    }
    EXPECT_EQ(oriented, 28);
}

}  // namespace
