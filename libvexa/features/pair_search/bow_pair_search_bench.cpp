// The overlapping-image search on block-medium (100 photos, features from
// the cache of features/testing/medium_features.h): the vocabulary tree's
// build and query times next to FLANN's hierarchical k-means index (OpenCV) on the same descriptors, the
// whole search, and the recall of the truly overlapping pairs (footprints
// sharing more than 30 % on the ground plane) among the candidates at 64
// and 16 per photo. With VARELTO_PEER_PAIRS_DIR, a folder of files
// pairs_<count>.txt ("name name" lines: the pairs a peer tried with that
// count per photo, e.g. COLMAP's spatial matcher in
// scripts/bench_pair_search_peer.sh), the peer's recall is reported beside
// ours.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bow_pair_search.h"
#include "core/testing/store_fixture.h"
#include "features/testing/medium_features.h"
#include "features/vocab/vocab_tree.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto {
namespace {

namespace fs = std::filesystem;
using bench::medium;
using bench::Medium;
using bench::ready;

std::vector<const uint8_t *> training_rows(const Medium &m)
{
    std::vector<const uint8_t *> rows;
    for (const auto &d : m.descriptors)
        for (size_t k = 0; k < d.size(); k += 128) rows.push_back(d.data() + k);
    return rows;
}

cv::Mat as_float(const Medium &m)
{
    const auto rows = training_rows(m);
    cv::Mat out(static_cast<int>(rows.size()), 128, CV_32F);
    for (size_t r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 128; ++c) out.at<float>(static_cast<int>(r), c) = rows[r][c];
    return out;
}

void BM_VocabTreeBuild(benchmark::State &state)
{
    if (!ready(state)) return;
    const auto rows = training_rows(medium());
    for (auto _ : state) {
        VocabTree tree;
        tree.Build(static_cast<int32_t>(rows.size()), 128, 5, 10, 1, rows.data());
        benchmark::DoNotOptimize(tree.CountNodes());
    }
    state.counters["descriptors"] = static_cast<double>(rows.size());
}

// Peer: FLANN's hierarchical k-means tree, branching 10, at most 10
// iterations, k-means++ seeding, on the same descriptors.
void BM_FlannKMeansBuild(benchmark::State &state)
{
    if (!ready(state)) return;
    const cv::Mat data = as_float(medium());
    for (auto _ : state) {
        cv::flann::Index index(data, cv::flann::KMeansIndexParams(10, 10, cvflann::FLANN_CENTERS_KMEANSPP));
        benchmark::DoNotOptimize(index);
    }
    state.counters["descriptors"] = data.rows;
}

// Scores every photo against the database (quantising and voting).
void BM_VocabTreeQuery(benchmark::State &state)
{
    if (!ready(state)) return;
    const Medium &m = medium();
    const auto rows = training_rows(m);
    VocabTree tree;
    tree.Build(static_cast<int32_t>(rows.size()), 128, 5, 10, 1, rows.data());
    tree.Flatten();
    tree.ClearDatabase();
    const int n = static_cast<int>(m.descriptors.size());
    for (int k = 0; k < n; ++k)
        tree.AddImageToDatabase(k, static_cast<int32_t>(m.descriptors[k].size() / 128), m.descriptors[k].data());
    tree.ComputeTFIDFWeights(n);
    std::vector<float> scores(static_cast<size_t>(n));
    for (auto _ : state)
        for (int k = 0; k < n; ++k)
            tree.ScoreQueryKeys(static_cast<int32_t>(m.descriptors[k].size() / 128), true, m.descriptors[k].data(),
                                scores.data());
    state.counters["descriptors"] = static_cast<double>(rows.size());
}

// Peer: one descent of FLANN's tree per descriptor (one leaf checked, the
// nearest training descriptor found there), without any voting.
void BM_FlannKMeansQuery(benchmark::State &state)
{
    if (!ready(state)) return;
    const cv::Mat data = as_float(medium());
    cv::flann::Index index(data, cv::flann::KMeansIndexParams(10, 10, cvflann::FLANN_CENTERS_KMEANSPP));
    cv::Mat indices, dists;
    for (auto _ : state) index.knnSearch(data, indices, dists, 1, cv::flann::SearchParams(1));
    state.counters["descriptors"] = data.rows;
}

double recall(const std::set<std::pair<int, int>> &truth, const std::set<std::pair<int, int>> &found)
{
    size_t hit = 0;
    for (const auto &p : truth) hit += found.count(p);
    return truth.empty() ? 0.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

// The pairs a peer tried with `count` per photo; empty without them.
std::set<std::pair<int, int>> peer_pairs(const Medium &m, int count)
{
    std::set<std::pair<int, int>> out;
    const char *dir = std::getenv("VARELTO_PEER_PAIRS_DIR");
    if (!dir) return out;
    std::ifstream in(fs::path(dir) / ("pairs_" + std::to_string(count) + ".txt"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string a, b;
        if (!(w >> a >> b) || !m.photo_id.count(a) || !m.photo_id.count(b)) continue;
        const int x = m.photo_id.at(a), y = m.photo_id.at(b);
        out.insert({std::min(x, y), std::max(x, y)});
    }
    return out;
}

// The whole search; arg: candidates per photo (64 is the default).
void BM_GenPairMedium(benchmark::State &state)
{
    if (!ready(state)) return;
    Medium &m = medium();
    vexa_t *ctx = m.ctx.get();
    ctx->featcfg.npair = static_cast<int32_t>(state.range(0));
    for (auto _ : state) vexa_gen_pair(ctx);
    std::set<std::pair<int, int>> found;
    for (int k = 0; k < ctx->npair; ++k) found.insert({ctx->pair[k].left, ctx->pair[k].right});
    state.counters["photos"] = ctx->npht;
    state.counters["candidates"] = static_cast<double>(found.size());
    state.counters["overlapping"] = static_cast<double>(m.overlapping.size());
    state.counters["recall"] = recall(m.overlapping, found);
    const auto peer = peer_pairs(m, static_cast<int>(state.range(0)));
    if (!peer.empty()) {
        state.counters["peer_pairs"] = static_cast<double>(peer.size());
        state.counters["peer_recall"] = recall(m.overlapping, peer);
    }
}

BENCHMARK(BM_VocabTreeBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlannKMeansBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VocabTreeQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlannKMeansQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GenPairMedium)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace varelto
