// The visual index on block-medium (features from the cache of
// features/testing/medium_features.h) next to OpenCV's bag of words on the
// same sampled descriptors: 1024 per photo drawn as the index draws them,
// k-means into 1,000 words (BOWKMeansTrainer, k-means++ seeding, one
// attempt), each photo's histogram of all its features (BOWImgDescriptor-
// Extractor with a FLANN matcher) and cosine similarity. Both give each
// photo its `npair` most similar photos; reported are the wall time of the
// whole run (reading features included) and the recall of the truly
// overlapping pairs among the candidates. Also: rematching on block-medium's
// true geometry (features/testing/rematch_block.h, every 15th terrain
// sample a tie point).

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "features/testing/medium_features.h"
#include "features/testing/rematch_block.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using bench::medium;
using bench::Medium;
using PairSet = std::set<std::pair<int, int>>;

constexpr int kSamplesPerPhoto = 1024;
constexpr uint32_t kSampleSeed = 5489;
constexpr int kWords = 1000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double recall(const PairSet &truth, const PairSet &found)
{
    size_t hit = 0;
    for (const auto &p : truth) hit += found.count(p);
    return truth.empty() ? 0.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

// OpenCV's bag-of-words similarities between every two photos (photo order),
// computed once, with the wall time they took.
struct BowPeer {
    std::vector<std::vector<double>> similarity;
    double seconds = 0;
};

const BowPeer &bow_peer()
{
    static const BowPeer peer = [] {
        BowPeer out;
        vexa_t *ctx = medium().ctx.get();
        const int n = ctx->npht;
        const auto t0 = std::chrono::steady_clock::now();

        // Every photo's features, and the index's training sample of them.
        std::vector<cv::Mat> photos(static_cast<size_t>(n));
        cv::Mat sample;
        std::mt19937 rng(kSampleSeed);
        std::vector<uint8_t> rows;
        vexa_begin_import_fpt(ctx);
        for (int j = 0; j < n; ++j) {
            rows.resize(static_cast<size_t>(std::max(ctx->pht[j].nf, 1)) * 128);
            const int got = vexa_import_fpt_desc_num(ctx, ctx->pht[j].id, ctx->pht[j].nf, rows.data());
            if (got < 1) continue;
            cv::Mat(got, 128, CV_8U, rows.data()).convertTo(photos[static_cast<size_t>(j)], CV_32F);
            std::uniform_int_distribution<int> pick(0, got - 1);
            for (int s = 0; s < kSamplesPerPhoto; ++s) sample.push_back(photos[static_cast<size_t>(j)].row(pick(rng)));
        }
        vexa_end_import_fpt(ctx);

        cv::BOWKMeansTrainer trainer(kWords, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-3),
                                     1, cv::KMEANS_PP_CENTERS);
        const cv::Mat vocabulary = trainer.cluster(sample);
        cv::BOWImgDescriptorExtractor extractor(cv::DescriptorMatcher::create(cv::DescriptorMatcher::FLANNBASED));
        extractor.setVocabulary(vocabulary);
        std::vector<cv::Mat> histograms(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j)
            if (!photos[static_cast<size_t>(j)].empty())
                extractor.compute(photos[static_cast<size_t>(j)], histograms[static_cast<size_t>(j)]);

        out.similarity.assign(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                const cv::Mat &x = histograms[static_cast<size_t>(a)], &y = histograms[static_cast<size_t>(b)];
                if (a == b || x.empty() || y.empty()) continue;
                const double norms = cv::norm(x) * cv::norm(y);
                out.similarity[static_cast<size_t>(a)][static_cast<size_t>(b)] = norms > 0 ? x.dot(y) / norms : 0.0;
            }
        out.seconds = seconds_since(t0);
        return out;
    }();
    return peer;
}

// Each photo's `npair` most similar other photos (ties in photo order).
PairSet peer_candidates(const BowPeer &peer, const vexa_t *ctx, int npair)
{
    PairSet out;
    const int n = ctx->npht;
    std::vector<int> order(static_cast<size_t>(n));
    for (int a = 0; a < n; ++a) {
        const auto &row = peer.similarity[static_cast<size_t>(a)];
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return row[x] > row[y]; });
        int taken = 0;
        for (int b : order) {
            if (taken == npair || row[static_cast<size_t>(b)] <= 0) break;
            if (b == a) continue;
            const int l = ctx->pht[a].id, r = ctx->pht[b].id;
            out.insert({std::min(l, r), std::max(l, r)});
            ++taken;
        }
    }
    return out;
}

// Arg: candidates per photo (64 is the default).
void BM_VisualIndexVsOpenCvBow(benchmark::State &state)
{
    if (!bench::ready(state)) return;
    Medium &m = medium();
    vexa_t *ctx = m.ctx.get();
    const int npair = static_cast<int>(state.range(0));
    ctx->featcfg.npair = npair;
    // The index ranks an existing pair list; it needs one pair to start.
    if (ctx->npair < 1 && ctx->npht > 1) vexa_insert_pair(ctx, ctx->pht[0].id, ctx->pht[1].id, 0);
    const BowPeer &peer = bow_peer();
    double ours = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(vexa_sift_match_visual_index(ctx));
        ours = seconds_since(t0);
    }
    PairSet found;
    for (int k = 0; k < ctx->npair; ++k)
        found.insert({std::min(ctx->pair[k].left, ctx->pair[k].right), std::max(ctx->pair[k].left, ctx->pair[k].right)});
    const PairSet theirs = peer_candidates(peer, ctx, npair);
    const double our_recall = recall(m.overlapping, found), peer_recall = recall(m.overlapping, theirs);
    state.counters["overlapping"] = static_cast<double>(m.overlapping.size());
    state.counters["candidates"] = static_cast<double>(found.size());
    state.counters["peer_candidates"] = static_cast<double>(theirs.size());
    state.counters["recall"] = our_recall;
    state.counters["peer_recall"] = peer_recall;
    state.counters["recall_ratio"] = peer_recall > 0 ? our_recall / peer_recall : 0.0;
    state.counters["seconds"] = ours;
    state.counters["peer_seconds"] = peer.seconds;
    state.counters["time_ratio"] = peer.seconds > 0 ? ours / peer.seconds : 0.0;
}

// Rematching on block-medium's true geometry, a fifth of the observations
// deleted; reports how many the run restored.
void BM_SiftRematchMedium(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        test::RematchBlock b("block-medium", 15);
        if (!b.ok) {
            state.SkipWithError("block-medium's rematching project cannot be made");
            return;
        }
        const int before = b.observations();
        state.ResumeTiming();
        vexa_sift_rematch(b.ctx.get());
        state.PauseTiming();
        state.counters["photos"] = b.ctx->npht;
        state.counters["points"] = b.ctx->nwpt;
        state.counters["deleted"] = static_cast<double>(b.deleted.size());
        state.counters["added"] = b.observations() - before;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_VisualIndexVsOpenCvBow)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SiftRematchMedium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace varelto
