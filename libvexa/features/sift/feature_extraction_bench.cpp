// Feature extraction of whole blocks (block-small, block-medium) next to
// OpenCV's SIFT called directly with the same settings on the same photos:
// wall time per photo and features per photo. OpenCV runs on
// VARELTO_BENCH_THREADS threads (default 3), the count the peer run of
// scripts/bench_features_peer.sh gives COLMAP.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/store.h"
#include "vexa/features.h"

namespace varelto {
namespace {

const char *const kBlocks[] = {"block-small", "block-medium"};

std::vector<std::string> block_photos(int block)
{
    std::vector<std::string> out;
    const auto dir = test::shared_data_dir() / kBlocks[block] / "images";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".JPG" || e.path().extension() == ".jpg") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

void set_threads()
{
    const char *env = std::getenv("VARELTO_BENCH_THREADS");
    cv::setNumThreads(env ? std::max(1, std::atoi(env)) : 3);
}

// One extraction of `photos` in a fresh project as one benchmark iteration;
// the untimed rest reads the project's feature count into `features` and
// hands it to `after`. False when the project cannot be written.
template <class After>
bool extract_once(benchmark::State &state, const std::vector<std::string> &photos, double peak_threshold,
                  double *features, After after)
{
    state.PauseTiming();
    test::ScratchDir dir;
    test::Context ctx;
    if (peak_threshold >= 0.0) ctx->featcfg.peakThreshold = peak_threshold;
    for (const std::string &p : photos) ctx.add_photo(p.c_str());
    const std::string path = dir.file("bench.qva");
    if (vexa_export(ctx.get(), path.c_str()) != 1) {
        state.SkipWithError("cannot write the project");
        return false;
    }
    state.ResumeTiming();
    if (!photos.empty()) vexa_feat_all(ctx.get());
    state.PauseTiming();
    *features = 0.0;
    for (int i = 0; i < ctx->npht; ++i) *features += ctx->pht[i].nf;
    after(ctx.get());
    state.ResumeTiming();
    return true;
}

// Args: block (0 small, 1 medium), peakThreshold x 100.
void BM_ExtractBlock(benchmark::State &state)
{
    set_threads();
    const std::vector<std::string> photos = block_photos(static_cast<int>(state.range(0)));
    if (photos.empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    double features = 0.0;
    for (auto _ : state)
        if (!extract_once(state, photos, state.range(1) / 100.0, &features, [](vexa_t *) {})) return;
    state.counters["photos"] = static_cast<double>(photos.size());
    state.counters["features_per_photo"] = features / photos.size();
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void write_digest(vexa_t *ctx);

// The engine's extraction with its default settings on the photos of the
// folder VARELTO_BENCH_IMAGES (sorted by name), the first
// VARELTO_BENCH_PHOTOS of them when that is set; 0 builds the project and
// extracts nothing, the run's idle footprint. Made for peak-memory runs
// (scripts/bench_features_memory.sh) under OMP_NUM_THREADS workers.
void BM_ExtractFolder(benchmark::State &state)
{
    const char *folder = std::getenv("VARELTO_BENCH_IMAGES");
    if (!folder || !*folder) {
        state.SkipWithError("VARELTO_BENCH_IMAGES not set");
        return;
    }
    std::vector<std::string> photos;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".JPG" || ext == ".jpg" || ext == ".jpeg" || ext == ".tif") photos.push_back(e.path().string());
    }
    std::sort(photos.begin(), photos.end());
    if (const char *count = std::getenv("VARELTO_BENCH_PHOTOS"))
        photos.resize(std::min(photos.size(), static_cast<size_t>(std::max(0, std::atoi(count)))));
    double features = 0.0;
    for (auto _ : state)
        if (!extract_once(state, photos, -1.0, &features, write_digest)) return;
    state.counters["photos"] = static_cast<double>(photos.size());
    state.counters["features"] = features;
}

// With VARELTO_BENCH_DIGEST set, BM_ExtractFolder writes there a line per
// photo: its file name, feature count and a hash of its stored features
// (positions, colours, descriptors), so that two builds' runs compare.
void write_digest(vexa_t *ctx)
{
    const char *out = std::getenv("VARELTO_BENCH_DIGEST");
    if (!out || !*out) return;
    std::FILE *f = std::fopen(out, "w");
    if (!f) return;
    for (int i = 0; i < ctx->npht; ++i) {
        const int n = vexa_import_fpt(ctx, ctx->pht[i].id);
        uint64_t h = 1469598103934665603ull;
        auto mix = [&h](const void *data, size_t size) {
            const auto *b = static_cast<const unsigned char *>(data);
            for (size_t k = 0; k < size; ++k) h = (h ^ b[k]) * 1099511628211ull;
        };
        for (int k = 0; k < n; ++k) {
            const fpt_t &p = ctx->pht[i].fpt[k];
            mix(&p.id, sizeof p.id);
            mix(&p.u, sizeof p.u);
            mix(&p.v, sizeof p.v);
            mix(&p.red, 3);
            mix(p.desc, sizeof p.desc);
        }
        std::fprintf(f, "%s %d %016llx\n", std::filesystem::path(ctx->pht[i].path).filename().c_str(), n,
                     static_cast<unsigned long long>(h));
        vexa_clear_fpt(ctx);
    }
    std::fclose(f);
}

// OpenCV alone: read the photo as grey and detect and describe, with the
// engine's default settings (32768 features, contrast threshold 0.12).
void BM_OpenCvSiftDirect(benchmark::State &state)
{
    set_threads();
    const std::vector<std::string> photos = block_photos(static_cast<int>(state.range(0)));
    if (photos.empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    auto sift = cv::SIFT::create(32768, 3, state.range(1) / 100.0, 10.0, 1.6);
    double features = 0.0;
    for (auto _ : state) {
        features = 0.0;
        for (const std::string &p : photos) {
            const cv::Mat gray = cv::imread(p, cv::IMREAD_GRAYSCALE);
            std::vector<cv::KeyPoint> kp;
            cv::Mat desc;
            sift->detectAndCompute(gray, cv::noArray(), kp, desc);
            features += kp.size();
        }
    }
    state.counters["photos"] = static_cast<double>(photos.size());
    state.counters["features_per_photo"] = features / photos.size();
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

BENCHMARK(BM_ExtractBlock)
    ->ArgsProduct({{0, 1}, {12, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ExtractFolder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OpenCvSiftDirect)
    ->ArgsProduct({{0, 1}, {12}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace varelto
