// Pairwise relative orientation of block-medium's working pairs: matches made
// from the truth (every tenth surface point seen by three photos or more,
// 0.5 px noise, one match in ten moved to a random pixel), each pair oriented
// from its matches as the orientation does it (RANSAC fundamental matrix,
// pose, refinement, check points), on one thread. The peer is OpenCV's
// findEssentialMat (RANSAC, 2 px) plus recoverPose on the same matches,
// undistorted beforehand (outside the timing), also on one thread. The
// figure to compare is pairs per second.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/store_fixture.h"
#include "orientation/pairwise/pairwise.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::orientation {
namespace {

// Entry i of left and right is the same correspondence as matches[i]. The matches keep the lens
// distortion and the project's pixel origin.
struct WorkingPair {
    pair_t pair{};
    std::vector<mpt_t> matches;
    std::vector<cv::Point2d> left, right;  // undistorted, OpenCV's pixel origin
};

// When ok is false the pairs must not be used: loading failed or no pair had enough matches, and
// both benchmarks skip.
struct Medium {
    test::Context ctx;
    std::vector<WorkingPair> pairs;
    cv::Matx33d K;
    bool ok = false;
};

Medium &medium()
{
    // Built once, on the first call, and never freed, so both benchmarks measure identical data
    // and the set-up stays out of their timed loops.
    static Medium *m = [] {
        Medium *out = new Medium;
        Medium &d = *out;
        truth::Block block;
        std::string error;
        if (!truth::load_block(test::shared_data_dir() / "block-medium", block, error))
            return out;
        vexa_t *c = d.ctx.get();
        if (truth::fill_oriented_project(c, block, 3, 10) <= 0)
            return out;
        // The fixed seed repeats the same data in each run; adding or reordering a draw changes
        // all the values after it.
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 0.5);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int w = block.pixel.width, h = block.pixel.height;
        std::map<std::pair<int, int>, std::vector<mpt_t>> by_pair;
        std::map<int, int> next;
        for (int i = 0; i < c->nwpt; ++i) {
            const wpt_t &p = c->wpt[i];
            std::vector<xpt_t> obs(p.xpt, p.xpt + p.nxpt);
            // Ids count from 1 within each photo. Noise is added once per observation, before
            // pairing, so a point keeps one noisy position in all its pairs.
            for (xpt_t &o : obs)
                o.id = ++next[o.iphoto], o.u += noise(rng), o.v += noise(rng);
            // A point seen by four photos gives 4 * 3 / 2 = 6 matches.
            for (size_t a = 0; a < obs.size(); ++a)
                for (size_t b = a + 1; b < obs.size(); ++b) {
                    // The smaller photo id goes left; otherwise one photo pair could be split
                    // between the keys (a, b) and (b, a).
                    const bool turn = obs[a].iphoto > obs[b].iphoto;
                    const xpt_t &l = turn ? obs[b] : obs[a], &r = turn ? obs[a] : obs[b];
                    mpt_t m{};
                    m.left = l.id, m.right = r.id, m.u1 = l.u, m.v1 = l.v, m.u2 = r.u, m.v2 = r.v;
                    // Only the right end moves, and only in this match: the same observation stays
                    // good in its other pairs.
                    if (unit(rng) < 0.1)
                        m.u2 = unit(rng) * w, m.v2 = unit(rng) * h;
                    by_pair[{l.iphoto, r.iphoto}].push_back(m);
                }
        }
        const truth::Camera &cam = block.pixel;
        // OpenCV puts pixel centres at whole numbers, so the principal point shifts by half a
        // pixel just as the points do below: 0.5 becomes 0.
        d.K = cv::Matx33d(cam.fx, 0, cam.cx - 0.5, 0, cam.fy, cam.cy - 0.5, 0, 0, 1);
        // OpenCV fixes this order, with k3 after the tangential terms.
        const std::vector<double> dist{cam.k1, cam.k2, cam.p1, cam.p2, cam.k3};
        for (auto &[key, ms] : by_pair) {
            if (ms.size() < 100)
                continue;
            WorkingPair wp;
            wp.pair.left = key.first, wp.pair.right = key.second;
            wp.pair.ncoin = wp.pair.nfeat = int(ms.size());
            wp.matches = ms;
            std::vector<cv::Point2d> l, r;
            for (const mpt_t &m : ms)
                l.emplace_back(m.u1 - 0.5, m.v1 - 0.5), r.emplace_back(m.u2 - 0.5, m.v2 - 0.5);
            // Passing K again as the new projection returns pixels instead of normalised
            // coordinates, which the 2 px threshold and K in findEssentialMat rely on.
            cv::undistortPoints(l, wp.left, d.K, dist, cv::noArray(), d.K);
            cv::undistortPoints(r, wp.right, d.K, dist, cv::noArray(), d.K);
            d.pairs.push_back(std::move(wp));
        }
        d.ok = !d.pairs.empty();
        return out;
    }();
    return *m;
}

void BM_PairRelativeOrientation(benchmark::State &state)
{
    Medium &m = medium();
    if (!m.ok) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    // Shared by all pairs and iterations.
    ori_ro_buffers_t buffers;
    int oriented = 0;
    for (auto _ : state) {
        oriented = 0;
        for (const WorkingPair &wp : m.pairs) {
            // The call writes its results into the pair and the statistics, so each run starts
            // from fresh copies; copying the matches is part of the measured time.
            pair_t pair = wp.pair;
            ori_pair_stats_t stats;
            stats.matches = wp.matches;
            stats.nmatch = int(wp.matches.size());
            oriented += pair_relative_orientation(m.ctx.get(), &pair, &buffers, &stats) > 0;
        }
    }
    state.counters["pairs"] = double(m.pairs.size());
    state.counters["oriented"] = oriented;
    state.counters["pairs_per_s"] =
        benchmark::Counter(double(m.pairs.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PairRelativeOrientation)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenCvEssentialRecoverPose(benchmark::State &state)
{
    Medium &m = medium();
    if (!m.ok) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    cv::setNumThreads(1);
    int oriented = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter reports one pass and not the sum over iterations.
        oriented = 0;
        for (const WorkingPair &wp : m.pairs) {
            cv::Mat mask, R, t;
            const cv::Mat E = cv::findEssentialMat(wp.left, wp.right, m.K, cv::RANSAC, 0.999, 2.0, mask);
            // findEssentialMat can return an empty matrix or several stacked solutions; either
            // counts as not oriented.
            if (E.rows == 3 && E.cols == 3)
                oriented += cv::recoverPose(E, wp.left, wp.right, m.K, R, t, mask) > 0;
        }
    }
    state.counters["pairs"] = double(m.pairs.size());
    state.counters["oriented"] = oriented;
    // The rate divides the total by the elapsed time: 200 pairs over 5 iterations in 2 s give 500.
    state.counters["pairs_per_s"] =
        benchmark::Counter(double(m.pairs.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCvEssentialRecoverPose)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace varelto::orientation
