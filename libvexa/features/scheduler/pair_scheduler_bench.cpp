// The matching stage on the shared blocks, run by hand next to COLMAP's
// matchers (scripts/bench_matching_peer.sh): candidates are the photo pairs
// whose true footprints overlap, scored by the overlap. Feature extraction is
// set up outside the timing. Threads: VARELTO_BENCH_THREADS (default 3) for
// OpenCV and OpenMP.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "features/testing/footprint_overlap.h"
#include "test_support.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The benchmark's two arguments index these two arrays, so a new entry here is run only once its
// index is added to the ArgsProduct lists at the end.
const char *const kBlocks[] = {"block-small", "block-medium"};
const double kThresholds[] = {0.12, 0.04};

int bench_threads()
{
    const char *t = std::getenv("VARELTO_BENCH_THREADS");
    // atoi yields 0 for text that is not a number, so an unset, zero, negative or unreadable value
    // falls back to 3.
    return t && std::atoi(t) > 0 ? std::atoi(t) : 3;
}

void BM_MatchingStage(benchmark::State &state)
{
    const std::string name = kBlocks[state.range(0)];
    const double threshold = kThresholds[state.range(1)];
    const auto data = test::shared_data_dir() / name;
    truth::Block block;
    std::string error;
    // An empty data directory short-circuits the load. Either failure skips this combination with
    // a message instead of ending the whole benchmark.
    if (test::shared_data_dir().empty() || !truth::load_block(data, block, error)) {
        state.SkipWithError(("shared data set " + name + " missing: " + error).c_str());
        return;
    }
    const int threads = bench_threads();
    cv::setNumThreads(threads);
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);

    test::ScratchDir dir;
    test::Context ctx;
    for (const auto &im : block.images) ctx.add_photo((data / "images" / im.name).string().c_str());
    if (vexa_export(ctx.get(), dir.file("bench.qva").c_str()) != 1) {
        state.SkipWithError("cannot write the project");
        return;
    }
    ctx->featcfg.peakThreshold = threshold;
    vexa_feat_all(ctx.get());
    cam_t cam = truth::camera_record(block);
    const int cam_id = vexa_insert_cam_direct(ctx.get(), &cam);
    int64_t features = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        ctx->pht[i].icam = cam_id;
        features += ctx->pht[i].nf;
    }
    const auto ov = test::truth_footprint_overlaps(block);
    const int n = ctx->npht;

    int accepted = 0, candidates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed reset: the candidate list is rebuilt from nothing, so results of an earlier run
        // are not taken for stored matches and reloaded.
        vexa_clear_pair(ctx.get());
        vexa_clear_wpt(ctx.get());
        vexa_clear_data(ctx.get(), VEXA_DAT_MAT);
        candidates = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (ov[i][j] > 0) {
                    // The score is the overlap in whole thousandths, cut off: 0.4376 gives 437. A
                    // sliver below 0.001 scores 0 but is still a candidate.
                    vexa_insert_pair_test(ctx.get(), ctx->pht[i].id, ctx->pht[j].id, static_cast<int>(1000 * ov[i][j]));
                    ++candidates;
                }
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_sift_match_ortho_mst(ctx.get()));
        state.PauseTiming();
        accepted = 0;
        // The list also keeps candidates that failed, so npair alone would overstate the result;
        // 32 matches is the acceptance limit.
        for (int k = 0; k < ctx->npair; ++k) accepted += ctx->pair[k].nfeat >= 32;
        state.ResumeTiming();
    }
    // to_string writes six decimals, so four characters turn 0.120000 into 0.12.
    state.SetLabel(name + " peakThreshold " + std::to_string(threshold).substr(0, 4));
    state.counters["photos"] = n;
    state.counters["features_per_photo"] = static_cast<double>(features) / n;
    state.counters["candidates"] = candidates;
    state.counters["accepted_pairs"] = accepted;
    state.counters["tie_points"] = ctx->nwpt;
    state.counters["threads"] = threads;
}

// Two blocks by two thresholds give four runs of one iteration each. Wall time is reported because
// matching work on other threads would be missing from the main thread's processor time.
BENCHMARK(BM_MatchingStage)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"block", "threshold"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace varelto
