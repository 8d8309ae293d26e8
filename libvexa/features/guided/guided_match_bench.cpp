// Guided matching of a block-medium pair (OpenCV SIFT, positions undistorted
// with the true camera, F of the true cameras) next to OpenCV's FLANN-based
// matcher on the same descriptors without the epipolar guide, at the same
// ratio (0.8 on distances, 1 / 0.8^2 on the squared distances FLANN reports).

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "features/testing/true_pair_sift.h"
#include "test_support.h"
#include "vexa/features.h"

namespace varelto {
namespace {

constexpr double kRatio = 0.8;

// A non-empty error marks the pair as unusable: both benchmarks test it first and skip, so the
// remaining fields matter only while it is empty.
struct MediumPair {
    test::PhotoSift one, two;
    cv::Mat one_f, two_f;  // descriptors as floats for OpenCV's FLANN
    std::array<double, 9> F{};
    int width = 0, height = 0;
    std::string error;
};

const MediumPair &medium_pair()
{
    // The static is built on the first call and shared by both benchmarks, so loading photos and
    // extracting SIFT features stays out of both timed loops.
    static const MediumPair pair = [] {
        MediumPair p;
        truth::Block b;
        if (!truth::load_block(test::shared_data_dir() / "block-medium", b, p.error)) return p;
        p.one = test::photo_sift(b, 0);
        p.two = test::photo_sift(b, 1);
        p.one.desc.convertTo(p.one_f, CV_32F);
        p.two.desc.convertTo(p.two_f, CV_32F);
        p.F = test::true_fundamental(b, 0, 1);
        p.width = b.pixel.width;
        p.height = b.pixel.height;
        if (p.one.features.empty() || p.two.features.empty()) p.error = "no features";
        return p;
    }();
    return pair;
}

void BM_GuidedMatchMediumPair(benchmark::State &state)
{
    const MediumPair &p = medium_pair();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    std::vector<idx_match_t> out(p.one.features.size());
    int32_t n = 0;
    for (auto _ : state) {
        // The 0 before the output pointer is the number of records already there, so each
        // iteration overwrites from the start and the returned total equals the matches found.
        n = vexa_guided_sift_match(static_cast<int32_t>(p.one.features.size()), p.one.features.data(),
                                   static_cast<int32_t>(p.two.features.size()), p.two.features.data(), p.width,
                                   p.height, p.F.data(), 1 / (kRatio * kRatio), 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    std::fflush(stdout);
    state.counters["features"] = static_cast<double>(p.one.features.size());
    state.counters["matches"] = n;
}
// Wall time is the fair measure here because the group searches run in parallel, and CPU time of
// the calling thread alone would leave out the other workers.
BENCHMARK(BM_GuidedMatchMediumPair)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvFlannMediumPair(benchmark::State &state)
{
    const MediumPair &p = medium_pair();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    int n = 0;
    for (auto _ : state) {
        cv::FlannBasedMatcher matcher;
        std::vector<std::vector<cv::DMatch>> knn;
        // Training on the second image's descriptors happens inside this call, so index building
        // is timed along with the search.
        matcher.knnMatch(p.one_f, p.two_f, knn, 2);
        n = 0;
        // The size test comes first because a query may get fewer than two neighbours. Distances
        // 200 and 300 count, as 200 < 240; on squared distances that is 2.25 > 1.5625.
        for (const auto &m : knn) n += m.size() == 2 && m[0].distance < kRatio * m[1].distance;
        benchmark::DoNotOptimize(n);
    }
    state.counters["features"] = static_cast<double>(p.one.features.size());
    state.counters["matches"] = n;
}
BENCHMARK(BM_OpenCvFlannMediumPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varelto
