// Pair matching on the processor (the exact neighbour search, uniqueness,
// the two-view models, coverage and refit) next to OpenCV's brute-force
// matcher alone (its own threads) with the same ratio test on the same
// descriptors. Pairs are consecutive photos of block-small; features are
// OpenCV's SIFT at the given contrast threshold (x 100 in the argument).
//
// The exact two-neighbour search next to OpenCV's brute-force matcher
// (knnMatch, k = 2, and the same ratio test), both on one thread, on the N
// strongest features (first argument) of two overlapping photos of
// block-medium; the second argument 1 holds the search to its AVX2 kernel.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "descriptor_knn.h"
#include "pair_matching.h"
#include "test_support.h"

namespace varelto {
namespace {

constexpr int kPhotos = 7;  // one strip: six consecutive pairs

std::vector<fpt_t> photo_features(const char *block, int k, double contrast, int strongest)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", k);
    const cv::Mat grey =
        cv::imread((test::shared_data_dir() / block / "images" / name).string(), cv::IMREAD_GRAYSCALE);
    std::vector<fpt_t> out;
    if (grey.empty()) return out;
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    cv::SIFT::create(strongest, 3, contrast, 10.0, 1.6)->detectAndCompute(grey, cv::noArray(), kp, desc);
    for (int i = 0; i < desc.rows; ++i) {
        fpt_t f{};
        f.id = i + 1;
        f.u = kp[i].pt.x;
        f.v = kp[i].pt.y;
        for (int c = 0; c < 128; ++c)
            f.desc[c] = static_cast<uint8_t>(std::lround(std::clamp(desc.at<float>(i, c), 0.0f, 255.0f)));
        out.push_back(f);
    }
    return out;
}

// The descriptors as OpenCV's matcher takes them: one float row each.
cv::Mat float_rows(const std::vector<fpt_t> &f)
{
    cv::Mat m(static_cast<int>(f.size()), 128, CV_32F);
    for (size_t i = 0; i < f.size(); ++i)
        for (int c = 0; c < 128; ++c) m.at<float>(static_cast<int>(i), c) = f[i].desc[c];
    return m;
}

const std::vector<std::vector<fpt_t>> &strip(int contrast_x100)
{
    static std::map<int, std::vector<std::vector<fpt_t>>> cache;
    auto &v = cache[contrast_x100];
    if (v.empty())
        for (int k = 1; k <= kPhotos; ++k) v.push_back(photo_features("block-small", k, contrast_x100 / 100.0, 8000));
    return v;
}

void BM_SiftMatchPair(benchmark::State &state)
{
    const auto &photos = strip(static_cast<int>(state.range(0)));
    if (photos.empty() || photos[0].empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    test::Context ctx;
    for (int k = 1; k <= kPhotos; ++k) {
        ctx.add_photo();
        ctx->pht[k - 1].width = 1000;
        ctx->pht[k - 1].height = 750;
    }
    auto matcher = cv::BFMatcher::create(cv::NORM_L2, false);
    int64_t accepted = 0;
    for (auto _ : state)
        for (int k = 0; k + 1 < kPhotos; ++k) {
            SiftPairFeatures f;
            f.assign(photos[k], photos[k + 1]);
            pair_t pair{};
            pair.left = k + 1;
            pair.right = k + 2;
            std::vector<mpt_t> out;
            accepted += sift_match_pair(ctx.get(), &pair, -1, matcher.get(), -1, out, &f, nullptr) > 0;
        }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (kPhotos - 1), benchmark::Counter::kIsRate);
    state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}

void BM_OpenCvKnnRatio(benchmark::State &state)
{
    const auto &photos = strip(static_cast<int>(state.range(0)));
    if (photos.empty() || photos[0].empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    auto matcher = cv::BFMatcher::create(cv::NORM_L2, false);
    for (auto _ : state)
        for (int k = 0; k + 1 < kPhotos; ++k) {
            std::vector<std::vector<cv::DMatch>> knn;
            matcher->knnMatch(float_rows(photos[k]), float_rows(photos[k + 1]), knn, 2);
            size_t kept = 0;
            for (const auto &m : knn) kept += m.size() == 2 && m[0].distance < 0.8f * m[1].distance;
            benchmark::DoNotOptimize(kept);
        }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (kPhotos - 1), benchmark::Counter::kIsRate);
}

// Two overlapping photos of block-medium (neighbours in a strip), the n
// strongest features of each at a low contrast threshold.
const std::vector<std::vector<fpt_t>> &medium_pair(int n)
{
    static std::map<int, std::vector<std::vector<fpt_t>>> cache;
    auto &v = cache[n];
    if (v.empty())
        for (int k = 1; k <= 2; ++k) v.push_back(photo_features("block-medium", k, 0.005, n));
    return v;
}

// OpenCV's own threads off for the peer, restored afterwards.
struct SingleThreadedOpenCv {
    int before = cv::getNumThreads();
    SingleThreadedOpenCv() { cv::setNumThreads(1); }
    ~SingleThreadedOpenCv() { cv::setNumThreads(before); }
};

void BM_DescriptorKnnRatio(benchmark::State &state)
{
    const auto &photos = medium_pair(static_cast<int>(state.range(0)));
    if (photos.size() < 2 || photos[0].empty() || photos[1].empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    const DescriptorKnnKernel kernel = state.range(1) == 1 ? DescriptorKnnKernel::avx2 : DescriptorKnnKernel::best;
    if (!descriptor_knn_supported(kernel)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    size_t kept = 0;
    for (auto _ : state) {
        std::vector<DescriptorNeighbours> knn;
        descriptor_knn2(photos[0].data(), static_cast<int32_t>(photos[0].size()), photos[1].data(),
                        static_cast<int32_t>(photos[1].size()), knn, kernel);
        kept = 0;
        for (const auto &k : knn) kept += k.count == 2 && k.distance[0] < 0.8f * k.distance[1];
        benchmark::DoNotOptimize(kept);
    }
    state.counters["left"] = static_cast<double>(photos[0].size());
    state.counters["right"] = static_cast<double>(photos[1].size());
    state.counters["kept"] = static_cast<double>(kept);
}

void BM_OpenCvBruteForceRatio(benchmark::State &state)
{
    const auto &photos = medium_pair(static_cast<int>(state.range(0)));
    if (photos.size() < 2 || photos[0].empty() || photos[1].empty()) {
        state.SkipWithError("shared data set absent");
        return;
    }
    SingleThreadedOpenCv one_thread;
    auto matcher = cv::BFMatcher::create(cv::NORM_L2, false);
    size_t kept = 0;
    for (auto _ : state) {
        std::vector<std::vector<cv::DMatch>> knn;
        matcher->knnMatch(float_rows(photos[0]), float_rows(photos[1]), knn, 2);
        kept = 0;
        for (const auto &m : knn) kept += m.size() == 2 && m[0].distance < 0.8f * m[1].distance;
        benchmark::DoNotOptimize(kept);
    }
    state.counters["left"] = static_cast<double>(photos[0].size());
    state.counters["right"] = static_cast<double>(photos[1].size());
    state.counters["kept"] = static_cast<double>(kept);
}

BENCHMARK(BM_DescriptorKnnRatio)
    ->Args({6000, 0})
    ->Args({20000, 0})
    ->Args({6000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBruteForceRatio)->Arg(6000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftMatchPair)->Arg(12)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvKnnRatio)->Arg(12)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto
